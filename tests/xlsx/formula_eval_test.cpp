// Formula evaluation into cached values: formulas are written into a small workbook,
// evaluated, saved, and their cached values read back as a reader of cached values sees them.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "xlsx/formula_eval.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::xlsx;

namespace {

// Sheet "Data": A1 10, A2 2.5, A3 "abc", A4 empty, A5 "3" (text), A6 TRUE, A7 a stale formula
// =VLOOKUP(...) with cached value 99. Sheet "Other Sheet": B2 4275, B3 "共", B4 0.25.
void write_inputs(const fs::path& path) {
  // The fixture is written with libxlsxwriter rather than the library under test. Its rows and
  // columns are zero-based, so (0, 0) is A1 and (6, 0) is A7. Row 3 (A4) is never written and
  // stays empty.
  lxw_workbook* wb = workbook_new(path.string().c_str());
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  lxw_worksheet* other = workbook_add_worksheet(wb, "Other Sheet");
  worksheet_write_number(data, 0, 0, 10, nullptr);
  worksheet_write_number(data, 1, 0, 2.5, nullptr);
  worksheet_write_string(data, 2, 0, "abc", nullptr);
  worksheet_write_string(data, 4, 0, "3", nullptr);
  worksheet_write_boolean(data, 5, 0, 1, nullptr);
  // The formula is stored with a cached result of 99, which the unevaluated-formula test expects
  // evaluation to clear.
  worksheet_write_formula_num(data, 6, 0, "=VLOOKUP(1,B1:B2,1)", nullptr, 99);
  worksheet_write_number(other, 1, 1, 4275, nullptr);
  worksheet_write_string(other, 2, 1, "共", nullptr);
  worksheet_write_number(other, 3, 1, 0.25, nullptr);
  // The file only reaches disk in workbook_close, so a failure here aborts SetUp.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("cannot write fixture");
}

// The expected value of one cell, tagged by kind. Errors reuse `text` to hold the error code, such
// as "#DIV/0!".
struct Want {
  enum class Kind { Number, Text, Bool, Error, None } kind;
  double number = 0;
  std::string text;
  bool boolean = false;
};
Want num(double v) { return {Want::Kind::Number, v, {}, false}; }
Want str(const char* v) { return {Want::Kind::Text, 0, v, false}; }
Want boolean(bool v) { return {Want::Kind::Bool, 0, {}, v}; }
Want err(const char* code) { return {Want::Kind::Error, 0, code, false}; }

struct Case {
  const char* formula;
  Want want;
};

// Each formula goes into column E of "Data", one row per case.
const Case kCases[] = {
    // Arithmetic, precedence and literals.
    {"=1+2*3", num(7)},
    {"=(1+2)*3", num(9)},
    {"=-2^2", num(4)},
    {"=2^3^2", num(64)},
    {"=10/4-1", num(1.5)},
    {"=50%", num(0.5)},
    {"=1.5E+2", num(150)},
    {"=0.1+0.2-0.3", num(0)},
    {"= 1 + 1", num(2)},
    // References, empty cells, text as numbers.
    {"=A1*A2", num(25)},
    {"=A4+1", num(1)},
    {"=A4", num(0)},
    {"=A5*2", num(6)},
    {"=A6+1", num(2)},
    {"=$A$1-A$2", num(7.5)},
    // Text.
    {"=\"a\"&1.5&TRUE&A4&\"b\"", str("a1.5TRUEb")},
    {"=\"say \"\"hi\"\"\"", str("say \"hi\"")},
    {"=1/3&\"\"", str("0.333333333333333")},
    {"=\"共 \"&'Other Sheet'!B2&\" 箱\"", str("共 4275 箱")},
    {"=A3", str("abc")},
    // Other sheets, quoted names, ranges.
    {"='Other Sheet'!B2*2", num(8550)},
    {"='other sheet'!B4+Data!A1", num(10.25)},
    {"=SUM('Other Sheet'!B2:B4)", num(4275.25)},
    {"=SUM(A1:A6)", num(12.5)},
    {"=SUM(A1,\"3\",TRUE)", num(14)},
    {"=SUM('Other Sheet'!B:B)", num(4275.25)},
    {"=SUM(A1:A2)*2", num(25)},
    // ROUND, half away from zero on the decimal value.
    {"=ROUND(2.675,2)", num(2.68)},
    {"=ROUND(-2.5,0)", num(-3)},
    {"=ROUND(1234.5,-2)", num(1200)},
    {"=ROUND(0.5*1.05,3)", num(0.525)},
    {"=ROUND(1.005,2)", num(1.01)},
    {"=ROUND(A2,0.9)", num(3)},
    // IF and comparisons.
    {"=IF(A4=\"\",\"blank\",\"no\")", str("blank")},
    {"=IF(A1>5,A1,0)", num(10)},
    {"=IF(A1>50,1)", boolean(false)},
    {"=IF(1,,2)", num(0)},
    {"=IF(TRUE,1,1/0)", num(1)},
    {"=IF(\"true\",1,2)", num(1)},
    {"=IF(A4,1,2)", num(2)},
    {"=A1=10", boolean(true)},
    {"=\"abc\"=\"ABC\"", boolean(true)},
    {"=A3>A1", boolean(true)},
    {"=TRUE>A3", boolean(true)},
    {"=A1<>10", boolean(false)},
    {"=A4=0", boolean(true)},
    {"=A1<=9", boolean(false)},
    {"=0.1+0.2=0.3", boolean(true)},
    // TEXT with the formats of declarations.
    {"=TEXT(4275,\"#,##0.00\")", str("4,275.00")},
    {"=TEXT(1234567.891,\"#,##0.000\")", str("1,234,567.891")},
    {"=TEXT(756,\"#,##0\")", str("756")},
    {"=TEXT(-1234.5,\"#,##0\")", str("-1,235")},
    {"=TEXT(2.5,\"0\")", str("3")},
    {"=TEXT(2.675,\"0.00\")", str("2.68")},
    {"=TEXT(0,\"#,##0.00\")", str("0.00")},
    {"=TEXT(A4,\"0.000\")", str("0.000")},
    {"=TEXT(0.256,\"0.0%\")", str("25.6%")},
    {"=TEXT(-5,\"0;(0)\")", str("(5)")},
    {"=TEXT(0,\"0;-0;\"\"zero\"\"\")", str("zero")},
    {"=TEXT(12.5,\"\"\"USD \"\"#,##0.00\")", str("USD 12.50")},
    {"=TEXT(1500000,\"#,##0,\")", str("1,500")},
    {"=TEXT(45356,\"yyyy-mm-dd\")", str("2024-03-05")},
    {"=TEXT(45356.75,\"yyyy/m/d hh:mm\")", str("2024/3/5 18:00")},
    {"=TEXT(45356,\"yyyy年m月d日\")", str("2024年3月5日")},
    {"=TEXT(45356,\"mmm d, yyyy (ddd)\")", str("Mar 5, 2024 (Tue)")},
    {"=TEXT(\"abc\",\"0\")", str("abc")},
    {"=TEXT(\"12.5\",\"0.00\")", str("12.50")},
    {"=TEXT(0.5,\"General\")", str("0.5")},
    // Errors propagate.
    {"=1/0", err("#DIV/0!")},
    {"=A3*2", err("#VALUE!")},
    {"=\"\"+1", err("#VALUE!")},
    {"=1/0&\"x\"", err("#DIV/0!")},
    {"=SUM(A1,1/0)", err("#DIV/0!")},
    {"=ROUND(A3,1)", err("#VALUE!")},
    {"=IF(A3,1,2)", err("#VALUE!")},
    {"=TEXT(1/0,\"0\")", err("#DIV/0!")},
    {"=#N/A", err("#N/A")},
    {"=IF(#REF!,1,2)", err("#REF!")},
    {"=(1/0)=(1/0)", err("#DIV/0!")},
};

// The error check comes first because an error cell's value is read back as text. Anything that is
// not a number, text or bool, such as an empty cell, comes back as None.
Want read_back(Worksheet& sheet, int row, int column) {
  if (sheet.is_error(row, column)) return err(as_text(sheet.value(row, column)).c_str());
  const CellValue v = sheet.value(row, column);
  if (is_number(v)) return num(number_of(v));
  if (is_text(v)) return str(text_of(v).c_str());
  if (is_bool(v)) return boolean(std::get<bool>(v));
  return {Want::Kind::None, 0, {}, false};
}

void expect_value(const Want& got, const Want& want, const std::string& where) {
  // ASSERT here returns from expect_value only, so a kind mismatch skips the field comparison but
  // the test goes on to the next case.
  ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind)) << where;
  switch (want.kind) {
    case Want::Kind::Number:
      // The tolerance is relative, with a floor of 1e-12. For 4275.25 it is about 4.3e-9, while
      // "=0.1+0.2-0.3" must land within 1e-12 of zero.
      EXPECT_NEAR(got.number, want.number, 1e-12 * std::max(1.0, std::fabs(want.number)))
          << where;
      break;
    case Want::Kind::Text:
    case Want::Kind::Error:
      EXPECT_EQ(got.text, want.text) << where;
      break;
    case Want::Kind::Bool:
      EXPECT_EQ(got.boolean, want.boolean) << where;
      break;
    case Want::Kind::None:
      break;
  }
}

class FormulaEval : public ::testing::Test {
 protected:
  // Each test gets its own scratch folder and a freshly written fixture, so edits saved by one
  // test never reach another.
  void SetUp() override {
    path_ = scratch_.path() / "book.xlsx";
    write_inputs(path_);
  }
  // Evaluates, saves and reopens the workbook for its cached values.
  std::vector<UnevaluatedFormula> evaluate(Workbook& book) {
    // The workbook is saved over the fixture path, so cached() reopens exactly what was evaluated.
    auto unevaluated = write_cached_values(book);
    book.save(path_);
    return unevaluated;
  }
  // DataOnly reads cached values instead of formula text, as a consumer of the saved file would.
  Workbook cached() { return Workbook::open(path_, OpenMode::DataOnly); }

  test::ScratchDir scratch_;
  fs::path path_;
};

TEST_F(FormulaEval, FormulasGiveTheValuesOfARecalculatingSpreadsheet) {
  {
    // The inner block ends this workbook before cached() opens the saved file.
    Workbook book = Workbook::open(path_);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      // Case i goes to row i+1 of column 5 (E), away from the fixture's column A.
      book.sheet("Data").set_value(static_cast<int>(i) + 1, 5, CellValue{kCases[i].formula});
    }
    auto unevaluated = evaluate(book);
    // Only the fixture's stale VLOOKUP is outside what is covered.
    for (const auto& u : unevaluated) EXPECT_EQ(u.row, 7) << u.formula;
    // The size check is needed because the loop above passes vacuously when nothing is reported.
    EXPECT_EQ(unevaluated.size(), 1u);
  }
  Workbook book = cached();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    expect_value(read_back(book.sheet("Data"), static_cast<int>(i) + 1, 5), kCases[i].want,
                 kCases[i].formula);
  }
}

TEST_F(FormulaEval, DependentFormulasAreEvaluatedAfterTheCellsTheyRead) {
  {
    // The chain is written last-link-first, so the evaluator must order by dependency, not by the
    // order the cells were set.
    Workbook book = Workbook::open(path_);
    Worksheet& data = book.sheet("Data");
    Worksheet& other = book.sheet("Other Sheet");
    // A chain written bottom-up, across both sheets.
    data.set_value(1, 3, CellValue{"='Other Sheet'!C1&\" PCS\""});
    other.set_value(1, 3, CellValue{"=TEXT(SUM(Data!C2:C4),\"#,##0.000\")"});
    data.set_value(2, 3, CellValue{"=C3*2"});
    data.set_value(3, 3, CellValue{"=ROUND(C4*1.05,3)"});
    data.set_value(4, 3, CellValue{"='Other Sheet'!B2/1000"});
    // Only the fixture's VLOOKUP stays unevaluated, so all five chained formulas were resolved.
    EXPECT_TRUE(evaluate(book).size() == 1u);  // the fixture's VLOOKUP
  }
  Workbook book = cached();
  // Traced: C4 = 4275/1000 = 4.275; C3 = ROUND(4.48875, 3) = 4.489; C2 = 8.978; the SUM gives
  // 17.742, TEXT formats it as "17.742", and C1 appends " PCS".
  expect_value(read_back(book.sheet("Data"), 1, 3), str("17.742 PCS"), "C1");
  expect_value(read_back(book.sheet("Data"), 3, 3), num(4.489), "C3");
}

TEST_F(FormulaEval, FormulasItCannotEvaluateLoseTheirCachedValueAndAreReported) {
  struct Bad {
    int row;
    const char* formula;
    UnevaluatedFormula::Reason reason;
  };
  using R = UnevaluatedFormula::Reason;
  // Reports are compared index by index against this array, so they must arrive in row order on
  // "Data", with A7 before the column D rows. Cycle marks every cell of a loop, including D20's
  // self-reference. Dependency marks a formula that reads a cell left unevaluated.
  const Bad bad[] = {
      {7, "=VLOOKUP(1,B1:B2,1)", R::Unsupported},  // the fixture's, with a stale value
      {10, "=Missing!A1", R::Unsupported},
      {11, "=A1:A2", R::Unsupported},
      {12, "=MyName*2", R::Unsupported},
      {13, "=SUM(A1", R::Unsupported},
      {14, "=[1]Data!A1", R::Unsupported},
      {15, "=D16+1", R::Cycle},  // D15 -> D16 -> D17 -> D15
      {16, "=D17+1", R::Cycle},
      {17, "=D15+1", R::Cycle},
      {18, "=D15*2", R::Dependency},
      {19, "=SUM(D10:D11)", R::Dependency},
      {20, "=D20", R::Cycle},
  };
  {
    Workbook book = Workbook::open(path_);
    Worksheet& data = book.sheet("Data");
    for (const Bad& b : bad) {
      // Row 7 is skipped because its formula already sits in A7 from the fixture.
      if (b.row != 7) data.set_value(b.row, 4, CellValue{b.formula});
    }
    // The IF takes its TRUE branch without reading D10, so D21 evaluates to 1 instead of being
    // reported as a dependency.
    data.set_value(21, 4, CellValue{"=IF(TRUE,1,D10)"});  // reads no unevaluated cell
    auto unevaluated = evaluate(book);
    // ASSERT stops the test before the loop below can index past a short list.
    ASSERT_EQ(unevaluated.size(), std::size(bad));
    for (std::size_t i = 0; i < std::size(bad); ++i) {
      EXPECT_EQ(unevaluated[i].sheet, "Data");
      EXPECT_EQ(unevaluated[i].row, bad[i].row);
      // A7 lives in column 1; every formula added here went to column 4 (D).
      EXPECT_EQ(unevaluated[i].column, bad[i].row == 7 ? 1 : 4);
      EXPECT_EQ(unevaluated[i].formula, bad[i].formula);
      EXPECT_EQ(static_cast<int>(unevaluated[i].reason), static_cast<int>(bad[i].reason))
          << bad[i].formula;
    }
  }
  Workbook book = cached();
  Worksheet& data = book.sheet("Data");
  // In DataOnly mode, a formula whose cache was cleared reads back as empty.
  EXPECT_TRUE(is_empty(data.value(7, 1)));  // the stale 99 is gone
  for (const Bad& b : bad) EXPECT_TRUE(is_empty(data.value(b.row, b.row == 7 ? 1 : 4)));
  expect_value(read_back(data, 21, 4), num(1), "D21");
  // The formulas themselves stay.
  Workbook edit = Workbook::open(path_);
  // The default open mode returns the formula text, showing that only the cached value was
  // dropped.
  EXPECT_EQ(as_text(edit.sheet("Data").value(7, 1)), "=VLOOKUP(1,B1:B2,1)");
  EXPECT_EQ(as_text(edit.sheet("Data").value(15, 4)), "=D16+1");
}

}  // namespace
