/*
 * Turns Json values into the text forms listed in the header, and parses text back. Every writer
 * dumps through the library with invalid UTF-8 replaced rather than thrown, then passes the result
 * through plain_decimals so that large doubles print without an exponent. The spaced form walks
 * the tree itself, and the sorted form first copies the value into the library's key-sorted object
 * type. Parsing checks the nesting depth on the raw text before the library's recursive parser
 * runs.
 */
#include "common/json_text.h"

#include <algorithm>
#include <charconv>

#include "common/cell_value.h"
#include "common/errors.h"

namespace tarnwick {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// The serializer writes doubles from 1e15 up to 1e16 with an exponent ("1.5000000000000005e+15");
// the JSON forms write them in plain decimal, as for smaller numbers. Rewrites such number
// tokens of a dumped text, leaving strings alone.
std::string plain_decimals(std::string text) {
  // Texts without the marker skip the scan entirely. A string that merely contains it is still
  // scanned, but it is copied unchanged.
  if (text.find("e+15") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // A back-slash copies the next character too, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      // The token takes every character that can belong to a JSON number. Only a token ending in
      // "e+15" that from_chars reads whole is rewritten; any other is copied as it is.
      while (end < text.size() && std::string_view("+-.0123456789eE").find(text[end]) !=
                                      std::string_view::npos) {
        ++end;
      }
      const std::string_view token(text.data() + i, end - i);
      double value = 0;
      const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
      if (token.size() > 4 && token.substr(token.size() - 4) == "e+15" &&
          parsed.ec == std::errc() && parsed.ptr == token.data() + token.size()) {
        out += format_double_shortest(value);
      } else {
        out += token;
      }
      // Step back one because the loop's increment then lands just past the token's last
      // character.
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

template <class J>
std::string scalar(const J& v) {
  return plain_decimals(v.dump(-1, ' ', false, kReplace));
}

void write_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Keys go through a Json string dump so they get the same escaping as values.
      out += Json(it.key()).dump(-1, ' ', false, kReplace);
      out += ": ";
      write_spaced(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_spaced(e, out);
    }
    out += ']';
  } else {
    out += scalar(v);
  }
}

nlohmann::json to_sorted(const Json& v) {
  if (v.is_object()) {
    nlohmann::json o = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_sorted(it.value());
    return o;
  }
  if (v.is_array()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(to_sorted(e));
    return a;
  }
  // Scalars cross between the two Json types by a dump and parse round trip.
  return nlohmann::json::parse(v.dump());
}

}  // namespace

const char* platform_newline() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

std::string json_indented(const Json& value) {
  std::string text = plain_decimals(value.dump(2, ' ', false, kReplace));
#ifdef _WIN32
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // Only layout line breaks are affected, since the dumper escapes line breaks inside strings.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

std::string json_spaced(const Json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

std::string json_compact(const Json& value) {
  return plain_decimals(value.dump(-1, ' ', false, kReplace));
}

// nlohmann::json (unordered) keeps keys in std::map order, which for UTF-8 byte strings is
// code-point order.
std::string json_sorted_compact(const Json& value) {
  return plain_decimals(to_sorted(value).dump());
}

CellValue json_to_cell(const Json& value) {
  if (value.is_null()) return Empty{};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Values above INT64_MAX become a double, which rounds them once they pass 2^53.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (value.is_number_float()) return value.get<double>();
  return json_compact(value);
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json json_parse(std::string_view text, std::size_t max_depth) {
  // The depth is checked first so that deeply nested input never reaches the recursive parser.
  if (json_nesting_depth(text) > max_depth)
    throw ValueError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Parser exceptions become ValueError with the same message, so callers handle one kind.
    throw ValueError(e.what());
  }
}

}  // namespace tarnwick
