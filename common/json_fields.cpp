/*
 * Reads loosely typed JSON records and request bodies as text, integers and truthiness. Every
 * record accessor goes through field, so a record that is not an object, or that lacks the key,
 * reads the same as an explicit null. Text conversion ends in json_as_text or the compact form.
 */
#include "common/json_fields.h"

#include "common/errors.h"
#include "common/integer.h"

#include <charconv>
#include <cmath>

namespace tarnwick {

const Json& field(const Json& record, std::string_view key) {
  // A function-local static lets callers hold a lasting reference to a null value when nothing is
  // found.
  static const Json kNull;
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

std::string body_text_field(const Json& body, std::string_view key) {
  if (!body.is_object()) throw ValueError("请求内容应为 JSON 对象");
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_structured()) throw ValueError("请求内容中的「" + std::string(key) + "」应为文字");
  return json_compact(*it);
}

std::string json_as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json_compact(value);
}

std::string text_field(const Json& record, std::string_view key) { return json_as_text(field(record, key)); }

std::optional<std::string> optional_text_field(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  if (v.is_null()) return std::nullopt;
  return json_as_text(v);
}

bool is_falsy(const Json& value) {
  if (value.is_null()) return true;
  // The library's empty() is false for every string, so an empty string needs its own check.
  if (value.is_object() || value.is_array() || value.is_string()) return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  return false;
}

std::optional<std::int64_t> integer_field(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3. NaN and infinities give
    // nullopt.
    if (std::isfinite(d)) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  // Text may start with a minus but not a plus, and blanks are refused, so " 12" and "+12" give
  // nullopt.
  if (v.is_string()) return parse_integer<std::int64_t>(v.get_ref<const std::string&>(), {.minus = true});
  return std::nullopt;
}

}  // namespace tarnwick
