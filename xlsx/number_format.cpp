// Number format codes: date detection for the readers, and the text of a number in a code for
// the formula evaluator. Both walk a code with one lexer of its elements.
#include "xlsx/number_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/cell_value.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

// The listed built-in format ids count as dates at once, before any code text is read.
bool builtin_date_id(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

// ASCII-only lowercasing that ignores the C locale; UTF-8 bytes fall outside 'A'..'Z' and pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "[h]", "[mm]", "[ss]": elapsed-time counters.
bool elapsed_time_bracket(std::string_view inner) {
  // Every character must be the same h, m or s letter, ignoring case. "hh" and "MM" qualify; "hm",
  // "$USD" and an empty bracket do not.
  if (inner.empty()) return false;
  char first = lower(inner.front());
  if (first != 'h' && first != 'm' && first != 's') return false;
  for (char c : inner) {
    if (lower(c) != first) return false;
  }
  return true;
}

// The sequence length comes from the lead byte alone, so a stray continuation byte counts as one.
// The result is clipped so a truncated sequence at the end never reaches past the view.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

// One element of a format code.
struct Element {
  enum class Kind {
    Literal,  // quoted text, an escaped character, the space of "_x"; "" for the fill "*x"
    Bracket,  // the inside of [...]: a colour, a condition, a locale or elapsed time
    Char,     // any other character (a whole UTF-8 sequence)
  };
  Kind kind;
  std::string_view text;
};

// Visits the elements of a code in order until `visit` returns false. Returns false for an
// unclosed quote or bracket (what was visited before it stands).
bool for_each_element(std::string_view code, const std::function<bool(const Element&)>& visit) {
  // Each case sets `next` to the index just after its element. Element texts are views into
  // `code`, so they are valid only while the caller's string lives.
  const std::size_t n = code.size();
  for (std::size_t i = 0; i < n;) {
    char c = code[i];
    Element e{Element::Kind::Char, {}};
    std::size_t next;
    switch (c) {
      case '"': {
        std::size_t close = code.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        e = {Element::Kind::Literal, code.substr(i + 1, close - i - 1)};
        next = close + 1;
        break;
      }
      case '\\':
      case '_':
      case '*': {
        // "\x" keeps the escaped character, "_x" becomes one space and "*x" an empty literal; all
        // three consume the next character. When nothing follows, len is 0 and the element is
        // empty.
        std::size_t len = i + 1 < n ? utf8_length(code, i + 1) : 0;
        std::string_view text = c == '\\' ? code.substr(i + 1, len) : c == '_' ? " " : "";
        e = {Element::Kind::Literal, text};
        next = i + 1 + len;
        break;
      }
      case '[': {
        std::size_t close = code.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        e = {Element::Kind::Bracket, code.substr(i + 1, close - i - 1)};
        next = close + 1;
        break;
      }
      default: {
        std::size_t len = utf8_length(code, i);
        e = {Element::Kind::Char, code.substr(i, len)};
        next = i + len;
      }
    }
    // A visitor that stops early is not a failure, so true is returned.
    if (!visit(e)) return true;
    i = next;
  }
  return true;
}

// Excludes 'e', which only format_date maps to a year letter.
bool is_date_letter(char c) {
  switch (lower(c)) {
    case 'y':
    case 'm':
    case 'd':
    case 'h':
    case 's':
      return true;
    default:
      return false;
  }
}

// Takes a value to 15 significant digits, the precision spreadsheets calculate with.
double approx15(double x) {
  // Zero, infinities and NaN pass through unchanged. Printing with "%.15g" and reading back drops
  // binary noise, so 267.49999999999997 comes back as 267.5.
  if (x == 0 || !std::isfinite(x)) return x;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", x);
  return std::strtod(buffer, nullptr);
}

bool is_placeholder(std::string_view t) { return t == "0" || t == "#" || t == "?"; }

// The elements of one section, split at top-level ";".
using Section = std::vector<Element>;

// Starts with one empty section, so a code without ";" gives one section and "a;;b" gives three,
// the middle one empty. The ";" itself is dropped, and semicolons inside quotes or brackets never
// split.
std::optional<std::vector<Section>> split_sections(std::string_view code) {
  std::vector<Section> sections(1);
  bool ok = for_each_element(code, [&](const Element& e) {
    if (e.kind == Element::Kind::Char && e.text == ";") sections.emplace_back();
    else sections.back().push_back(e);
    return true;
  });
  if (!ok) return std::nullopt;
  return sections;
}

// Literal text of a bracket: "[$USD-409]" shows "USD"; colours and plain locales show nothing.
// nullopt for a condition ("[>100]"), which this does not cover.
std::optional<std::string_view> bracket_text(std::string_view inner) {
  if (!inner.empty() && (inner[0] == '<' || inner[0] == '>' || inner[0] == '=')) {
    return std::nullopt;
  }
  // "$USD-409" gives "USD-409", which is cut at '-' to "USD"; without a '-' the whole symbol is
  // kept. A bracket without '$' and not a condition, such as "Red", yields empty text.
  if (!inner.empty() && inner[0] == '$') {
    std::string_view symbol = inner.substr(1);
    return symbol.substr(0, symbol.find('-'));
  }
  return std::string_view();
}

// Char elements are joined and compared case-insensitively with "general". Brackets and empty fill
// literals are ignored, but any non-empty literal makes the section not General.
bool is_general(const Section& s) {
  std::string word;
  for (const Element& e : s) {
    if (e.kind == Element::Kind::Char) word += e.text;
    else if (e.kind == Element::Kind::Literal && !e.text.empty()) return false;
  }
  std::string folded;
  for (char c : word) folded += lower(c);
  return folded == "general";
}

std::optional<std::string> format_numeric(double value, const Section& s, bool show_minus) {
  // First pass: the shape of the number.
  int int_places = 0, dec_places = 0, percents = 0, scale_commas = 0;
  bool seen_point = false, grouping = false;
  int last_placeholder = -1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Element& e = s[i];
    if (e.kind != Element::Kind::Char) continue;
    if (is_placeholder(e.text)) {
      (seen_point ? dec_places : int_places) += 1;
      last_placeholder = static_cast<int>(i);
    } else if (e.text == "." && !seen_point) {
      seen_point = true;
    } else if (e.text == "%") {
      ++percents;
    } else if (e.text == "E" || e.text == "e" || e.text == "/" || e.text == "@") {
      // Exponents, fractions and text placeholders make the whole format unsupported.
      return std::nullopt;
    }
  }
  // Commas: between integer placeholders they group thousands; right after the last
  // placeholder each divides by a thousand.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].kind != Element::Kind::Char || s[i].text != ",") continue;
    // Only a comma directly after a placeholder or another comma counts; any other comma shows
    // nothing and has no effect.
    bool before = i > 0 && s[i - 1].kind == Element::Kind::Char &&
                  (is_placeholder(s[i - 1].text) || s[i - 1].text == ",");
    if (!before) continue;
    bool placeholder_after = false;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j].kind == Element::Kind::Char && is_placeholder(s[j].text)) {
        placeholder_after = true;
        break;
      }
    }
    // In "#,##0,," the first comma has placeholders after it and turns grouping on. The last two
    // follow the last placeholder, so scale_commas is 2 and 1234567 becomes 1.234567.
    if (static_cast<int>(i) > last_placeholder && !placeholder_after) ++scale_commas;
    else grouping = true;
  }
  double v = std::fabs(value);
  // Each "%" multiplies by 100 (0.25 in "0%" gives 25); the "%" sign itself is written in the
  // final pass.
  for (int i = 0; i < percents; ++i) v *= 100;
  for (int i = 0; i < scale_commas; ++i) v /= 1000;
  // Rounding before snprintf makes 2.675 in "0.00" give "2.68".
  v = round_decimal(v, dec_places);
  // Refusing magnitudes of 1e300 and above bounds the integer digits that "%f" writes into the
  // buffer.
  if (!std::isfinite(v) || v >= 1e300) return std::nullopt;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", dec_places, v);
  std::string fixed = buffer;
  std::size_t point = fixed.find('.');
  std::string digits = fixed.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : fixed.substr(point + 1);
  // A zero integer part leaves no digits. So "#.00" shows 0.5 as ".50", while "0.00" still gives
  // "0.50" through its "0" placeholder.
  if (digits == "0") digits.clear();

  // The text of each integer placeholder, from the right; the leftmost takes every digit left.
  std::vector<std::string> int_text(static_cast<std::size_t>(std::max(int_places, 1)));
  {
    const int places = std::max(int_places, 1);
    int from_right = 0;  // digits written so far, for the thousands separators
    auto put = [&](std::string& slot, char digit) {
      std::string piece(1, digit);
      // A separator follows every third digit counted from the right: writing 1234567 gives
      // "4,567", then "1,234,567".
      if (grouping && from_right > 0 && from_right % 3 == 0) piece += ',';
      slot.insert(0, piece);
      ++from_right;
    };
    int d = static_cast<int>(digits.size()) - 1;
    for (int k = 0; k < places; ++k) {
      std::string& slot = int_text[static_cast<std::size_t>(places - 1 - k)];
      // Without integer placeholders (".00") the digits still show, before the point.
      std::string_view ph = "#";
      if (int_places > 0) {
        int seen = 0;
        // Rescans the section to learn which placeholder character holds this slot's position
        // before the point.
        for (const Element& e : s) {
          if (e.kind == Element::Kind::Char && e.text == ".") break;
          if (e.kind == Element::Kind::Char && is_placeholder(e.text)) {
            if (seen == places - 1 - k) ph = e.text;
            ++seen;
          }
        }
      }
      if (d >= 0) put(slot, digits[static_cast<std::size_t>(d--)]);
      else if (ph == "0") put(slot, '0');
      else if (ph == "?") slot.insert(0, " ");
      // The leftmost slot absorbs every remaining digit, so 12345 in "00" shows in full.
      if (k == places - 1) {
        while (d >= 0) put(slot, digits[static_cast<std::size_t>(d--)]);
      }
    }
  }
  // Decimal places: trailing zeros under "#" vanish, under "?" become spaces.
  std::vector<std::string> dec_text(static_cast<std::size_t>(dec_places));
  {
    // marks lines up one-to-one with dec_places, since both count the placeholders after the first
    // ".".
    std::vector<std::string_view> marks;
    bool after_point = false;
    for (const Element& e : s) {
      if (e.kind != Element::Kind::Char) continue;
      if (e.text == "." && !after_point) after_point = true;
      else if (after_point && is_placeholder(e.text)) marks.push_back(e.text);
    }
    bool trimming = true;
    for (int k = dec_places - 1; k >= 0; --k) {
      char digit = fraction[static_cast<std::size_t>(k)];
      std::string_view mark = marks[static_cast<std::size_t>(k)];
      if (trimming && digit == '0' && mark != "0") {
        dec_text[static_cast<std::size_t>(k)] = mark == "?" ? " " : "";
        continue;
      }
      trimming = false;
      dec_text[static_cast<std::size_t>(k)] = std::string(1, digit);
    }
  }

  std::string out;
  if (show_minus) out += '-';
  int int_seen = 0, dec_seen = 0;
  bool after_point = false;
  // Literals and bracket texts are copied through, and each placeholder takes its next slot in
  // order, so the section's own layout around the digits is kept.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Element& e = s[i];
    if (e.kind == Element::Kind::Literal) {
      out += e.text;
    } else if (e.kind == Element::Kind::Bracket) {
      auto text = bracket_text(e.text);
      if (!text) return std::nullopt;
      out += *text;
    } else if (is_placeholder(e.text)) {
      if (after_point) out += dec_text[static_cast<std::size_t>(dec_seen++)];
      else out += int_text[static_cast<std::size_t>(int_seen++)];
    } else if (e.text == "." && !after_point) {
      // With no integer placeholders, the integer digits go just before the point.
      if (int_places == 0) out += int_text[0];
      after_point = true;
      out += '.';
    } else if (e.text == ",") {
      // grouping and scaling commas show nothing
    } else {
      out += e.text;
    }
  }
  return out;
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",
                               "June",    "July",     "August",    "September", "October",
                               "November", "December"};
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

std::string two_digits(int v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", v);
  return buffer;
}

// Works in three steps: the section becomes runs of repeated date letters and literal texts, each
// short "m" run is resolved as month or minute, and each run is then written from the DateTime
// fields.
std::optional<std::string> format_date(double serial, const Section& s, bool date1904) {
  if (serial < 0) return std::nullopt;
  const DateTime dt = DateTime::from_serial(serial, date1904);
  // Day of the week from the serial: day 1 of the 1900 system was a Sunday by its count.
  const long long whole = static_cast<long long>(std::floor(serial)) + (date1904 ? 1462 : 0);
  // In the 1900 system, serial 1 gives (1 + 6) % 7 = 0, which is Sunday in kDays, and serial 7
  // gives 6, Saturday.
  const int weekday = static_cast<int>((whole + 6) % 7);

  // Runs of one date letter, with literals between; "m" means minutes after "h" or before "s".
  struct Run {
    char letter = 0;  // 0 for literal text
    int count = 0;
    std::string text;
  };
  std::vector<Run> runs;
  bool twelve_hour = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Element& e = s[i];
    if (e.kind == Element::Kind::Literal) {
      runs.push_back({0, 0, std::string(e.text)});
      continue;
    }
    if (e.kind == Element::Kind::Bracket) {
      // Elapsed-time counters such as "[h]" are not covered.
      if (elapsed_time_bracket(e.text)) return std::nullopt;
      auto text = bracket_text(e.text);
      if (!text) return std::nullopt;
      runs.push_back({0, 0, std::string(*text)});
      continue;
    }
    // AM/PM and A/P markers.
    auto marker = [&](std::string_view word) {
      // Compares the word, case-insensitively, with the consecutive single-character Char elements
      // that start at element i.
      if (i + word.size() > s.size()) return false;
      for (std::size_t k = 0; k < word.size(); ++k) {
        const Element& x = s[i + k];
        if (x.kind != Element::Kind::Char || x.text.size() != 1 ||
            lower(x.text[0]) != lower(word[k])) {
          return false;
        }
      }
      return true;
    };
    if (marker("AM/PM")) {
      runs.push_back({'a', 5, {}});
      twelve_hour = true;
      // Skips the other four elements of "AM/PM"; the loop's own increment steps past the first.
      i += 4;
      continue;
    }
    if (marker("A/P")) {
      runs.push_back({'a', 3, {}});
      twelve_hour = true;
      i += 2;
      continue;
    }
    // Multibyte characters give 0 and are kept as literal text below.
    char c = e.text.size() == 1 ? lower(e.text[0]) : 0;
    if (c == 'e') c = 'y';
    if (c != 0 && is_date_letter(c)) {
      // Equal letters in a row build one run, so "yyyy" is one 'y' run of count 4, while "d/d"
      // gives two runs with a literal between.
      if (!runs.empty() && runs.back().letter == c) ++runs.back().count;
      else runs.push_back({c, 1, {}});
    } else if (c == '0' || c == '#' || c == '?' || c == '@') {
      return std::nullopt;  // fractions of seconds and text placeholders are not covered
    } else {
      runs.push_back({0, 0, std::string(e.text)});
    }
  }
  // Decide which "m" runs are minutes.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Runs of three or more "m" are month names. One or two become minutes ('n') when the nearest
    // date letter before, skipping literals, is 'h', or else the nearest after is 's'. So "hh:mm"
    // and "mm:ss" give minutes, while "mm/dd" stays a month.
    if (runs[i].letter != 'm' || runs[i].count > 2) continue;
    bool minutes = false;
    for (std::size_t j = i; j-- > 0;) {
      if (runs[j].letter == 0) continue;
      minutes = runs[j].letter == 'h';
      break;
    }
    for (std::size_t j = i + 1; j < runs.size() && !minutes; ++j) {
      if (runs[j].letter == 0) continue;
      minutes = runs[j].letter == 's';
      break;
    }
    if (minutes) runs[i].letter = 'n';
  }
  std::string out;
  for (const Run& r : runs) {
    switch (r.letter) {
      case 0:
        out += r.text;
        break;
      case 'y':
        // One or two letters give the last two digits of the year; more give the full year.
        out += r.count <= 2 ? two_digits(dt.year % 100) : std::to_string(dt.year);
        break;
      case 'm':
        if (r.count == 1) out += std::to_string(dt.month);
        else if (r.count == 2) out += two_digits(dt.month);
        else if (r.count == 3) out += std::string(kMonths[dt.month - 1]).substr(0, 3);
        else if (r.count == 4) out += kMonths[dt.month - 1];
        else out += kMonths[dt.month - 1][0];
        break;
      case 'd':
        if (r.count == 1) out += std::to_string(dt.day);
        else if (r.count == 2) out += two_digits(dt.day);
        else if (r.count == 3) out += std::string(kDays[weekday]).substr(0, 3);
        else out += kDays[weekday];
        break;
      case 'h': {
        int hour = dt.hour;
        // An AM/PM or A/P marker anywhere in the section switches every hour to the 12-hour clock:
        // 0 shows as 12, and 13 as 1.
        if (twelve_hour) hour = hour % 12 == 0 ? 12 : hour % 12;
        out += r.count == 1 ? std::to_string(hour) : two_digits(hour);
        break;
      }
      case 'n':
        out += r.count == 1 ? std::to_string(dt.minute) : two_digits(dt.minute);
        break;
      case 's':
        out += r.count == 1 ? std::to_string(dt.second) : two_digits(dt.second);
        break;
      case 'a':
        if (r.count == 5) out += dt.hour < 12 ? "AM" : "PM";
        else out += dt.hour < 12 ? "A" : "P";
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

// Each bracket or Char element overwrites `date`, but the visitor stops once it is true. So the
// result is true when any bracket is an elapsed counter or any one-character Char is a date
// letter. Quoted and escaped text never counts.
bool is_date_format(std::uint32_t num_fmt_id, std::string_view format_code) {
  if (builtin_date_id(num_fmt_id)) return true;
  bool date = false;
  for_each_element(format_code, [&](const Element& e) {
    if (e.kind == Element::Kind::Bracket) date = elapsed_time_bracket(e.text);
    else if (e.kind == Element::Kind::Char) date = e.text.size() == 1 && is_date_letter(e.text[0]);
    return !date;
  });
  return date;
}

double round_decimal(double value, int digits) {
  if (!std::isfinite(value) || value == 0) return value;
  // More than 15 decimals leaves the value unchanged; fewer than -308 gives 0.
  if (digits > 15 || digits < -308) return digits > 15 ? value : 0.0;
  const double factor = std::pow(10.0, std::abs(digits));
  // Negative digits divide instead: round_decimal(1234, -2) scales to 12.34, rounds to 12 and
  // returns 1200.
  double scaled = digits >= 0 ? value * factor : value / factor;
  // If scaling overflows, the value is returned unrounded.
  if (!std::isfinite(scaled)) return value;
  // std::round takes halves away from zero. approx15 first turns 2.675 * 100 = 267.49999999999997
  // into 267.5, which rounds to 268.
  scaled = std::round(approx15(scaled));
  return digits >= 0 ? scaled / factor : scaled * factor;
}

std::string general_number_text(double value) {
  // Zero, negative zero included, gives "0" rather than "-0".
  if (value == 0) return "0";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text = buffer;
  std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  // "1.5e+16" -> "1.5E+16", "1e-05" -> "1E-05".
  std::string mantissa = text.substr(0, e);
  char sign = text[e + 1];
  std::string exponent = text.substr(e + 2);
  while (exponent.size() > 2 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "E" + sign + exponent;
}

std::optional<std::string> format_number(double value, std::string_view format_code,
                                         bool date1904) {
  auto sections = split_sections(format_code);
  if (!sections || !std::isfinite(value)) return std::nullopt;
  std::vector<Section>& all = *sections;
  // The number sections are the first three; a fourth is for text.
  const std::size_t count = std::min<std::size_t>(all.size(), 3);
  const Section* section = &all[0];
  bool show_minus = value < 0;
  // With two or more number sections, a negative value uses the second section, which writes its
  // own sign, so no '-' is added. Zero uses the third section only when at least three exist.
  if (value < 0 && count >= 2) {
    section = &all[1];
    show_minus = false;
  } else if (value == 0 && count == 3) {
    section = &all[2];
  }
  for (const Element& e : *section) {
    // Any condition bracket in the chosen section makes the format unsupported.
    if (e.kind == Element::Kind::Bracket && !bracket_text(e.text)) return std::nullopt;
  }
  // An empty chosen section gives empty text, so "0;-0;" shows zero as "".
  if (section->empty()) return std::string();
  if (is_general(*section)) {
    // A one-section "General" keeps the minus sign; a "General" second section prints the absolute
    // value.
    std::string text = general_number_text(show_minus || value >= 0 ? value : -value);
    return text;
  }
  bool date = false;
  for (const Element& e : *section) {
    // Uses the same tests as is_date_format, but only on the chosen section.
    if (e.kind == Element::Kind::Bracket && elapsed_time_bracket(e.text)) date = true;
    if (e.kind == Element::Kind::Char && e.text.size() == 1 && is_date_letter(e.text[0])) {
      date = true;
    }
  }
  if (date) return format_date(value, *section, date1904);
  return format_numeric(value, *section, show_minus);
}

namespace {

// The shape of a code-padding format's first section: literal text around one run of digit
// placeholders. nullopt for anything else (decimals, grouping, exponents, conditions...).
struct CodeFormat {
  bool literal = false;
  int zeros = 0;
  int placeholders = 0;
};

// Only the first section is read. "0" and "#" are placeholders; quoted text, escapes, "-" and
// space are literals; any other character rejects. After a literal has followed the placeholders,
// another placeholder rejects, so "00-00" fails and "\"ID\"0000" passes.
std::optional<CodeFormat> parse_code_format(std::string_view code) {
  if (const std::size_t semicolon = code.find(';'); semicolon != std::string_view::npos) {
    code = code.substr(0, semicolon);
  }
  CodeFormat format;
  bool after = false;  // literal text has followed the placeholders
  const auto literal = [&] {
    format.literal = true;
    if (format.placeholders > 0) after = true;
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '0' || c == '#') {
      if (after) return std::nullopt;  // literal text between placeholders
      ++format.placeholders;
      if (c == '0') ++format.zeros;
    } else if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Empty quotes do not count as literal text.
      if (close > i + 1) literal();
      i = close;
    } else if (c == '\\' && i + 1 < code.size()) {
      ++i;
      literal();
    } else if (c == '-' || c == ' ') {
      literal();
    } else {
      return std::nullopt;
    }
  }
  if (format.placeholders == 0) return std::nullopt;
  return format;
}

}  // namespace

bool is_zero_padding_format(std::string_view format_code) {
  const std::optional<CodeFormat> format = parse_code_format(format_code);
  // True for "000" or "\"N\"#", false for a lone "0" or "##".
  return format && (format->zeros > 1 || format->literal);
}

std::optional<std::string> zero_padded_text(std::string_view format_code, double value) {
  if (!is_zero_padding_format(format_code)) return std::nullopt;
  // Only whole numbers from 0 up to, but not including, 1e17 are formatted; NaN fails the first
  // test. The full code, later sections included, then goes to format_number.
  if (!(value >= 0) || value >= 1e17 || std::floor(value) != value) return std::nullopt;
  return format_number(value, format_code);
}

}  // namespace tarnwick::xlsx
