/*
 * Turns a Content-Length text into a number and raw body bytes into JSON, each kind of bad input
 * raising its own error.
 */
#include "host/json_body.h"

#include "common/integer.h"

#include <charconv>
#include <string>

#include "common/errors.h"
#include "common/utf8.h"
#include "library/sources.h"

namespace tarnwick {

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  const std::string trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto value = parse_integer<std::uint64_t>(trimmed, {.plus = true});
  if (!value) throw ValueError("invalid Content-Length: '" + trimmed + "'");
  return value;
}

Json decode_json_body(std::string_view raw) {
  // An empty body yields {} before the UTF-8 check runs.
  if (raw.empty()) return Json::object();
  if (!utf8::is_valid(raw)) throw UserFacingError(MSG_BODY_NOT_UTF8, "request body is not valid UTF-8");
  // Only ValueError from the parser is rewrapped with MSG_BODY_NOT_JSON and the parser's text;
  // other exceptions pass through unchanged.
  try {
    return json_parse(raw, MAX_JSON_BODY_DEPTH);
  } catch (const ValueError& e) {
    throw UserFacingError(MSG_BODY_NOT_JSON, e.what());
  }
}

}  // namespace tarnwick
