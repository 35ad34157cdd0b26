// Validation summary of produced workbooks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/json_text.h"
#include "gen_test_dir.h"
#include "generator/summary.h"
#include "tools/fixtures/sheet_writer.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;
using namespace tarnwick::fixtures;

namespace {

std::string s(const char* text) { return text; }
CellValue i(std::int64_t v) { return v; }

// A sheet from "A1"-style cells.
SheetData sheet_of(const std::string& name, const std::map<std::pair<int, int>, CellValue>& cells) {
  SheetData sheet;
  sheet.name = name;
  for (const auto& [at, value] : cells) {
    const auto [row, column] = at;
    // Row and column keys are 1-based; the row vector grows so that index row - 1 exists and each
    // row grows to its column, leaving skipped cells default-constructed.
    if (static_cast<int>(sheet.rows.size()) < row) sheet.rows.resize(static_cast<std::size_t>(row));
    SheetRow& r = sheet.rows[static_cast<std::size_t>(row - 1)];
    if (static_cast<int>(r.size()) < column) r.resize(static_cast<std::size_t>(column));
    r[static_cast<std::size_t>(column - 1)] = value;
  }
  return sheet;
}

// Column letters as 1-based numbers, so {24, E} is cell E24.
constexpr int A = 1, B = 2, C = 3, E = 5, G = 7, H = 8, I = 9, K = 11;

class SummaryTest : public testing_support::GenTempDirTest {};

TEST_F(SummaryTest, LayoutSheetsInPreferredOrder) {
  const fs::path path = file("out.xlsx");
  // The sheets are written in a different order from the expected summary, which lists 装箱单, 发票, 合同
  // and leaves out 其他 together with its #REF! cell.
  write_workbook(
      path,
      {
          sheet_of("合同", {{{10, A}, s("Total amount")},  // above the data area
                            {{24, E}, i(5)},
                            {{24, G}, i(2)},
                            {{40, A}, s("=#REF!+1")}}),
          sheet_of("发票", {{{24, E}, i(2)},
                            {{24, G}, 1.5},
                            {{24, H}, s("=E24*G24")},
                            {{25, E}, i(3)},
                            {{25, H}, s("=E25*G25")},
                            {{26, E}, s("1,000")},
                            {{26, G}, s("0.5")},
                            {{27, C}, s("总计")},
                            {{30, K}, s("#N/A")}}),
          sheet_of("装箱单", {{{1, A}, s("装箱单")},
                              {{24, B}, s("S1")},
                              {{24, I}, i(2)},
                              {{25, B}, s("S2")},
                              {{25, G}, 9.9},
                              {{25, I}, s("3")},
                              {{26, B}, s("S3")},
                              {{26, I}, s("=I24+1")},
                              {{27, A}, s("TOTAL")},
                              {{27, I}, s("=SUM(I24:I26)")}}),
          sheet_of("其他", {{{1, A}, s("#REF!")}}),
      });
  EXPECT_EQ(json_compact(to_json(summarize_workbook(path))),
            R"({"sheets":{"装箱单":{"dataRows":3,"totalRow":27,"totalQty":5,"totalValue":null},)"
            R"("发票":{"dataRows":3,"totalRow":27,"totalQty":1005,"totalValue":503},)"
            R"("合同":{"dataRows":0,"totalRow":10,"totalQty":0,"totalValue":0}},)"
            R"("formulaErrors":["发票!K30:#N/A","合同!A40:=#REF!+1"],"missingPriceSkus":[],"missingPriceCount":0,"warnings":[]})");
}

TEST_F(SummaryTest, FirstFiveSheetsWhenNoLayoutSheet) {
  const fs::path path = file("out.xlsx");
  // S6 is the sixth sheet, so its #N/A is absent from formulaErrors, while S5's #NAME? is reported
  // and also counts as S5's one data row.
  write_workbook(path,
                 {
                     sheet_of("S1", {{{1, A}, s("a")},
                                     {{1, E}, 1.5},
                                     {{1, G}, i(2)},
                                     {{2, E}, 2.5},
                                     {{3, A}, i(0)},  // zeros only: not a data row
                                     {{3, E}, i(0)},
                                     {{130, E}, i(100)}}),  // past row 120
                     sheet_of("S2", {{{1, A}, 0.1}, {{1, B}, s("x")}, {{2, A}, 0.2}}),
                     sheet_of("S3", {}),
                     sheet_of("S4", {{{1, A}, s("grand total")}, {{2, E}, i(7)}}),
                     sheet_of("S5", {{{1, A}, s("#NAME?")}}),
                     sheet_of("S6", {{{1, A}, s("#N/A")}}),
                 });
  // S1 counts rows 1 and 2 only: quantity 1.5 + 2.5 = 4 and value 1.5*2 + 2.5*0 = 3. S2 sums 0.1 +
  // 0.2 in double precision, which prints in full as 0.30000000000000004. S4's "grand total" in
  // row 1 becomes the total row, and the 7 below it is not counted.
  EXPECT_EQ(json_compact(to_json(summarize_workbook(path))),
            R"({"sheets":{"S1":{"dataRows":2,"totalRow":null,"totalQty":4,"totalValue":3},)"
            R"("S2":{"dataRows":2,"totalRow":null,"totalQty":0.30000000000000004,"totalValue":0},)"
            R"("S3":{"dataRows":0,"totalRow":null,"totalQty":0,"totalValue":0},)"
            R"("S4":{"dataRows":0,"totalRow":1,"totalQty":0,"totalValue":0},)"
            R"("S5":{"dataRows":1,"totalRow":null,"totalQty":0,"totalValue":0}},)"
            R"("formulaErrors":["S5!A1:#NAME?"],"missingPriceSkus":[],"missingPriceCount":0,"warnings":[]})");
}

TEST_F(SummaryTest, OnlyThePresentLayoutSheetIsScanned) {
  const fs::path path = file("out.xlsx");
  // 封面 is not a layout sheet, so once 发票 is present its #N/A is not reported; the value is 4 * 2.5
  // = 10.
  write_workbook(path, {sheet_of("封面", {{{1, A}, s("#N/A")}}),
                        sheet_of("发票", {{{24, E}, i(4)}, {{24, G}, 2.5}})});
  EXPECT_EQ(json_compact(to_json(summarize_workbook(path))),
            R"({"sheets":{"发票":{"dataRows":1,"totalRow":null,"totalQty":4,"totalValue":10}},)"
            R"("formulaErrors":[],"missingPriceSkus":[],"missingPriceCount":0,"warnings":[]})");
}

TEST_F(SummaryTest, UnreadableWorkbookFails) {
  const fs::path path = file("broken.xlsx");
  // Plain text under an .xlsx name is not a zip package, so reading it throws.
  std::ofstream(path) << "not a zip";
  EXPECT_ANY_THROW(summarize_workbook(path));
}

}  // namespace
