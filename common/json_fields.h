#pragma once
// Small accessors for JSON records read from disk, whose fields may be absent or of any type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace tarnwick {

// The member, or null when `record` is no object or lacks it.
const Json& field(const Json& record, std::string_view key);

// A value as text: null -> "", a string as it is, anything else in compact JSON form.
std::string text_field(const Json& record, std::string_view key);
std::string json_as_text(const Json& value);

// A field as text, or nullopt when it is absent or null.
std::optional<std::string> optional_text_field(const Json& record, std::string_view key);

// A field of a request body as text: absent or null -> "", a string as it is, a number or
// boolean in compact form. A body that is no object, or a list or object where text is
// expected, throws ValueError.
std::string body_text_field(const Json& body, std::string_view key);

// Null, an empty object, list or text, false or 0: what counts as "no record".
bool is_falsy(const Json& value);

// A whole number from a JSON number or decimal text; nullopt otherwise.
std::optional<std::int64_t> integer_field(const Json& record, std::string_view key);

}  // namespace tarnwick
