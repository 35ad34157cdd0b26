// What the readers do with real-world sources: every skipped or repaired row is named, columns
// are checked by their headers before use, codes keep their digits, prices are numbers or
// missing. Each case puts the faulty source beside the clean one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/errors.h"
#include "gen_test_dir.h"
#include "common/path_text.h"
#include "generator/catalogue.h"
#include "generator/readers.h"
#include "tools/fixtures/sources.h"
#include "xlsx/cell_decoder.h"
#include "xlsx/workbook.h"

using namespace tarnwick;
using namespace tarnwick::gen;
using namespace tarnwick::fixtures;
namespace fs = std::filesystem;

namespace {

// Wraps a C string as std::string so each test cell is built explicitly as a text value; i
// likewise builds the integer alternative of CellValue.
std::string s(const char* text) { return std::string(text); }
CellValue i(std::int64_t n) { return n; }

// Columns are 1-based, as in the sheet: the row grows with default-constructed cells until it
// holds at least column cells, then cell column-1 is set, so put(row, 17, v) fills Q. A row that
// is already longer is never shrunk.
void put(SheetRow& row, int column, CellValue value) {
  if (row.size() < static_cast<std::size_t>(column)) row.resize(static_cast<std::size_t>(column));
  row[static_cast<std::size_t>(column - 1)] = std::move(value);
}

// Places one merge-summary data line in the columns the tests treat as the reader's layout: line
// number in B (2), barcode in C (3), quantity in Q (17), order number fixed to PO-1 in AA (27) and
// SKU in AB (28). Cells in between stay default-constructed.
SheetRow merge_row(CellValue line, CellValue barcode, CellValue qty, CellValue sku) {
  SheetRow row;
  put(row, 2, std::move(line));
  put(row, 3, std::move(barcode));
  put(row, 17, std::move(qty));
  put(row, 27, s("PO-1"));
  put(row, 28, std::move(sku));
  return row;
}

// The header row for merge_row's layout, with a name header in F (6) that data rows leave blank;
// qty_header replaces only the Q header so a test can check how the reader judges that column's
// heading.
SheetRow merge_header(const char* qty_header = "数量") {
  SheetRow header;
  put(header, 2, s("序号"));
  put(header, 3, s("条码"));
  put(header, 6, s("品名"));
  put(header, 17, s(qty_header));
  put(header, 27, s("采购单号"));
  put(header, 28, s("SKU"));
  return header;
}

// The merge summary's sheet: a title row, two blank rows, the header in row 4, data from 5.
SheetData merge_sheet(const std::vector<SheetRow>& data, SheetRow header = merge_header()) {
  // sheet.rows index 3 is row 4, so the first element of data becomes row 5 and the second row 6.
  // Passing an empty SheetRow as header leaves row 4 blank, which is how the no-header case is
  // built.
  SheetData sheet;
  sheet.name = "合并";
  sheet.rows = {{s("合并汇总单")}, {}, {}, std::move(header)};
  for (const SheetRow& row : data) sheet.rows.push_back(row);
  return sheet;
}

// The warnings of a source that name the given row; "" joins their messages.
std::string messages_at(const std::vector<Warning>& warnings, int row) {
  // Warnings that carry no row never match. Each message is followed by a newline, so an empty
  // result means no warning names that row, and find() on the result searches all of them at once.
  std::string joined;
  for (const Warning& w : warnings) {
    if (w.row && *w.row == row) joined += w.message + "\n";
  }
  return joined;
}

// Unlike messages_at this also takes warnings without a row, so an empty result means the source
// raised no warning at all.
std::string all_messages(const std::vector<Warning>& warnings) {
  std::string joined;
  for (const Warning& w : warnings) joined += w.message + "\n";
  return joined;
}

// A sheet whose row 1 holds the given headers and row 2 the given values, by column.
SheetData headed_sheet(const char* name, const std::vector<std::pair<int, CellValue>>& headers,
                       const std::vector<std::pair<int, CellValue>>& values) {
  // rows[0] is row 1 and rows[1] is row 2; both start empty and put grows them only as far as the
  // highest column given.
  SheetData sheet;
  sheet.name = name;
  sheet.rows = {{}, {}};
  for (const auto& [column, header] : headers) put(sheet.rows[0], column, header);
  for (const auto& [column, value] : values) put(sheet.rows[1], column, value);
  return sheet;
}

// Puts a formula into the first sheet's cell and saves the workbook without its result, as
// programs that do not calculate (openpyxl, many exports) write formulas.
void without_result(const fs::path& path, int row, int column) {
  // The workbook is reopened from disk and saved over the same path; row and column are 1-based,
  // so (5, 17) is cell Q5, which the expected messages name. Whatever value was written to that
  // cell is replaced by the formula text.
  xlsx::Workbook workbook = xlsx::Workbook::open(path);
  workbook.sheet_at(0).set_value(row, column, s("=A1*2"));
  workbook.save(path);
}

class TrustTest : public testing_support::GenTempDirTest {
 protected:
  // Each call writes to the fixture's file(name), so loops that reuse one name rewrite that file
  // for every case.
  fs::path write(const std::string& name, const std::vector<SheetData>& sheets) {
    const fs::path path = file(name);
    write_workbook(path, sheets);
    return path;
  }
};

TEST_F(TrustTest, EveryMergeLineIsReadOrNamed) {
  struct Case {
    const char* name;
    SheetRow row;  // row 5; row 6 always holds a clean line of SKU "OK"
    CellValue qty;  // the SKU "X"'s quantity, Empty when the row is skipped
    const char* warning;  // part of the warning on row 5, "" for none
    int uncached = 0;     // a column of row 5 that then holds a formula without a stored result
  };
  // In these cases a quantity with a unit or in full-width digits is read as its number with a
  // warning that names the value taken; zero is kept but warned about; a blank or word quantity,
  // or a missing barcode, line number or SKU, drops the row. The last formula case shows a row
  // whose only content is an uncached formula in B is not treated as an item at all, so it raises
  // no warning.
  const Case cases[] = {
      {"clean", merge_row(s("1"), s("690"), i(200), s("X")), i(200), ""},
      {"unit suffix", merge_row(s("1"), s("690"), s("200件"), s("X")), i(200), "已按 200 读入"},
      {"PCS suffix", merge_row(s("1"), s("690"), s("96 PCS"), s("X")), i(96), "已按 96 读入"},
      {"full-width", merge_row(s("1"), s("690"), s("２００"), s("X")), i(200), "已按 200 读入"},
      {"zero quantity", merge_row(s("1"), s("690"), i(0), s("X")), i(0), "数量为 0"},
      {"blank quantity", merge_row(s("1"), s("690"), Empty{}, s("X")), Empty{}, "Q 列数量为空（SKU X），该行"},
      {"quantity formula without a value", merge_row(s("1"), s("690"), Empty{}, s("X")), Empty{},
       "第 5 行的数量（单元格 Q5）是没有计算结果的公式（SKU X），该行未计入报关明细；请在 Excel 中打开并保存后再上传", 17},
      {"barcode formula without a value", merge_row(s("1"), Empty{}, i(3), s("X")), Empty{},
       "第 5 行的条码（单元格 C5）是没有计算结果的公式（SKU X）", 3},
      {"line formula without a value", merge_row(Empty{}, s("690"), i(3), s("X")), Empty{},
       "第 5 行的序号（单元格 B5）是没有计算结果的公式（SKU X）", 2},
      {"line formula alone: no item", merge_row(Empty{}, Empty{}, Empty{}, Empty{}), Empty{}, "", 2},
      {"word quantity", merge_row(s("1"), s("690"), s("若干"), s("X")), Empty{}, "不是数字"},
      {"no barcode", merge_row(s("1"), Empty{}, i(3), s("X")), Empty{}, "C 列没有条码"},
      {"no line number", merge_row(Empty{}, s("690"), i(3), s("X")), Empty{}, "没有序号"},
      {"no SKU", merge_row(s("1"), s("690"), i(3), Empty{}), Empty{}, "AB 列没有 SKU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Row 6 is a clean line, so every case also checks that a faulty row 5 does not stop the
    // reader from going on.
    const fs::path path =
        write("merge.xlsx", {merge_sheet({c.row, merge_row(s("2"), s("691"), i(1), s("OK"))})});
    // The case rows leave the chosen column Empty, so after this step the uncached formula is the
    // only content of that cell.
    if (c.uncached) without_result(path, 5, c.uncached);
    const MergeRead read = load_merge_items(path);
    const std::vector<Warning>& warnings = read.found.warnings.list();
    const std::string at_row = messages_at(warnings, 5);
    // For "" the whole file must be silent, which also proves the clean row 6 raises nothing.
    if (*c.warning == '\0') {
      EXPECT_EQ(all_messages(warnings), "");
    } else {
      EXPECT_NE(at_row.find(c.warning), std::string::npos) << at_row;
      // Every row warning must also name the source by its numbered title and the sheet, so a user
      // can find the row; front() is the row-5 warning, the only faulty row.
      EXPECT_NE(at_row.find("「1.合并汇总单」工作表「合并」"), std::string::npos) << at_row;
      EXPECT_EQ(warnings.front().source, "merge");
    }
    // A skipped row must be absent from items, not present with an empty quantity, so the lookup
    // is by SKU rather than by position.
    const auto x = std::find_if(read.items.begin(), read.items.end(),
                                [](const MergeItem& item) { return item.sku == "X"; });
    if (is_empty(c.qty)) {
      EXPECT_EQ(x, read.items.end());
    } else {
      ASSERT_NE(x, read.items.end());
      EXPECT_EQ(x->qty, c.qty);
    }
  }
}

TEST_F(TrustTest, TotalRowIsComparedWithTheLines) {
  struct Case {
    CellValue total;
    bool warned;
  };
  // Rows 5 and 6 hold quantities 2 and 3, so the lines sum to 5 and the total row lands on row 7:
  // a total of 5 stays silent, a total of 7 must be warned about with both sums. In both cases the
  // total row itself is never counted as an item.
  for (const Case& c : {Case{i(5), false}, Case{i(7), true}}) {
    SheetRow total;
    put(total, 1, s("合计"));
    put(total, 17, c.total);
    const fs::path path = write("merge.xlsx", {merge_sheet({merge_row(s("1"), s("690"), i(2), s("A")),
                                                            merge_row(s("2"), s("691"), i(3), s("B")), total})});
    const MergeRead read = load_merge_items(path);
    const std::string at_total = messages_at(read.found.warnings.list(), 7);
    EXPECT_EQ(at_total.find("合计数量为 7，读入的明细数量合计为 5") != std::string::npos, c.warned) << at_total;
    EXPECT_EQ(read.items.size(), 2u);
  }
}

TEST_F(TrustTest, RowsAboveTheDataAreNeverItemsButAreNamed) {
  // The header in row 1 and items from row 2: rows 2 to 4 are warned about, row 5 is read.
  SheetData sheet;
  sheet.name = "合并";
  // Rows are header, line SKU A, line SKU B, a blank row and line SKU C, so only the line on row 5
  // sits where the data is taken to start.
  sheet.rows = {merge_header(), merge_row(s("1"), s("690"), i(4), s("A")),
                merge_row(s("2"), s("691"), i(6), s("B")), {}, merge_row(s("3"), s("692"), i(1), s("C"))};
  const MergeRead read = load_merge_items(write("merge.xlsx", {sheet}));
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(read.items[0].sku, "C");
  // The row-2 warning says the row looks like an item line, and the row-3 warning quotes that
  // row's barcode and quantity so the user can recognise it; the blank row 4 gets nothing.
  EXPECT_NE(messages_at(read.found.warnings.list(), 2).find("之上，像是一行明细"), std::string::npos);
  EXPECT_NE(messages_at(read.found.warnings.list(), 3).find("条码 691，数量 6"), std::string::npos);
  EXPECT_EQ(messages_at(read.found.warnings.list(), 4), "");
}

TEST_F(TrustTest, ColumnsHeadedByAnotherFieldAreRefusedBeforeAnyWork) {
  const SheetRow data = merge_row(s("1"), s("690"), i(12), s("A"));
  struct Case {
    const char* qty_header;
    const char* error;  // "" when the file is read
  };
  // A heading that is the field name plus a unit is accepted, but a heading naming another field
  // is refused even when, as with 每箱数量, it contains 数量 inside it; so matching is not a plain
  // substring test.
  for (const Case& c : {Case{"数量", ""}, Case{"数量（件）", ""}, Case{"每箱数量", "Q 列表头为「每箱数量」，应为「数量」"},
                        Case{"单价", "Q 列表头为「单价」，应为「数量」"}}) {
    SCOPED_TRACE(c.qty_header);
    const fs::path path = write("merge.xlsx", {merge_sheet({data}, merge_header(c.qty_header))});
    if (*c.error == '\0') {
      EXPECT_EQ(load_merge_items(path).items.size(), 1u);
      continue;
    }
    // ADD_FAILURE makes a missing exception fail the case, while the catch lets the message be
    // checked; the refusal must locate the header on row 4 of the named sheet.
    try {
      load_merge_items(path);
      ADD_FAILURE() << "expected a refusal";
    } catch (const ValueError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("「1.合并汇总单」工作表「合并」第 4 行的 " + std::string(c.error)), std::string::npos)
          << message;
    }
  }

  // The purchase detail with its price column holding quantities, and the record master with
  // a column inserted before the HS code.
  SheetData purchase;
  purchase.name = "采购";
  purchase.rows = {{}, {}};
  put(purchase.rows[0], 6, s("SKU"));
  put(purchase.rows[0], 7, s("商品名称"));
  // With the price heading in O and 采购数量 in P, column P holds quantities where prices are
  // expected, so reading on would take quantities as prices.
  put(purchase.rows[0], 15, s("单价"));  // the columns shifted left by one
  put(purchase.rows[0], 16, s("采购数量"));
  put(purchase.rows[1], 6, s("A"));
  put(purchase.rows[1], 16, i(40));
  // The inner catch checks the message and rethrows, so EXPECT_THROW still confirms that a
  // ValueError, and not some other exception, left the loader.
  EXPECT_THROW(
      {
        try {
          load_purchase_lookup(write("purchase.xlsx", {purchase}));
        } catch (const ValueError& e) {
          EXPECT_NE(std::string(e.what()).find("P 列表头为「采购数量」，应为「单价」"), std::string::npos) << e.what();
          throw;
        }
      },
      ValueError);

  // A sheet named 备案汇总 is read in the fixed layout, where the HS code is expected in R (18); here
  // an extra column pushes it to S, so the load must be refused. Once R also carries the HS
  // heading the same sheet loads one entry.
  SheetData record = headed_sheet(
      "备案汇总", {{1, s("SKU")}, {2, s("备案货号")}, {10, s("商品名称")}, {18, s("已备案")}, {19, s("HS编码")}},
      {{1, s("A")}});
  EXPECT_THROW(load_record_lookup(write("record.xlsx", {record}), {"A"}), ValueError);
  put(record.rows[0], 18, s("HS编码"));
  EXPECT_EQ(load_record_lookup(write("record2.xlsx", {record}), {"A"}).data.size(), 1u);
}

TEST_F(TrustTest, NoHeaderRowReadsByPositionWithAWarning) {
  // The empty header argument leaves row 4 blank, so the reader falls back to the fixed column
  // positions and still reads the line, but names the missing header in a warning.
  const MergeRead read =
      load_merge_items(write("merge.xlsx", {merge_sheet({merge_row(s("1"), s("690"), i(2), s("A"))}, {})}));
  EXPECT_EQ(read.items.size(), 1u);
  EXPECT_NE(all_messages(read.found.warnings.list()).find("未找到表头行"), std::string::npos);
}

TEST_F(TrustTest, PaddedCodesKeepTheirDigits) {
  SheetData record;
  record.name = "备案汇总";
  record.rows = {{}, {}, {}};
  put(record.rows[0], 1, s("SKU"));
  put(record.rows[0], 2, s("备案货号"));
  put(record.rows[0], 10, s("商品名称"));
  put(record.rows[0], 18, s("HS编码"));
  put(record.rows[1], 1, s("PADDED"));
  put(record.rows[1], 18, i(101210010));
  put(record.rows[2], 1, s("SHORT"));
  put(record.rows[2], 18, s("12345"));
  // The ten-zero format on R makes the nine-digit number 101210010 read as "0101210010": the cell
  // format's padding is applied to numbers, while the text "12345" is taken as it stands and
  // warned about for not having ten digits, naming cell R3 and the SKU.
  record.column_formats[18] = "0000000000";
  const SourceRead<RecordLookup> read = load_record_lookup(write("record.xlsx", {record}), {"PADDED", "SHORT"});
  EXPECT_EQ(read.data.at("PADDED").hs_code, "0101210010");
  EXPECT_EQ(read.data.at("SHORT").hs_code, "12345");
  EXPECT_EQ(messages_at(read.found.warnings.list(), 2), "");
  EXPECT_NE(messages_at(read.found.warnings.list(), 3).find("R3 的 HS 编码「12345」（SKU SHORT）不是 10 位数字"),
            std::string::npos);

  // Column C's thirteen-zero format pads 62639305123 (11 digits) to "0062639305123" and 4901234 to
  // "0000004901234"; AB's format puts a literal 0 before the number, so SKU 200118 reads as
  // "0200118", while row 6's text SKU "B" is left alone.
  SheetData merge = merge_sheet({merge_row(s("1"), i(62639305123), i(1), i(200118)),
                                 merge_row(s("2"), i(4901234), i(1), s("B"))});
  merge.column_formats[3] = "0000000000000";
  merge.column_formats[28] = "\"0\"#";
  const MergeRead items = load_merge_items(write("merge.xlsx", {merge}));
  ASSERT_EQ(items.items.size(), 2u);
  EXPECT_EQ(items.items[0].upc, "0062639305123");
  EXPECT_EQ(items.items[0].sku, "0200118");
  EXPECT_EQ(items.items[1].upc, "0000004901234");
}

TEST(TrustPrices, PricesAreNumbersOrMissing) {
  struct Case {
    CellValue cell;
    CellValue price;  // Empty: missing
    bool repaired;
    bool problem;
  };
  // A thousands separator in "1,234.50" is read without counting as a repair, but stripped
  // currency marks, unit suffixes and full-width digits set repaired; "RMB12" stays the integer
  // 12. A decimal comma as in "6,90", a dash or a word is a problem with no price rather than a
  // guess, and an Empty or "" cell is simply missing with no problem.
  const Case cases[] = {
      {i(5), i(5), false, false},
      {6.9, 6.9, false, false},
      {s("1,234.50"), 1234.5, false, false},
      {s("¥6.90"), 6.9, true, false},
      {s("￥ 6.90"), 6.9, true, false},
      {s("USD 3.2"), 3.2, true, false},
      {s("US$3.2"), 3.2, true, false},
      {s("6.90元"), 6.9, true, false},
      {s("RMB12"), i(12), true, false},
      {s("６.９０"), 6.9, true, false},
      {s("6,90"), Empty{}, false, true},
      {s("-"), Empty{}, false, true},
      {s("面议"), Empty{}, false, true},
      {Empty{}, Empty{}, false, false},
      {s(""), Empty{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(as_text(c.cell));
    const PriceRead read = read_price(c.cell);
    EXPECT_EQ(read.price, c.price);
    EXPECT_EQ(read.repaired, c.repaired);
    EXPECT_EQ(!read.problem.empty(), c.problem);
  }
}

TEST_F(TrustTest, PurchasePricesConflictsBlanksAndCurrency) {
  SheetData purchase;
  purchase.name = "采购";
  // Builds a purchase row with order number in A, currency in B, SKU in F and price in P; the
  // header row is built with the same lambda, and G gets the name heading.
  const auto row = [](CellValue sku, CellValue price, const char* order, const char* currency) {
    SheetRow r;
    put(r, 1, s(order));
    put(r, 2, s(currency));
    put(r, 6, std::move(sku));
    put(r, 16, std::move(price));
    return r;
  };
  SheetRow header = row(s("SKU"), s("单价"), "采购单号", "币制");
  put(header, 7, s("商品名称"));
  // The data run from row 2 to row 8, one row per element after the header, which the row numbers
  // in the checks below follow.
  purchase.rows = {header,
                   row(s("A"), i(5), "PO-1", "USD"),
                   row(s("A"), i(6), "PO-2", "USD"),   // conflict: both named, 6 kept
                   row(s("B"), i(4), "PO-1", "USD"),
                   row(s("B"), Empty{}, "PO-3", "USD"),  // a blank hides nothing
                   row(s("C"), s("¥7"), "PO-1", "USD"),
                   row(s("D"), s("-"), "PO-1", "USD"),
                   row(s("E"), i(0), "PO-1", "USD")};
  const SourceRead<PurchaseLookup> read = load_purchase_lookup(write("purchase.xlsx", {purchase}));
  const std::vector<Warning>& warnings = read.found.warnings.list();
  // For a SKU priced twice the later row wins, and the warning on row 3 quotes both rows with
  // their orders and the value kept.
  EXPECT_EQ(read.data.at("A").price, CellValue(i(6)));
  EXPECT_NE(messages_at(warnings, 3).find("第 2 行（订单 PO-1）为 5，第 3 行（订单 PO-2）为 6，已取后者 6"),
            std::string::npos)
      << all_messages(warnings);
  // A blank price on row 5 neither replaces the 4 from row 3 nor raises a warning.
  EXPECT_EQ(read.data.at("B").price, CellValue(i(4)));
  EXPECT_EQ(messages_at(warnings, 5), "");
  // The text "¥7" is repaired to the integer 7, not kept as text or turned into a fraction.
  EXPECT_EQ(read.data.at("C").price, CellValue(i(7)));
  EXPECT_TRUE(is_empty(read.data.at("D").price));
  EXPECT_NE(messages_at(warnings, 7).find("P7 的单价「-」为「-」（SKU D），按缺少单价处理"), std::string::npos);
  EXPECT_NE(messages_at(warnings, 8).find("单价为 0"), std::string::npos);
  // All rows so far share one currency, so no message may mention the currency column.
  EXPECT_EQ(all_messages(warnings).find("币制"), std::string::npos);  // all in dollars

  // Row 9 adds a second currency; the warning lands on that row and, being raised last, is back()
  // and carries column B.
  purchase.rows.push_back(row(s("F"), i(1), "PO-1", "CNY"));
  const SourceRead<PurchaseLookup> yuan = load_purchase_lookup(write("purchase2.xlsx", {purchase}));
  const std::string at_cny = messages_at(yuan.found.warnings.list(), 9);
  EXPECT_NE(at_cny.find("币制列（B 列）有「CNY」，且各行币制不一致"), std::string::npos) << at_cny;
  EXPECT_EQ(yuan.found.warnings.list().back().column, "B");

  // A price that is a formula without a stored result is missing, with its own reason.
  purchase.rows.push_back(row(s("G"), i(1), "PO-1", "USD"));
  const fs::path uncached = write("purchase3.xlsx", {purchase});
  without_result(uncached, 10, 16);
  const SourceRead<PurchaseLookup> resave = load_purchase_lookup(uncached);
  EXPECT_TRUE(is_empty(resave.data.at("G").price));
  EXPECT_NE(messages_at(resave.found.warnings.list(), 10)
                .find("P10 的单价是没有计算结果的公式（SKU G），按缺少单价处理；请在 Excel 中打开并保存后再上传"),
            std::string::npos)
      << all_messages(resave.found.warnings.list());
}

TEST_F(TrustTest, RecordMasterNamesGramsAndFixedLayoutGaps) {
  struct Case {
    const char* hs_header;
    const char* weight_header;
    const char* net_weight;  // as read, kilograms
  };
  // The sheet named 备案 is found by its headings rather than by the fixed layout. The HS heading is
  // matched in English, by another name and in full-width letters; a weight heading that names
  // grams divides by 1000, so 160 becomes "0.16" kilograms, while a plain or kilogram heading
  // keeps "160".
  for (const Case& c : {Case{"HS编码", "净重", "160"}, Case{"HS Code", "净重(g)", "0.16"},
                        Case{"海关编码", "净重（克）", "0.16"}, Case{"ＨＳ编码", "净重kg", "160"}}) {
    SCOPED_TRACE(c.hs_header);
    const SheetData sheet = generic_record_sheet("备案", {"SKU", "商品名称", c.hs_header, c.weight_header},
                                                 {{s("A"), s("茶"), s("0902109000"), i(160)}});
    const SourceRead<RecordLookup> read = load_record_lookup(write("record.xlsx", {sheet}), {"A"});
    ASSERT_EQ(read.data.count("A"), 1u);
    EXPECT_EQ(read.data.at("A").hs_code, "0902109000");
    EXPECT_EQ(read.data.at("A").net_weight, c.net_weight);
  }

  // The fixed layout takes weights, brand and English name from headed columns of its sheet.
  const SheetData record = headed_sheet(
      "备案汇总",
      {{1, s("SKU")}, {2, s("备案货号")}, {18, s("HS编码")}, {22, s("毛重")}, {23, s("品牌")}, {24, s("商品英文名称")}},
      {{1, s("A")}, {18, s("0902109000")}, {22, 0.25}, {23, s("好茶")}, {24, s("Tea")}});
  const RecordEntry entry = load_record_lookup(write("fixed.xlsx", {record}), {"A"}).data.at("A");
  EXPECT_EQ(entry.gross_weight, "0.25");
  EXPECT_EQ(entry.brand, "好茶");
  EXPECT_EQ(entry.english_name, "Tea");
  EXPECT_EQ(entry.net_weight, "");
}

TEST_F(TrustTest, AHiddenColumnLosesToAVisibleOneOfTheSameField) {
  struct Case {
    const char* name;
    std::vector<int> hidden;
    const char* hs_code;
    const char* warning;  // "" for none
  };
  // C and D both map to the HS code field. With nothing hidden the leftmost, C, wins silently;
  // hiding either makes the visible one win with a warning; when D is renamed so that C is the
  // only HS column, C is read though hidden and nothing is warned, and the hidden E is read for
  // the net weight in every case.
  const Case cases[] = {
      {"nothing hidden: the leftmost", {}, "0000000001", ""},
      {"old column hidden", {3}, "0902109000", "C 列「HS编码（旧）」已隐藏，与 D 列「HS编码」对应同一项，已读取未隐藏的 D 列"},
      {"current column hidden", {4}, "0000000001", "D 列「HS编码」已隐藏，与 C 列「HS编码（旧）」对应同一项"},
      {"the only column hidden", {3, 4, 5}, "0000000001", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetData sheet = generic_record_sheet("备案", {"SKU", "商品名称", "HS编码（旧）", "HS编码", "净重"},
                                           {{s("A"), s("茶"), s("0000000001"), s("0902109000"), s("0.1")}});
    sheet.hidden_columns = c.hidden;
    // rows[0] is the header row and index 3 is column D, which this renames so that no second HS
    // column remains.
    if (c.hidden.size() == 3) sheet.rows[0][3] = s("备注");  // no second HS column
    const SourceRead<RecordLookup> read = load_record_lookup(write("record.xlsx", {sheet}), {"A"});
    ASSERT_EQ(read.data.count("A"), 1u);
    EXPECT_EQ(read.data.at("A").hs_code, c.hs_code);
    EXPECT_EQ(read.data.at("A").net_weight, "0.1");  // a hidden column with no rival is read
    const std::string messages = all_messages(read.found.warnings.list());
    if (*c.warning == '\0') {
      EXPECT_EQ(messages, "");
    } else {
      // The warning is tied to the header row 1 of the record source, named by its numbered title
      // and sheet.
      EXPECT_NE(messages.find("「2.备案总表」工作表「备案」第 1 行的 " + std::string(c.warning)), std::string::npos)
          << messages;
      EXPECT_EQ(read.found.warnings.list().front().row, 1);
    }
  }
}

TEST_F(TrustTest, HelpfulMessagesForFilesAndEmptySheets) {
  // All three files hold CSV text, so even the .xlsx name is refused: the check goes by content,
  // not only by extension, and the error carries the given path.
  for (const char* name : {"merge.xls", "merge.csv", "merge.xlsx"}) {
    const fs::path path = file(name);
    std::ofstream(path) << "SKU,数量\nA,1\n";
    try {
      load_merge_items(path);
      ADD_FAILURE() << name;
    } catch (const NotXlsxError& e) {
      EXPECT_EQ(std::string(e.what()), "「" + std::string(name) + "」不是 .xlsx 文件，请用 Excel 另存为 .xlsx 后再上传");
      EXPECT_EQ(e.path(), path);
    }
  }
  // A blank quantity leaves no items, so nothing_read_message explains which rows were scanned;
  // rfind with position 0 checks that the message starts with that summary.
  const fs::path merge = write("merge.xlsx", {merge_sheet({merge_row(s("1"), s("690"), Empty{}, s("A"))})});
  const MergeRead blank = load_merge_items(merge);
  EXPECT_TRUE(blank.items.empty());
  EXPECT_EQ(blank.nothing_read_message.rfind("合并单未读到有效明细行：已读取「1.合并汇总单」工作表「合并」第 5 至 5 行", 0), 0u)
      << blank.nothing_read_message;
  // Without any formula the resave hint is absent; once Q5 holds an uncached formula the same
  // file's message must add it as a possible cause.
  EXPECT_EQ(blank.nothing_read_message.find("请在 Excel 中打开并保存后再上传"), std::string::npos);
  without_result(merge, 5, 17);
  const std::string uncached = load_merge_items(merge).nothing_read_message;
  EXPECT_NE(uncached.find("可能原因：所需单元格是没有计算结果的公式，请在 Excel 中打开并保存后再上传"), std::string::npos)
      << uncached;
}

TEST(TrustHeaders, OneRecognitionForLayoutsAndKinds) {
  // Normalising folds full-width letters to lowercase ASCII and drops spaces, line breaks and
  // full-width brackets, so both spellings of a heading compare equal after it.
  EXPECT_EQ(normalize_header(s("ＨＳ 编码\n（十位）")), "hs编码十位");
  EXPECT_TRUE(header_has_name(normalize_header(s("HS Code")), {"hscode"}));
  // A HeaderRow pairs a sheet row with its texts indexed from column A at 0, so index 16 is column
  // Q; the quantity heading there is what makes the merge kind recognised.
  const std::vector<HeaderRow> merge_rows = {{1, {"合并汇总单"}}, {4, {"", "序号", "条码", "", "", "品名"}}};
  std::vector<HeaderRow> merge_with_qty = merge_rows;
  merge_with_qty[1].texts.resize(17);
  merge_with_qty[1].texts[16] = "数量";
  ASSERT_NE(detect_source_kind({{"合并", merge_with_qty}}), nullptr);
  EXPECT_EQ(detect_source_kind({{"合并", merge_with_qty}})->key, "merge");
  // Headings that match no kind give nullptr rather than a guess.
  EXPECT_EQ(detect_source_kind({{"x", {{1, {"x", "y"}}}}}), nullptr);
}

// The check at upload: every workbook the readers take is accepted in its own slot (the
// examples, generated sources, and the trust cases above: a header in row 1, shifted
// columns, a record master by its summary sheet or by a headed sheet of any name); one of
// another kind, one without any header of the kind, and an empty one are refused with a
// message that names the file and what is missing.
TEST_F(TrustTest, UploadsAreCheckedAgainstTheirSlot) {
  // Returns the file's bytes unchanged; workbook_heads reads the headings from these bytes, so the
  // check does not depend on the path.
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const fs::path examples = tool_root() / "examples";
  // Writes three freshly generated sources from three sample items and returns their paths.
  const SourcePaths generated = write_sources(file("generated"), sample_items(3));

  SheetData merge_row1;  // the header in row 1, items from row 2
  merge_row1.name = "合并";
  merge_row1.rows = {merge_header(), merge_row(s("1"), s("690"), i(4), s("A"))};
  SheetData purchase_row1;
  purchase_row1.name = "采购";
  purchase_row1.rows = {{}, {}};
  put(purchase_row1.rows[0], 1, s("采购单号"));
  put(purchase_row1.rows[0], 2, s("币制"));
  put(purchase_row1.rows[0], 6, s("SKU"));
  put(purchase_row1.rows[0], 7, s("商品名称"));
  put(purchase_row1.rows[0], 16, s("单价"));
  put(purchase_row1.rows[1], 6, s("A"));
  // The loader refuses this shift, yet the slot check must still accept it as a purchase file,
  // since the check judges only which kind a workbook is.
  SheetData purchase_shifted = purchase_row1;  // the price column one to the left
  put(purchase_shifted.rows[0], 15, s("单价"));
  put(purchase_shifted.rows[0], 16, s("采购数量"));
  const SheetData record_fixed = headed_sheet(
      "备案汇总", {{1, s("SKU")}, {2, s("备案货号")}, {10, s("商品名称")}, {18, s("已备案")}, {19, s("HS编码")}},
      {{1, s("A")}});
  SheetData other;
  other.name = "发票";
  other.rows = {{s("客户"), s("日期"), s("备注")}, {s("某公司"), s("2026-12-01"), s("")}};
  SheetData empty;
  empty.name = "Sheet1";
  const auto workbook = [&](const char* name, std::vector<SheetData> sheets) { return write(name, sheets); };

  struct Case {
    const char* what;
    fs::path file;
    const char* slot;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"example merge", examples / "merge.xlsx", "merge", ""},
      {"example record", examples / "record.xlsx", "record", ""},
      {"example purchase", examples / "purchase.xlsx", "purchase", ""},
      {"generated merge", generated.merge, "merge", ""},
      {"generated record", generated.record, "record", ""},
      {"generated purchase", generated.purchase, "purchase", ""},
      {"merge header in row 1", workbook("m1.xlsx", {merge_row1}), "merge", ""},
      {"purchase header in row 1", workbook("p1.xlsx", {purchase_row1}), "purchase", ""},
      {"purchase columns shifted", workbook("p2.xlsx", {purchase_shifted}), "purchase", ""},
      {"record summary, HS column shifted", workbook("r1.xlsx", {record_fixed}), "record", ""},
      {"record by scan", workbook("r2.xlsx", {other, generic_record_sheet("备案", {"SKU", "商品名称", "HS Code", "净重(g)"},
                                                                          {{s("A"), s("茶"), s("0902109000"), i(160)}})}),
       "record", ""},
      {"purchase as merge", examples / "purchase.xlsx", "merge",
       "「purchase.xlsx」不像合并汇总单：没有找到 数量、SKU 等列；这个文件像是采购订单明细"},
      {"record as merge", examples / "record.xlsx", "merge", "；这个文件像是备案总表"},
      {"merge as purchase", examples / "merge.xlsx", "purchase",
       "「merge.xlsx」不像采购订单明细：没有找到 SKU、单价 等列；这个文件像是合并汇总单"},
      {"merge as record", examples / "merge.xlsx", "record", "不像备案总表：没有找到 SKU、HS编码 等列；这个文件像是合并汇总单"},
      {"purchase as record", generated.purchase, "record", "；这个文件像是采购订单明细"},
      // Without another kind's headers a workbook is left to the reader, which warns.
      {"an invoice as merge", workbook("invoice.xlsx", {other}), "merge", ""},
      {"an empty workbook", workbook("empty.xlsx", {empty}), "purchase", ""},
      {"merge without any header", workbook("bare.xlsx", {merge_sheet({merge_row(s("1"), s("690"), i(2), s("A"))}, {})}),
       "merge", ""},
  };
  // A refusal is expected only for a workbook carrying another kind's headings; the message names
  // the file, the missing columns and the kind it looks like.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = path_to_utf8(c.file.filename());
    const std::optional<std::string> refusal = source_kind_refusal(c.slot, name, workbook_heads(read(c.file), name));
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    }
  }
}

TEST(TrustXlsx, SharedStringIndexWithSpaces) {
  // Whitespace around the index is tolerated, but two numbers separated by a space throw
  // std::invalid_argument instead of reading the first.
  EXPECT_EQ(xlsx::detail::shared_string_index("2 "), 2u);
  EXPECT_EQ(xlsx::detail::shared_string_index(" 12\n"), 12u);
  EXPECT_THROW(xlsx::detail::shared_string_index("2 3"), std::invalid_argument);
}

}  // namespace
