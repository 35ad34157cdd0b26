// Whether a cell's number format shows a date or time, so that the readers can turn the
// stored serial number into a date-time.
#include <cstdint>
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

}  // namespace tarnwick::xlsx
