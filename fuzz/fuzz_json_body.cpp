// JSON request bodies: the Content-Length value (first line of the input) and the body bytes
// (the rest). Every input is accepted or refused with ValueError; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "host/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view length_text = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  try {
    auto length = tarnwick::parse_content_length(length_text);
    if (length && *length > tarnwick::MAX_JSON_BODY_BYTES) return 0;
  } catch (const tarnwick::ValueError&) {
  }
  try {
    tarnwick::Json value = tarnwick::decode_json_body(body);
    if (body.empty() && value != tarnwick::Json::object()) std::abort();
  } catch (const tarnwick::ValueError&) {
  }
  return 0;
}
