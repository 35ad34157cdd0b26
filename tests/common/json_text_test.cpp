#include "common/json_text.h"

#include <gtest/gtest.h>
#include "common/errors.h"

namespace tarnwick {
namespace {

// Keys are inserted out of alphabetical order, z before a, so the sorted form's reordering shows.
Json sample() {
  Json j = Json::object();
  j["z"] = "上海";
  j["a"] = Json::array({1, 2.0, 0.1, 1e-05, 1e16});
  j["m"] = Json::object();
  j["e"] = Json::array();
  j["s"] = "q\"b\\\t\x01/";
  return j;
}

TEST(JsonText, FourForms) {
  EXPECT_EQ(json_compact(sample()),
            R"({"z":"上海","a":[1,2.0,0.1,1e-05,1e+16],"m":{},"e":[],"s":"q\"b\\\t\u0001/"})");
  EXPECT_EQ(json_spaced(sample()),
            R"({"z": "上海", "a": [1, 2.0, 0.1, 1e-05, 1e+16], "m": {}, "e": [], "s": "q\"b\\\t\u0001/"})");
  EXPECT_EQ(json_sorted_compact(sample()),
            R"({"a":[1,2.0,0.1,1e-05,1e+16],"e":[],"m":{},"s":"q\"b\\\t\u0001/","z":"上海"})");
  Json small = Json::object();
  small["k"] = Json::array({1});
  small["o"] = Json::object();
  // Lines end the platform's way (CR LF on Windows).
  std::string indented = "{\n  \"k\": [\n    1\n  ],\n  \"o\": {}\n}";
  if (std::string(platform_newline()) == "\r\n") {
    std::string crlf;
    for (char c : indented) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    indented = crlf;
  }
  EXPECT_EQ(json_indented(small), indented);
}

TEST(JsonText, SortedFormOrdersByCodePointAndKeepsRawUnicode) {
  Json j = Json::object();
  j["é"] = 1;
  j["b"] = Json::object({{"y", 1}, {"x", "\xE2\x80\xA8"}});
  j["Z"] = nullptr;
  // Sorting is by code point: uppercase Z precedes b, é comes last, and the multi-byte character
  // in x stays unescaped.
  EXPECT_EQ(json_sorted_compact(j), "{\"Z\":null,\"b\":{\"x\":\"\xE2\x80\xA8\",\"y\":1},\"é\":1}");
}

TEST(JsonText, NumbersFromOneE15ToOneE16InPlainDecimal) {
  Json j = Json::object();
  // Doubles from 1e15 up to just below 1e16 print as plain decimals with a fractional digit, while
  // 1e16 takes an exponent. Text that looks like a number is untouched, and parsing the compact
  // text gives back an equal object.
  j["a"] = Json::array({1.5000000000000005e15, -2.5e15, 1e15, 9999999999999998.0, 1e16, 1.5e14});
  j["s"] = "1.5e+15";
  const std::string numbers =
      "[1500000000000000.5,-2500000000000000.0,1000000000000000.0,9999999999999998.0,1e+16,"
      "150000000000000.0]";
  EXPECT_EQ(json_compact(j), "{\"a\":" + numbers + ",\"s\":\"1.5e+15\"}");
  EXPECT_EQ(json_sorted_compact(j), "{\"a\":" + numbers + ",\"s\":\"1.5e+15\"}");
  EXPECT_NE(json_spaced(j).find("1500000000000000.5, -2500000000000000.0"), std::string::npos);
  EXPECT_NE(json_indented(j).find("1500000000000000.5"), std::string::npos);
  EXPECT_EQ(json_parse(json_compact(j)), j);
}

TEST(JsonText, ParseErrorsAreValueErrors) {
  EXPECT_THROW(json_parse("{bad"), ValueError);
  EXPECT_EQ(json_parse("{\"a\": 1}")["a"], 1);
}

}  // namespace
}  // namespace tarnwick
