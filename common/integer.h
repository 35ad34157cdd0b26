#pragma once
// The one parser of whole decimal numbers in text. What it accepts besides digits is spelled
// out by IntegerRules at each call: by default exactly one or more ASCII digits, nothing else,
// within the range of the type.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tarnwick {

struct IntegerRules {
  bool plus = false;           // a leading "+" is allowed
  bool minus = false;          // a leading "-" is allowed (for signed types)
  bool blanks = false;         // surrounding spaces, tabs and line breaks are ignored
  std::size_t max_digits = 0;  // 0: as many as the type's range allows
};

// The number, or nullopt when the text breaks the rules or lies outside the type's range.
template <class T>
std::optional<T> parse_integer(std::string_view text, IntegerRules rules = {}) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (rules.blanks) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return std::nullopt;
    text = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  }
  bool negative = false;
  if (!text.empty() && ((text[0] == '+' && rules.plus) || (text[0] == '-' && rules.minus))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  if (rules.max_digits != 0 && text.size() > rules.max_digits) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  if constexpr (std::is_signed_v<T>) {
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (magnitude > limit) return std::nullopt;
    if (magnitude == limit) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(magnitude));
  } else {
    if (magnitude != 0) return std::nullopt;
    return T{0};
  }
}

}  // namespace tarnwick
