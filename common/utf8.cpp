/*
 * Decodes, checks, trims, case-maps and escapes UTF-8 text. next is the shared decoder: it yields
 * one code point per call, turns any malformed byte into U+FFFD and advances by one byte only.
 * This means the loops in trim, length, prefix, make_valid, map_code_points and log_text always
 * progress, and they tell a bad byte from a real U+FFFD by how far the index moved. is_valid keeps
 * its own byte-level check.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwick::utf8 {

char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    // A byte past the end counts as an invalid continuation, so a truncated sequence yields
    // U+FFFD.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    int c = cont(k);
    if (c < 0) { ++i; return 0xFFFD; }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  // Overlong forms, values above U+10FFFF and surrogates are rejected. For example, C0 80 decodes
  // to 0, which is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

std::string make_valid(std::string_view s, std::size_t& replaced) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = next(s, i);
    // An invalid byte decodes as U+FFFD and advances by one; a real U+FFFD takes three.
    if (cp == 0xFFFD && i - start == 1) {
      // The counter is added to and never reset, so it can total several calls.
      ++replaced;
      append(out, cp);
    } else {
      out.append(s, start, i - start);
    }
  }
  return out;
}

bool is_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const e = p + s.size();
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < e) {
    // ASCII, most of most texts, eight bytes at a time.
    std::uint64_t word;
    while (e - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) p += 8;
    if (p == e) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c < 0xC2) {
      return false;  // a continuation byte, or the lead of an overlong form
    } else if (c < 0xE0) {
      if (e - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (e - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      // After E0 the second byte must be A0 or higher, which rules out overlong three-byte forms.
      // ED followed by a byte above 9F would encode the surrogates U+D800..U+DFFF.
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return false;  // overlong, surrogate
      p += 3;
    } else if (c < 0xF5) {
      if (e - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      // F0 followed by a byte below 90 would be overlong, and F4 followed by a byte above 8F would
      // pass U+10FFFF.
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return false;  // overlong, past U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  // Nothing to take off when both ends are ASCII and not space, as most texts are.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  // The fast path returns a copy when both end bytes lie between 0x21 and 0x7F.
  if (!s.empty() && plain(s.front()) && plain(s.back())) return std::string(s);
  std::size_t i = 0, begin = s.size(), end = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next(s, i);
    // begin marks the start of the first non-space code point and end the close of the last one,
    // so "  a b " gives "a b".
    if (!is_space(cp)) {
      if (begin == s.size()) begin = start;
      end = i;
    }
  }
  // Empty or all-space text leaves begin at the size and end at zero, giving an empty result.
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// Simple lower-case mapping for the alphabets that appear in headers: ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and full-width Latin letters.
char32_t lower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  // U+00D7, the multiplication sign, sits among the Latin-1 capitals and is left alone.
  if ((cp >= 0xC0 && cp <= 0xDE) && cp != 0xD7) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149) {
    // In Latin Extended-A, capitals sit at even code points below U+0138 and from U+014A to
    // U+0177, and at odd ones in U+0139..U+0148 and U+0179..U+017E. U+0178 maps to U+00FF.
    bool even_upper = (cp < 0x138) || (cp > 0x149 && cp < 0x178);
    if (even_upper) return (cp % 2 == 0) ? cp + 1 : cp;
    if (cp >= 0x139 && cp <= 0x148) return (cp % 2 == 1) ? cp + 1 : cp;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x179 && cp <= 0x17E) return (cp % 2 == 1) ? cp + 1 : cp;
    return cp;
  }
  // U+03A2 is unassigned, so the Greek capitals skip it.
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  // Cyrillic U+0400..U+040F map 80 places up, to U+0450..U+045F.
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 32;
  return cp;
}
}  // namespace

// The text with `map` applied to every code point; invalid bytes stay as they are.
template <class Map>
std::string map_code_points(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next(s, i);
    // Both invalid bytes and a real U+FFFD are copied as their original bytes, which leaves them
    // unchanged.
    if (cp == 0xFFFD) {
      out.append(s.substr(start, i - start));
      continue;
    }
    append(out, map(cp));
  }
  return out;
}

std::string to_lower(std::string_view s) { return map_code_points(s, lower); }

std::string fold_name(std::string_view s) {
  return map_code_points(s, [](char32_t cp) {
    // Example: U+FF21 becomes 'A' at 0x41, and lower then makes it 'a'.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp = cp - 0xFF01 + 0x21;  // full-width ASCII forms
    if (cp == 0x3000) cp = ' ';                                 // ideographic space
    return lower(cp);
  });
}

bool is_invisible_mark(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0x200B && cp <= 0x200D) ||
         cp == 0xFEFF;
}

std::string log_text(std::string_view s, std::size_t max_chars) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    const char32_t cp = next(s, i);
    std::string piece;
    bool escaped = true;
    const bool invalid = cp == 0xFFFD && i - start == 1;
    if (invalid || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      if (cp == '\n') {
        piece = "\\n";
      } else if (cp == '\r') {
        piece = "\\r";
      } else if (cp == '\t') {
        piece = "\\t";
      } else {
        // Other controls and invalid bytes are written byte by byte: U+0085 (bytes C2 85) becomes
        // "\xc2\x85".
        for (std::size_t k = start; k < i; ++k) {
          const auto b = static_cast<unsigned char>(s[k]);
          piece += "\\x";
          piece += HEX[b >> 4];
          piece += HEX[b & 15];
        }
      }
    } else if (cp == '"' || cp == '\\') {
      piece = std::string("\\") + static_cast<char>(cp);
    } else {
      piece.assign(s.substr(start, i - start));
      escaped = false;
    }
    // An escape counts every character it writes, while a plain code point counts one. With
    // max_chars 3, "a\nb" gives "a\n…" because b would make four. The ellipsis itself is not
    // counted.
    const std::size_t piece_chars = escaped ? piece.size() : 1;
    if (chars + piece_chars > max_chars) {
      out += "…";
      return out;
    }
    out += piece;
    chars += piece_chars;
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

std::string prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    next(s, i);
    ++k;
  }
  // The cut always falls between whole decoded units, so a valid text stays valid.
  return std::string(s.substr(0, i));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, so non-ASCII bytes must match exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace tarnwick::utf8
