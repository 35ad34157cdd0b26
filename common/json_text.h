#pragma once
// The JSON text forms of the system. Nobody builds JSON strings by hand.
//  - indented: file form (2 spaces, ": ", no final line break, platform line endings)
//  - spaced:   one line with ", " and ": " (HTTP answers, start-up line, log error line)
//  - compact:  "," and ":" with no spaces (operation log, container header, token payload)
//  - sorted_compact: compact with object keys sorted by code point (container AAD)
// Non-ASCII is written raw; strings escape only ", \ and control characters.
#include <nlohmann/json.hpp>
#include <string>

#include "common/cell_value.h"

namespace tarnwick {

using Json = nlohmann::ordered_json;

std::string json_indented(const Json& value);
std::string json_spaced(const Json& value);
std::string json_compact(const Json& value);
std::string json_sorted_compact(const Json& value);

// Deepest nesting of lists and objects in JSON text ("[[1]]" is 2); brackets inside strings
// do not count.
std::size_t json_nesting_depth(std::string_view text);

// Nesting that json_parse accepts: values from anywhere can then be written out as text
// without exhausting the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Parses UTF-8 JSON text; throws ValueError with the parser's message on bad input, and for
// text nested deeper than `max_depth`.
Json json_parse(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// A JSON scalar as a cell value: null -> Empty, text, bool, integer (unsigned beyond the
// 64-bit range as a double), double; a list or object becomes its compact JSON text.
CellValue json_to_cell(const Json& value);

// The platform's text line ending ("\r\n" on Windows, "\n" elsewhere).
const char* platform_newline();

}  // namespace tarnwick
