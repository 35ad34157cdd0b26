// Reference rewriting in formula text: row insertion and shared-formula shifting.
#include <gtest/gtest.h>

#include "xlsx/formula_shift.h"

namespace fx = tarnwick::xlsx::formula;

namespace {

struct InsertCase {
  const char* formula;
  bool on_sheet;  // the formula lives on the sheet that receives the rows
  const char* expected;
};

// Three rows inserted before row 5 of sheet "Data".
const InsertCase kInsertCases[] = {
    {"A4+A5", true, "A4+A8"},
    {"$B$5*2", true, "$B$8*2"},
    {"B$5+$C6", true, "B$8+$C9"},
    {"SUM(A1:A4)", true, "SUM(A1:A4)"},
    {"SUM(A2:B9)", true, "SUM(A2:B12)"},           // spans the insertion point: grows
    {"SUM(A5:A9)", true, "SUM(A8:A12)"},
    {"SUM(A:A)+SUM($B:$C)", true, "SUM(A:A)+SUM($B:$C)"},
    {"SUM(5:6)+SUM($2:$7)", true, "SUM(8:9)+SUM($2:$10)"},
    {"A5", false, "A5"},                           // unqualified on another sheet
    {"Data!A5+Other!A5", false, "Data!A8+Other!A5"},
    {"'Data'!A5:B6", false, "'Data'!A8:B9"},
    {"data!$A$10", false, "data!$A$13"},            // sheet names ignore letter case
    {"\"A5\"&A5", true, "\"A5\"&A8"},               // string literals stay
    {"\"say \"\"A5\"\"\"&A5", true, "\"say \"\"A5\"\"\"&A8"},
    {"LOG10(A5)+ATAN2(A5,B5)", true, "LOG10(A8)+ATAN2(A8,B8)"},
    {"_xlfn.CONCAT(A5)", true, "_xlfn.CONCAT(A8)"},
    {"Table1[Col5]+A5", true, "Table1[Col5]+A8"},
    {"[1]Data!A5", false, "[1]Data!A5"},           // another workbook
    {"Data:Other!A5", false, "Data:Other!A5"},     // 3D reference
    {"#REF!+A5", true, "#REF!+A8"},
    {"IF(A5>0,\"x\",#N/A)", true, "IF(A8>0,\"x\",#N/A)"},
    {"1.5E+5*A5", true, "1.5E+5*A8"},
    {"MyName5+A5", true, "MyName5+A8"},
    {"A1048575", true, "#REF!"},
    {"Data!A1048576", false, "Data!#REF!"},
    {"SUM(A2:A1048575)", true, "SUM(A2:A1048576)"},
};

}  // namespace

// Inserts 3 rows before row 5 of "Data", so each row number of 5 or more gains 3. For example, A5
// becomes A8, while A4 stays. A1048575 would become 1048578, which is past the last row, so the
// whole reference becomes #REF!. In SUM(A2:A1048575), only the range end is pushed to the sheet's
// last row.
TEST(FormulaShift, RowInsertionRewritesReferencesToMovedCells) {
  for (const auto& c : kInsertCases) {
    EXPECT_EQ(fx::shift_rows(c.formula, "Data", c.on_sheet, 5, 3), c.expected)
        << c.formula << " on_sheet=" << c.on_sheet;
  }
}

// Every case passes on_sheet = false, so only references that name the sheet shift, by 1 row at
// row 3. A doubled apostrophe in 'O''Brien' matches the sheet O'Brien. B2 lies above row 3 and
// stays. The sheet "Sheet" does not match the longer quoted name 'Sheet Name'.
TEST(FormulaShift, QuotedSheetNamesWithSpacesAndApostrophes) {
  const struct {
    const char* sheet;
    const char* formula;
    const char* expected;
  } cases[] = {
      {"Sheet Name", "'Sheet Name'!A5+'Sheet Name'!B2", "'Sheet Name'!A6+'Sheet Name'!B2"},
      {"O'Brien", "'O''Brien'!C7", "'O''Brien'!C8"},
      {"装箱单", "装箱单!I30*2", "装箱单!I31*2"},
      {"Sheet", "'Sheet Name'!A5", "'Sheet Name'!A5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fx::shift_rows(c.formula, c.sheet, false, 3, 1), c.expected) << c.formula;
  }
}

// Worked case: "$A$2+B$1+$C3", moved 2 rows and 1 column, gives $A$2 unchanged. B$1 becomes C$1,
// and $C3 becomes $C5. A1 moved up by one row leaves the sheet and becomes #REF!.
TEST(FormulaShift, SharedFormulaMovesRelativePartsOnly) {
  const struct {
    const char* formula;
    int rows, columns;
    const char* expected;
  } cases[] = {
      {"A2*2", 3, 0, "A5*2"},
      {"$A$2+B$1+$C3", 2, 1, "$A$2+C$1+$C5"},
      {"SUM(A1:B2)", 1, 1, "SUM(B2:C3)"},
      {"Other!B2", 1, 0, "Other!B3"},
      {"SUM(1:2)+SUM(A:B)", 1, 1, "SUM(2:3)+SUM(B:C)"},
      {"A1", -1, 0, "#REF!"},
      {"\"B2\"", 5, 5, "\"B2\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fx::shift_relative(c.formula, c.rows, c.columns), c.expected) << c.formula;
  }
}

// In the first list, 2 rows go in before row 4. A1:B3 stays, C5 becomes C7 and D4:D9 becomes
// D6:D11. In the last list, A1048576 is pushed off the sheet and is dropped from the list rather
// than kept as #REF!.
TEST(FormulaShift, SqrefListsMoveGrowAndDrop) {
  EXPECT_EQ(fx::shift_sqref("A1:B3 C5 D4:D9", 4, 2), "A1:B3 C7 D6:D11");
  EXPECT_EQ(fx::shift_sqref("A2:A4", 5, 2), "A2:A4");
  EXPECT_EQ(fx::shift_sqref("A1048576 B1", 10, 1), "B1");
}
