#pragma once
// UTF-8 helpers: validation, code-point iteration, Unicode-aware trimming and lower-casing.
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

bool is_valid(std::string_view s);
// Python-compatible white space (str.isspace), including U+00A0, U+3000, U+2000..U+200A.
bool is_space(char32_t cp);
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string upper_ascii(std::string_view s);
// The value of one hexadecimal digit, or -1.
int hex_value(char c);
// Equality ignoring the case of ASCII letters only (header names, tokens, sheet names).
bool iequals_ascii(std::string_view a, std::string_view b);
// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view s);
// First n code points.
std::string prefix(std::string_view s, std::size_t n);
void append(std::string& out, char32_t cp);
// The text with every invalid byte replaced by U+FFFD; `replaced` grows by their number.
std::string make_valid(std::string_view s, std::size_t& replaced);
// Decodes the code point starting at s[i] and advances i; invalid bytes yield U+FFFD.
char32_t next(std::string_view s, std::size_t& i);

}  // namespace tarnwick::utf8
