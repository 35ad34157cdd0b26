#pragma once
// The pieces of reading a JSON request body that need no connection: the Content-Length
// value and the decoding of the body bytes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json_text.h"

namespace tarnwick {

constexpr std::uint64_t MAX_JSON_BODY_BYTES = 1024 * 1024;
// Request bodies are small records; deeper nesting is refused before it is parsed.
constexpr std::size_t MAX_JSON_BODY_DEPTH = 64;

// A Content-Length value: nullopt when empty (blanks only); a whole non-negative decimal
// number otherwise. Throws ValueError naming the value when it is neither.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Body bytes to JSON: must be UTF-8 and JSON nested at most MAX_JSON_BODY_DEPTH levels; no
// bytes at all count as {}. Throws ValueError.
Json decode_json_body(std::string_view raw);

}  // namespace tarnwick
