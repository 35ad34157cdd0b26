/*
 * Tests the cell value helpers and the UTF-8 utilities beside them. They cover text forms of each
 * value kind, shortest formatting of doubles, reading text as numbers, and integer arithmetic that
 * falls back to doubles. Date serials and UTF-8 trimming, validation and repair are tested too.
 * Most tests list inputs with expected outputs in a table and check them in a loop.
 */
#include "common/cell_value.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/utf8.h"

namespace tarnwick {
namespace {

struct TextCase {
  CellValue value;
  std::string expected;
};

// Whole doubles print without a decimal point (12.0 gives 12), and large ones print in full digits
// (1e20 gives 21 digits). Small fractions keep an exponent (1e-05). In 1.25e16 + 0.5 the half is
// lost to rounding before formatting. A nonzero seventh DateTime field adds six fractional digits.
TEST(AsText, FormsOfEveryValueKind) {
  const std::vector<TextCase> cases = {
      {Empty{}, ""},
      {std::string("  abc "), "abc"},
      {std::string("\xE3\x80\x80" "SKU1\xC2\xA0"), "SKU1"},  // ideographic and no-break space
      {std::int64_t{-42}, "-42"},
      {12.0, "12"},
      {-3.0, "-3"},
      {6901234567890.0, "6901234567890"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {2.75, "2.75"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e16, "15000000000000000"},
      {1.25e16 + 0.5, "12500000000000000"},
      {DateTime{2024, 3, 5, 7, 8, 9, 0}, "2024-03-05 07:08:09"},
      {DateTime{2024, 3, 5, 0, 0, 0, 120}, "2024-03-05 00:00:00.000120"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_text(c.value), c.expected) << c.expected;
}

// Unlike as_text, whole values keep a trailing .0, and the exponent form starts at 1e16 while 1e15
// still prints in full.
TEST(FormatDoubleShortest, PythonReprForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {12.0, "12.0"}, {0.1, "0.1"}, {2.75, "2.75"}, {1e-05, "1e-05"}, {1e16, "1e+16"},
      {1.5e-7, "1.5e-07"}, {123456.789, "123456.789"}, {-0.5, "-0.5"}, {1e15, "1000000000000000.0"},
  };
  for (const auto& [d, s] : cases) EXPECT_EQ(format_double_shortest(d), s);
}

// Text becomes a number only when the whole trimmed string parses, with thousands separators
// allowed. Whole results such as 3.0 or 1e3 come back as integers. An empty string becomes Empty,
// but blanks, units and values beyond double range stay text.
TEST(AsNumber, ReadsNumbersAndReturnsOtherValuesUnchanged) {
  EXPECT_TRUE(is_empty(as_number(Empty{})));
  EXPECT_TRUE(is_empty(as_number(std::string(""))));
  EXPECT_EQ(as_number(std::string("1,000")), CellValue(std::int64_t{1000}));
  EXPECT_EQ(as_number(std::string("2.50")), CellValue(2.5));
  EXPECT_EQ(as_number(std::string("3.0")), CellValue(std::int64_t{3}));
  EXPECT_EQ(as_number(std::string(" -7 ")), CellValue(std::int64_t{-7}));
  EXPECT_EQ(as_number(std::string("1e3")), CellValue(std::int64_t{1000}));
  EXPECT_EQ(as_number(2.5), CellValue(2.5));
  EXPECT_EQ(as_number(std::string("word")), CellValue(std::string("word")));
  EXPECT_EQ(as_number(std::string("   ")), CellValue(std::string("   ")));
  EXPECT_EQ(as_number(std::string("0.5kg")), CellValue(std::string("0.5kg")));
  EXPECT_EQ(as_number(DateTime{2024, 1, 1}), CellValue(DateTime{2024, 1, 1}));
  // Beyond the range of a double: no number, the text stays.
  EXPECT_EQ(as_number(std::string("1e400")), CellValue(std::string("1e400")));
  EXPECT_EQ(as_number(std::string("-1e400")), CellValue(std::string("-1e400")));
}

// Results stay int64 while they fit. Past the range they become the exact double: INT64_MAX + 1
// gives 9223372036854775808.0, and 2^32 times 2^32 gives 2^64.
TEST(Numbers, IntegersStayIntegersUntilADoubleTakesPart) {
  EXPECT_EQ(add_numbers(std::int64_t{2}, std::int64_t{3}), CellValue(std::int64_t{5}));
  EXPECT_EQ(add_numbers(std::int64_t{2}, 1.0), CellValue(3.0));
  EXPECT_EQ(whole_to_int(1.5 + 2.5), CellValue(std::int64_t{4}));
  EXPECT_EQ(whole_to_int(0.1 + 0.2), CellValue(0.1 + 0.2));
  // Past 64 bits the result is a double, never a wrapped-around integer.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(add_numbers(kMax, std::int64_t{1}), CellValue(9223372036854775808.0));
  EXPECT_EQ(add_numbers(-kMax, std::int64_t{-2}), CellValue(-9223372036854775809.0));
  EXPECT_EQ(multiply_numbers(std::int64_t{4294967296}, std::int64_t{4294967296}),
            CellValue(18446744073709551616.0));
  EXPECT_EQ(add_numbers(kMax - 1, std::int64_t{1}), CellValue(kMax));
}

// 1900-02-28 is serial 59 and 1900-03-01 is 61, a gap of two for one day; half a day adds .5.
TEST(DateSerial, RoundTripsInBothDateSystems) {
  const std::vector<std::pair<DateTime, double>> cases = {
      {DateTime{1900, 1, 1}, 1.0},     {DateTime{1900, 2, 28}, 59.0},
      {DateTime{1900, 3, 1}, 61.0},    {DateTime{2024, 3, 5}, 45356.0},
      {DateTime{2024, 3, 5, 12, 0, 0}, 45356.5},
  };
  for (const auto& [dt, serial] : cases) {
    EXPECT_DOUBLE_EQ(dt.to_serial(), serial);
    EXPECT_EQ(DateTime::from_serial(serial), dt);
  }
  DateTime d{2024, 3, 5};
  EXPECT_EQ(DateTime::from_serial(d.to_serial(true), true), d);
  // A serial of 15 significant digits (as LibreOffice writes) reads to the millisecond.
  EXPECT_EQ(DateTime::from_serial(45356.5000115741), (DateTime{2024, 3, 5, 12, 0, 1}));
  EXPECT_EQ(DateTime::from_serial(45356.7500057870), (DateTime{2024, 3, 5, 18, 0, 0, 500000}));
}

TEST(Utf8, TrimLowerAndLength) {
  EXPECT_EQ(utf8::trim("\t x y \xE2\x80\x83"), "x y");
  EXPECT_EQ(utf8::to_lower("SKU Ä"), "sku ä");
  EXPECT_EQ(utf8::length("BIP采购"), 5u);
  EXPECT_EQ(utf8::prefix("采购单号", 2), "采购");
  EXPECT_TRUE(utf8::is_valid("采购"));
  EXPECT_FALSE(utf8::is_valid("\xC3("));
  // Long ASCII runs are checked a word at a time: what follows them still counts.
  EXPECT_TRUE(utf8::is_valid("SKU-0001-ABCDEFGH采购 \xEF\xBF\xBD"));
  EXPECT_FALSE(utf8::is_valid("SKU-0001-ABCDEFGH\xFF"));
  EXPECT_FALSE(utf8::is_valid("SKU-0001\xE9\x87"));
  // Valid exactly when nothing needs replacing, for the edge cases of the encoding.
  for (std::string_view s : {"\xC2\x80", "\xC1\xBF", "\xE0\xA0\x80", "\xE0\x9F\xBF", "\xED\x9F\xBF",
                             "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF",
                             "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
                             "\x80", "a\xE4\xB8", "\xE4\xB8\xADx"}) {
    // For each edge case, is_valid must agree with whether make_valid had to replace anything.
    std::size_t replaced = 0;
    utf8::make_valid(s, replaced);
    EXPECT_EQ(utf8::is_valid(s), replaced == 0) << testing::PrintToString(std::string(s));
  }
}

TEST(Utf8, MakeValidReplacesEachInvalidByteAndCountsIt) {
  struct Case {
    std::string in, out;
    std::size_t replaced;
  } cases[] = {
      {"采购", "采购", 0},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", 0},  // a real U+FFFD is no replacement
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", 1},
      {"\xC3(", "\xEF\xBF\xBD(", 1},
      {"\xE9\x87", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},  // a cut-off sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // a surrogate
  };
  // Each invalid byte gets its own replacement, so a cut-off two-byte sequence counts 2 and a
  // surrogate counts 3.
  for (const Case& c : cases) {
    std::size_t replaced = 0;
    EXPECT_EQ(utf8::make_valid(c.in, replaced), c.out);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_TRUE(utf8::is_valid(utf8::make_valid(c.in, replaced)));
  }
}

}  // namespace
}  // namespace tarnwick
