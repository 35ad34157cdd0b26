#pragma once
// The pieces of reading a JSON request body that need no connection: the Content-Length
// value and the decoding of the body bytes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json_text.h"

namespace tarnwick {

constexpr std::uint64_t MAX_JSON_BODY_BYTES = 1024 * 1024;
// The body limit of the requests anybody may send without a login (login, setup, logout).
constexpr std::uint64_t MAX_OPEN_BODY_BYTES = 64 * 1024;
// Request bodies are small records; deeper nesting is refused before it is parsed.
constexpr std::size_t MAX_JSON_BODY_DEPTH = 64;

// A Content-Length value: nullopt when empty (blanks only); a whole non-negative decimal
// number otherwise. Throws ValueError naming the value when it is neither.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

inline constexpr const char* MSG_BODY_NOT_UTF8 = "请求内容不是有效的 UTF-8 文本";
inline constexpr const char* MSG_BODY_NOT_JSON = "请求内容不是有效的 JSON";

// Body bytes to JSON: must be UTF-8 and JSON nested at most MAX_JSON_BODY_DEPTH levels; no
// bytes at all count as {}. Throws UserFacingError with MSG_BODY_NOT_UTF8 or MSG_BODY_NOT_JSON
// (the parser's own text as its detail).
Json decode_json_body(std::string_view raw);

}  // namespace tarnwick
