/*
 * Percent-encodes text byte by byte for URL paths and decodes it again. Decoding accepts hex
 * digits in either case.
 */
#include "common/percent.h"

#include "common/utf8.h"

namespace tarnwick {
namespace {

bool is_unreserved(unsigned char c) {
  // The slash counts as unreserved so that path separators survive encoding.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~' || c == '/';
}

}  // namespace

std::string percent_encode_path(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      // Each byte is split into two hex digits: "é" (bytes C3 A9) becomes "%C3%A9".
      out += digits[c & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = utf8::hex_value(text[i + 1]), lo = utf8::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes are joined as they are, with no UTF-8 check.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace tarnwick
