/*
 * Tests for is_date_format, which decides from a built-in format id or, failing that, from the
 * custom code. Built-in ids are checked with an empty code. Custom codes use id 164, which on its
 * own (in the list of non-dates above) is not a date, so there the code alone decides.
 */
#include <gtest/gtest.h>

#include "xlsx/workbook.h"

namespace tarnwick::xlsx {
namespace {

TEST(DateFormats, BuiltInIds) {
  for (std::uint32_t id : {14u, 18u, 22u, 27u, 36u, 45u, 47u, 50u, 58u}) {
    EXPECT_TRUE(is_date_format(id, "")) << id;
  }
  for (std::uint32_t id : {0u, 1u, 4u, 10u, 13u, 23u, 26u, 37u, 44u, 48u, 49u, 59u, 164u}) {
    EXPECT_FALSE(is_date_format(id, "")) << id;
  }
}

TEST(DateFormats, CustomCodes) {
  const struct {
    const char* code;
    bool date;
  } cases[] = {
      {"yyyy-mm-dd", true},
      {"dd/mm/yyyy hh:mm", true},
      {"h:mm AM/PM", true},
      {"[h]:mm:ss", true},
      {"[mm]:ss", true},
      {"[ss]", true},
      {"[$-409]mmmm d, yyyy;@", true},
      {"[Red]yyyy-mm-dd", true},
      {"General", false},
      {"0.00", false},
      {"#,##0.00_);[Red](#,##0.00)", false},
      {"[Red]0.00", false},
      {"[$-409]0.00", false},
      {"0.00\"days\"", false},
      {"\"yyyy\"0", false},
      {"0\\d", false},
      {"_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)", false},
      {"0.0E+00", false},
      {"@", false},
      {"[>100]0;0", false},
  };
  // Colours, locale tags, conditions, quoted text and backslash-escaped letters do not make a code
  // a date, while elapsed-time brackets such as [h], [mm] and [ss] do.
  for (const auto& c : cases) EXPECT_EQ(is_date_format(164, c.code), c.date) << c.code;
}

}  // namespace
}  // namespace tarnwick::xlsx
