// Content-Length values and the nesting limit of JSON bodies as the handlers read them.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "host/json_body.h"

namespace tarnwick {
namespace {

TEST(ContentLength, Values) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> accepted = {
      {"", std::nullopt}, {"  ", std::nullopt}, {"0", 0}, {" 12 ", 12}, {"+5", 5},
      {"007", 7}, {"1048577", 1048577}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, expected] : accepted) {
    EXPECT_EQ(parse_content_length(text), expected) << text;
  }
  for (const char* text : {"-1", "abc", "12x", "1e3", "0x10", "+", "1 2", "18446744073709551616"}) {
    EXPECT_THROW(parse_content_length(text), ValueError) << text;
  }
}

// Nesting is counted outside strings only: brackets inside text, also after escaped quotes,
// do not count, so ordinary bodies are never refused for their text.
TEST(JsonBody, NestingLimit) {
  const auto nested = [](std::size_t depth) {
    return "{\"templateId\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_NO_THROW(decode_json_body(nested(MAX_JSON_BODY_DEPTH)));
  EXPECT_THROW(decode_json_body(nested(MAX_JSON_BODY_DEPTH + 1)), ValueError);
  const std::string text_of_brackets = "{\"password\": \"\\\"" + std::string(500, '[') + "\"}";
  EXPECT_EQ(decode_json_body(text_of_brackets)["password"], "\"" + std::string(500, '['));
}

}  // namespace
}  // namespace tarnwick
