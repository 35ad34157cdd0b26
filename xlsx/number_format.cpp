// Whether a cell's number format shows a date or time, so that the readers can turn the
// stored serial number into a date-time.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

bool builtin_date_id(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "[h]", "[mm]", "[ss]": elapsed-time counters.
bool elapsed_time_bracket(std::string_view inner) {
  if (inner.empty()) return false;
  char first = lower(inner.front());
  if (first != 'h' && first != 'm' && first != 's') return false;
  for (char c : inner) {
    if (lower(c) != first) return false;
  }
  return true;
}

}  // namespace

bool is_date_format(std::uint32_t num_fmt_id, std::string_view format_code) {
  if (builtin_date_id(num_fmt_id)) return true;
  const std::size_t n = format_code.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = format_code[i];
    switch (c) {
      case '"': {  // quoted literal text
        std::size_t close = format_code.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':  // escaped character
      case '_':   // space as wide as the next character
      case '*':   // fill with the next character
        ++i;
        break;
      case '[': {  // colour, locale, condition or elapsed time
        std::size_t close = format_code.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        if (elapsed_time_bracket(format_code.substr(i + 1, close - i - 1))) return true;
        i = close;
        break;
      }
      default:
        switch (lower(c)) {
          case 'y':
          case 'm':
          case 'd':
          case 'h':
          case 's':
            return true;
          default:
            break;
        }
    }
  }
  return false;
}

namespace {

// A format of digit placeholders and literal text, split at its first section: the literal
// text before and after the placeholders and the count of '0' placeholders. nullopt for
// anything else (decimals, grouping, exponents, conditions, text sections...).
struct CodeFormat {
  std::string prefix, suffix;
  int zeros = 0;
  int placeholders = 0;
};

std::optional<CodeFormat> parse_code_format(std::string_view code) {
  if (const std::size_t semicolon = code.find(';'); semicolon != std::string_view::npos) {
    code = code.substr(0, semicolon);
  }
  CodeFormat format;
  bool after = false;  // literal text has followed the placeholders
  const auto literal = [&](std::string_view text) {
    if (format.placeholders == 0) format.prefix += text;
    else {
      format.suffix += text;
      after = true;
    }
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
      literal(code.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\' && i + 1 < code.size()) {
      literal(code.substr(++i, 1));
    } else if (c == '-' || c == ' ') {
      literal(code.substr(i, 1));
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
  return format && (format->zeros > 1 || !format->prefix.empty() || !format->suffix.empty());
}

std::optional<std::string> zero_padded_text(std::string_view format_code, double value) {
  if (!is_zero_padding_format(format_code)) return std::nullopt;
  if (!(value >= 0) || value >= 1e17 || std::floor(value) != value) return std::nullopt;
  const CodeFormat format = *parse_code_format(format_code);
  std::string digits = std::to_string(static_cast<std::uint64_t>(value));
  if (digits == "0" && format.zeros == 0) digits.clear();
  if (static_cast<int>(digits.size()) < format.zeros) {
    digits.insert(0, static_cast<std::size_t>(format.zeros) - digits.size(), '0');
  }
  return format.prefix + digits + format.suffix;
}

}  // namespace tarnwick::xlsx
