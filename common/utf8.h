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

// The form under which two names count as the same: full-width ASCII forms (U+FF01..U+FF5E,
// U+3000) turned into their ASCII letters, then lower-cased. "Ａｄｍｉｎ" and "ADMIN" fold to
// "admin".
std::string fold_name(std::string_view s);

// Whether a code point is a bidirectional control (U+202A..U+202E, U+2066..U+2069) or a
// zero-width character (U+200B..U+200D, U+FEFF): invisible marks that can make one name
// look like another.
bool is_invisible_mark(char32_t cp);

// Text taken from a request for a log line or record: control characters, quotes and
// back-slashes escaped (\n, \", \\, \xNN; an invalid byte as \xNN), then cut to
// `max_chars` characters with "…" appended when anything was cut. The result never holds a
// control character or a double quote unescaped.
std::string log_text(std::string_view s, std::size_t max_chars = 200);

}  // namespace tarnwick::utf8
