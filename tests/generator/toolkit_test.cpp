// Worksheet toolkit on tiny workbooks written in code.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <random>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "generator/toolkit.h"
#include "tests/support/scratch_dir.h"
#include "tools/fixtures/sheet_writer.h"
#include "xlsx/package.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;

namespace {

class ToolkitTest : public tarnwick::test::ScratchDirTest {};

// A data area in rows 5 to 7 of columns B to D with a total row at 8:
//  - row 6 height 18, row 7 (last data row) height 30 with its own bordered, filled style on
//    B..D and a different style on E (outside the span);
//  - A8 "TOTAL", B8 =SUM(B5:B7), B10 =B8 below the total row.
fs::path write_area_fixture(const fs::path& path) {
  // libxlsxwriter rows and columns are 0-based, so row indexes 4..6 and column indexes 1..3 are
  // sheet rows 5..7 and columns B..D; each number is row index * 10 + column index, so B7 holds
  // 61.
  lxw_workbook* wb = workbook_new(path.string().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  lxw_format* last_row = workbook_add_format(wb);
  format_set_border(last_row, LXW_BORDER_THICK);
  format_set_bg_color(last_row, 0xDDEBF7);
  format_set_num_format(last_row, "0.00");
  lxw_format* outside = workbook_add_format(wb);
  format_set_italic(outside);
  // Indexes 5 and 6 are sheet rows 6 and 7; row 7 is the last data row, whose height and style the
  // inserted rows are expected to copy.
  worksheet_set_row(ws, 5, 18, nullptr);
  worksheet_set_row(ws, 6, 30, nullptr);
  for (int r = 4; r <= 6; ++r) {
    for (int c = 1; c <= 3; ++c) {
      // Only the last data row gets last_row, which gives it a style index distinct from rows 5
      // and 6.
      worksheet_write_number(ws, r, c, r * 10 + c, r == 6 ? last_row : nullptr);
    }
  }
  // E7 gets a separate italic style so the test can check that formatting outside columns B..D is
  // not copied.
  worksheet_write_string(ws, 6, 4, "side", outside);
  worksheet_write_string(ws, 7, 0, "TOTAL", nullptr);
  worksheet_write_formula(ws, 7, 1, "=SUM(B5:B7)", nullptr);
  worksheet_write_formula(ws, 9, 1, "=B8", nullptr);
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return path;
}

// The first row vector becomes sheet row 1 and each following one the next row.
fixtures::SheetData sheet_data(std::string name, std::vector<fixtures::SheetRow> rows) {
  fixtures::SheetData data;
  data.name = std::move(name);
  data.rows = std::move(rows);
  return data;
}

// price_missing follows is_empty(price), so a price of 0.0 still counts as present; the other
// fields carry fixed values, including a UPC with leading zeros.
PreparedItem make_item(const std::string& sku, CellValue price) {
  PreparedItem item;
  item.sku = sku;
  item.upc = "0049000";
  item.qty = std::int64_t{5};
  item.order_no = "P1";
  item.hs_code = "0101";
  item.price = price;
  item.price_missing = is_empty(price);
  return item;
}

// Scans the whole used range and returns the A1 references of cells filled with
// MISSING_PRICE_FILL; a cell with no fill gives an empty optional and is skipped.
std::set<std::string> fill_marked(xlsx::Worksheet& sheet) {
  std::set<std::string> cells;
  for (int r = 1; r <= sheet.max_row(); ++r) {
    for (int c = 1; c <= sheet.max_column(); ++c) {
      const auto argb = sheet.fill_argb(r, c);
      if (argb && *argb == MISSING_PRICE_FILL) cells.insert(xlsx::cell_ref(r, c));
    }
  }
  return cells;
}

TEST_F(ToolkitTest, EnsureCapacityInsertsOnlyBeyondTheDataArea) {
  struct Case {
    int items;
    int expected_total_row;
  };
  // The area holds three data rows (5 to 7), so up to three items fit and the total stays at 8;
  // beyond that, items - 3 rows are inserted before it, e.g. 6 items need rows 5..10 and push
  // TOTAL to 11.
  const Case cases[] = {{0, 8}, {2, 8}, {3, 8}, {4, 9}, {6, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE("items=" + std::to_string(c.items));
    // The fixture is written again for every case, so each case starts from the unchanged area.
    const fs::path path = write_area_fixture(file("area.xlsx"));
    auto wb = xlsx::Workbook::open(path);
    xlsx::Worksheet& ws = wb.sheet("Data");
    // B7 holds the bordered style; a nonzero index shows it differs from the default, so comparing
    // inserted rows against it means something.
    const std::uint32_t last_row_style = ws.style_index(7, 2);
    ASSERT_NE(last_row_style, 0u);

    // The arguments are the first data row 5, the current total row 8, the item count and the
    // column span B (2) to D (4).
    const int total_row = ensure_capacity(ws, 5, 8, c.items, 2, 4);
    EXPECT_EQ(total_row, c.expected_total_row);
    EXPECT_EQ(as_text(ws.value(total_row, 1)), "TOTAL");
    // Rows that were there keep their values; inserted rows are empty and look like row 7.
    EXPECT_EQ(as_text(ws.value(7, 2)), "61");
    EXPECT_EQ(ws.row_height(6), std::optional<double>(18));
    // Only rows between the old total row and the new one are inserted; with no insertion this
    // loop does not run.
    for (int row = 8; row < total_row; ++row) {
      EXPECT_EQ(ws.row_height(row), std::optional<double>(30)) << row;
      for (int column = 2; column <= 4; ++column) {
        EXPECT_TRUE(is_empty(ws.value(row, column)));
        EXPECT_EQ(ws.style_index(row, column), last_row_style) << row << "," << column;
        EXPECT_EQ(ws.number_format(row, column), "0.00");
      }
      EXPECT_FALSE(ws.has_own_style(row, 5)) << "column E lies outside the span";
      EXPECT_TRUE(is_empty(ws.value(row, 5)));
    }
  }
}

TEST_F(ToolkitTest, CopyRowFormatResetsStyledTargetAndSkipsCoveredCells) {
  const fs::path path = file("copy.xlsx");
  {
    lxw_workbook* wb = workbook_new(path.string().c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    format_set_bg_color(bold, 0xFFFF00);
    worksheet_write_string(ws, 0, 1, "plain source", nullptr);
    worksheet_set_row(ws, 0, 24, nullptr);
    worksheet_write_string(ws, 2, 1, "styled target", bold);
    // C3 is a merge anchor and D3 is covered by it; both carry the bold yellow format.
    worksheet_merge_range(ws, 2, 2, 2, 3, "merged", bold);  // C3:D3
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");
  // Captured before the copy so the check below shows that D3 was left as it was.
  const std::uint32_t covered_style = ws.style_index(3, 4);

  // Copies row 1's height and cell formats onto row 3 for columns B to D, replacing B3's bold fill
  // with row 1's plain look while leaving the values in place.
  copy_row_format(ws, 1, 3, 2, 4);

  EXPECT_EQ(ws.row_height(3), std::optional<double>(24));
  EXPECT_EQ(ws.value(3, 2), CellValue{std::string("styled target")}) << "values never copied";
  for (int column : {2, 3}) {
    EXPECT_EQ(ws.font_id(3, column), ws.font_id(1, column)) << column;
    EXPECT_EQ(ws.fill_id(3, column), ws.fill_id(1, column)) << column;
    EXPECT_EQ(ws.border_id(3, column), ws.border_id(1, column)) << column;
  }
  EXPECT_EQ(ws.style_index(3, 4), covered_style) << "covered D3 is skipped";
}

TEST_F(ToolkitTest, UnmergeIntersectingTakesWholeRangesThatTouchTheRectangle) {
  // The rectangle is rows 5 to 8, columns B to D.
  struct Case {
    const char* range;
    bool kept;
  };
  // Any merged range that shares a cell with the rectangle is removed whole, even when it reaches
  // outside; ranges that only border the rectangle stay.
  const Case cases[] = {
      {"C5:D6", false},  // inside
      {"D7:G7", false},  // reaches past the last column
      {"C8:C10", false},  // reaches below the last row
      {"A7:B7", false},  // reaches past the first column
      {"A9:D9", true},   // total row below
      {"A1:D4", true},   // header above
      {"A5:A6", true},   // left of the span
      {"E5:F6", true},   // right of the span
  };
  const fs::path path = file("merges.xlsx");
  {
    lxw_workbook* wb = workbook_new(path.string().c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    for (const Case& c : cases) {
      const xlsx::CellRange r = xlsx::parse_range(c.range);
      // parse_range yields 1-based bounds, hence the -1 for libxlsxwriter; each merge's anchor
      // text is the range itself, so the test can find it later.
      ASSERT_EQ(worksheet_merge_range(ws, r.first_row - 1, r.first_column - 1, r.last_row - 1,
                                      r.last_column - 1, c.range, nullptr),
                LXW_NO_ERROR)
          << c.range;
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");
  unmerge_intersecting(ws, 5, 8, 2, 4);
  std::set<std::string> remaining;
  for (const auto& r : ws.merged_ranges()) remaining.insert(xlsx::range_ref(r));
  for (const Case& c : cases) {
    EXPECT_EQ(remaining.count(c.range) == 1, c.kept) << c.range;
    // The anchor keeps its value either way.
    const xlsx::CellRange r = xlsx::parse_range(c.range);
    // Unmerging keeps the anchor value, so every range's text is still in its top-left cell.
    EXPECT_EQ(as_text(ws.value(r.first_row, r.first_column)), c.range);
  }
  // D6 was covered by the removed C5:D6, while B9 stays covered by the kept A9:D9.
  EXPECT_FALSE(ws.is_covered(6, 4));
  EXPECT_TRUE(ws.is_covered(9, 2));
}

TEST_F(ToolkitTest, ClearRowsKeepsStylesCoveredCellsAndSkippedColumns) {
  const fs::path path = file("clear.xlsx");
  {
    lxw_workbook* wb = workbook_new(path.string().c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    lxw_format* money = workbook_add_format(wb);
    format_set_num_format(money, "#,##0.00");
    // Rows 5 to 7, columns A to F, all share the money format, so a single style index is expected
    // in every cell.
    for (int r = 4; r <= 6; ++r) {
      for (int c = 0; c <= 5; ++c) worksheet_write_number(ws, r, c, r * 10 + c, money);
    }
    // libxlsxwriter index 7 is sheet row 8, so this merge lies inside the four rows cleared below.
    worksheet_merge_range(ws, 7, 1, 7, 2, "merged", nullptr);  // B8:C8 inside the rows
    worksheet_write_string(ws, 8, 0, "below", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");
  const std::uint32_t style = ws.style_index(5, 1);

  clear_rows(ws, 5, 0, 1, 5);  // a row count of 0 clears nothing
  EXPECT_EQ(ws.value(5, 1), CellValue{std::int64_t{40}});

  // The arguments are the first row, the row count, the first and last column, and the columns to
  // skip.
  clear_rows(ws, 5, 4, 1, 5, {4});  // rows 5-8, columns A-E except D
  for (int row = 5; row <= 7; ++row) {
    for (int column = 1; column <= 6; ++column) {
      // D is skipped and F lies past the last column E, so only those two keep their numbers;
      // every cell keeps its style either way.
      const bool kept = column == 4 || column == 6;
      EXPECT_EQ(is_empty(ws.value(row, column)), !kept) << row << "," << column;
      EXPECT_EQ(ws.style_index(row, column), style) << row << "," << column;
    }
  }
  EXPECT_TRUE(is_empty(ws.value(8, 2))) << "the anchor of a merge is an ordinary cell";
  // Clearing does not unmerge: C8 stays covered and the single merge B8:C8 survives.
  EXPECT_TRUE(ws.is_covered(8, 3));
  EXPECT_EQ(ws.merged_ranges().size(), 1u);
  // Row 9 lies below the four cleared rows and is untouched.
  EXPECT_EQ(ws.value(9, 1), CellValue{std::string("below")});
}

TEST_F(ToolkitTest, RowFieldsWriteTextFieldsAsTextAndMarkMissingPrices) {
  const fs::path path = file("fields.xlsx");
  // The sheet starts with one header row, so the writes go to rows 2 and 3.
  fixtures::write_workbook(path, {sheet_data("Data", {{std::string("head")}})});
  PreparedItem priced = make_item("00123", 2.5);
  priced.description = "";  // an empty field leaves the cell blank
  priced.spec = "500ml/瓶";
  PreparedItem unpriced = make_item("00456", Empty{});
  // Maps 1-based columns to item fields; column 10 asks for ItemNo, which make_item never sets.
  const FieldMapping mapping = {
      {1, Field::Index}, {2, Field::Sku},  {3, Field::Upc},         {4, Field::Qty},
      {5, Field::Price}, {6, Field::Spec}, {7, Field::Description}, {8, Field::HsCode},
      {9, Field::OrderNo}, {10, Field::ItemNo}};
  {
    auto wb = xlsx::Workbook::open(path);
    xlsx::Worksheet& ws = wb.sheet("Data");
    // The fourth argument is the running number written to the Index column: 1 for the first item,
    // 2 for the second.
    set_row_fields(ws, 2, priced, 1, mapping);
    set_row_fields(ws, 3, unpriced, 2, mapping);
    // Saving and reopening checks what lands in the file rather than only in memory.
    wb.save(path);
  }
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");
  struct Expect {
    int row, column;
    CellValue value;
    bool text_format;
  };
  // SKU, UPC, HS code, order number and item number are stored as text with the "@" format, so
  // leading zeros survive; index, quantity, price and spec are written without it.
  const Expect expects[] = {
      {2, 1, std::int64_t{1}, false},
      {2, 2, std::string("00123"), true},
      {2, 3, std::string("0049000"), true},
      {2, 4, std::int64_t{5}, false},
      {2, 5, 2.5, false},
      {2, 6, std::string("500ml/瓶"), false},
      {2, 7, Empty{}, false},
      {2, 8, std::string("0101"), true},
      {2, 9, std::string("P1"), true},
      {2, 10, std::string("00123"), true},  // item_no falls back to the SKU
      {3, 1, std::int64_t{2}, false},
      {3, 5, Empty{}, false},
  };
  for (const Expect& e : expects) {
    EXPECT_EQ(ws.value(e.row, e.column), e.value) << xlsx::cell_ref(e.row, e.column);
    EXPECT_EQ(ws.number_format(e.row, e.column) == "@", e.text_format)
        << xlsx::cell_ref(e.row, e.column);
  }
  // Only the unpriced item's price cell E3 is marked; the priced row and the other cells of row 3
  // carry no mark.
  EXPECT_EQ(fill_marked(ws), (std::set<std::string>{"E3"}));
}

TEST_F(ToolkitTest, SingleCellWritersAndMarks) {
  const fs::path path = file("cells.xlsx");
  {
    lxw_workbook* wb = workbook_new(path.string().c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    worksheet_merge_range(ws, 0, 0, 0, 1, "merged", nullptr);  // A1:B1
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");

  // Skipping covered cells is what set_if_writable adds: the plain set_value below throws for the
  // same covered B1.
  set_if_writable(CellAt(ws, 1, 2), CellValue{std::string("x")});  // covered: ignored
  EXPECT_TRUE(is_empty(ws.value(1, 2)));
  set_if_writable(CellAt(ws, 2, 2), CellValue{std::string("x")});
  EXPECT_EQ(ws.value(2, 2), CellValue{std::string("x")});
  EXPECT_THROW(ws.set_value(1, 2, CellValue{std::string("x")}), xlsx::CoveredCellError);

  // A blank text cell still gets the "@" format; a number passed to set_text is stored as text,
  // 12.0 as "12".
  set_text(CellAt(ws, 3, 1), Empty{});
  EXPECT_TRUE(is_empty(ws.value(3, 1)));
  EXPECT_EQ(ws.number_format(3, 1), "@");
  set_text(CellAt(ws, 3, 2), 12.0);
  EXPECT_EQ(ws.value(3, 2), CellValue{std::string("12")});

  set_price_cell(CellAt(ws, 4, 1), make_item("A", 0.0));  // a price of 0 is a price
  // An empty price leaves B4 blank and gives it the missing-price fill, as the marked set below
  // shows.
  set_price_cell(CellAt(ws, 4, 2), make_item("B", Empty{}));
  EXPECT_TRUE(is_number(ws.value(4, 1)) && number_of(ws.value(4, 1)) == 0.0);
  EXPECT_TRUE(is_empty(ws.value(4, 2)));

  // Column 27 is AA, so the sum over rows 3 to 9 of that column is written to AA5.
  set_sum(ws, 5, 27, 3, 9);
  EXPECT_EQ(ws.value(5, 27), CellValue{std::string("=SUM(AA3:AA9)")});

  const std::vector<PreparedItem> all_priced = {make_item("A", 1.0), make_item("B", 2.0)};
  const std::vector<PreparedItem> one_missing = {make_item("A", 1.0), make_item("B", Empty{}),
                                                 make_item("C", Empty{})};
  // With all prices present, A6 is left unmarked; with two missing, the total B6 is marked while
  // the covered B1 gets no fill.
  mark_missing_price_totals(all_priced, {CellAt(ws, 6, 1)});
  mark_missing_price_totals(one_missing, {CellAt(ws, 6, 2), CellAt(ws, 1, 2)});
  // mark_price_cells marks the given cell without looking at any item.
  mark_price_cells({CellAt(ws, 7, 1)});
  EXPECT_EQ(fill_marked(ws), (std::set<std::string>{"B4", "B6", "A7"}));
  // Missing SKUs come back in item order, without the priced A.
  EXPECT_EQ(missing_price_skus(one_missing), (std::vector<std::string>{"B", "C"}));
}

TEST_F(ToolkitTest, FindTotalRowSearchesColumnAFromTheGivenRow) {
  const fs::path path = file("total.xlsx");
  // Row by row: head is row 1, "Sub TOTAL x" row 3, "TOTAL:" row 6 and the lowercase "total" row
  // 9.
  fixtures::write_workbook(
      path, {sheet_data("Data", {{std::string("head")},
                       {},
                       {std::string("Sub TOTAL x")},
                       {std::int64_t{5}},
                       {},
                       {std::string("TOTAL:")},
                       {},
                       {},
                       {std::string("total")}})});
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");
  // TOTAL counts anywhere in the column A text, so "Sub TOTAL x" matches; a search starting at 4
  // passes it and finds "TOTAL:" at 6.
  EXPECT_EQ(find_total_row(ws, 1), 3);
  EXPECT_EQ(find_total_row(ws, 4), 6);
  try {
    // From row 7 only the lowercase "total" remains, which does not match, so the search throws a
    // ValueError that names the sheet.
    find_total_row(ws, 7);
    FAIL() << "expected an error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "TOTAL row not found in Data");
  }
}

std::vector<PreparedItem> items_with_orders(const std::vector<std::string>& orders) {
  std::vector<PreparedItem> items;
  for (const std::string& order : orders) {
    PreparedItem item;
    // SKUs are S0, S1 and so on by position; only the order number matters to the functions under
    // test.
    item.sku = "S" + std::to_string(items.size());
    item.order_no = order;
    items.push_back(item);
  }
  return items;
}

// n order numbers "订单" + digits, the first `long_ones` one digit longer than the rest.
std::vector<std::string> cjk_orders(int n, int long_ones) {
  std::vector<std::string> orders;
  for (int i = 0; i < n; ++i) {
    std::string digits = std::to_string(1000 + i);  // 4 digits
    // A leading 9 turns the 4 digits into 5, making the order number 7 characters instead of 6.
    if (i < long_ones) digits = "9" + digits;
    orders.push_back("订单" + digits);
  }
  return orders;
}

std::string join_amp(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < std::min(count, parts.size()); ++i) {
    // Joins the first count parts with "&", with no separator before the first or after the last.
    out += (i ? "&" : "") + parts[i];
  }
  return out;
}

TEST(OrderNumbers, OutputNameTable) {
  // 20 orders of 6 or 7 characters: "BIP" + 12*6 + 8*7 + 19 separators = 150 characters;
  // one more long order number makes 151. The characters are mostly three-byte CJK.
  const auto at_limit = cjk_orders(20, 8);
  const auto over_limit = cjk_orders(20, 9);
  // Past the limit, the expected name keeps the first 8 order numbers and then "&等20单" with the
  // full count of 20.
  const std::string over_prefix = "BIP" + join_amp(over_limit, 8) + "&等20单";
  const std::string two_long_a(80, 'A');
  const std::string two_long_b(80, 'B');
  struct Case {
    std::vector<std::string> orders;
    std::string title;
    std::string expected;
  };
  // With no usable order numbers the name is "报关模板-" plus the title; otherwise order fields are
  // split on "&", empty pieces are dropped and repeats are kept once in first-seen order, e.g.
  // "P1&P2", "P2", "P3" gives P1&P2&P3.
  const Case cases[] = {
      {{}, "发票箱单合同-上海", "报关模板-发票箱单合同-上海.xlsx"},
      {{"", ""}, "T", "报关模板-T.xlsx"},
      {{"P1&P2", "P2", "P3"}, "T", "BIPP1&P2&P3-T.xlsx"},
      {{"P1&&P2", "P2&", "&P1"}, "T", "BIPP1&P2-T.xlsx"},
      {{"P 1", " P 1"}, "T", "BIPP 1& P 1-T.xlsx"},  // pieces are not trimmed
      {at_limit, "T", "BIP" + join_amp(at_limit, 20) + "-T.xlsx"},
      {over_limit, "T", over_prefix + "-T.xlsx"},
      {{two_long_a, two_long_b}, "T", "BIP" + two_long_a + "&" + two_long_b + "&等2单-T.xlsx"},
      {{"A/B\\C", "D:E"}, "T", "BIPA_B_C&D_E-T.xlsx"},
      {{"P1"}, "x<y>|?*\"\t", "BIPP1-x_y______.xlsx"},
  };
  // Path characters in order numbers (/, \, :) and in the title (<, >, |, ?, *, ", tab) each
  // become one underscore, so x<y>|?*"\t gives x_y______.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(build_output_name(items_with_orders(c.orders), c.title), c.expected);
  }
  // Without a title argument, the default 发票箱单合同-上海 is used.
  EXPECT_EQ(build_output_name(items_with_orders({"P1"})), "BIPP1-发票箱单合同-上海.xlsx");
}

TEST(OrderNumbers, HeaderAndJoinedList) {
  // The header prefix is present even with no items, while the joined list is then empty.
  EXPECT_EQ(build_order_header({}), "BIP采购单号：");
  EXPECT_EQ(build_order_numbers({}), "");
  const auto items = items_with_orders({"P1&P2", "P1", "", "P3"});
  EXPECT_EQ(build_order_header(items), "BIP采购单号：P1&P2&P3");
  EXPECT_EQ(build_order_numbers(items), "P1&P2&P3");
  // ordered_unique drops empty strings and later repeats, keeping b before a as first seen.
  EXPECT_EQ(ordered_unique({"b", "", "a", "b", "a"}), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ToolkitTest, FreezeCopiesSimpleCrossSheetReferencesOnly) {
  const fs::path path = file("freeze.xlsx");
  const DateTime day{2026, 3, 7};
  using S = std::string;
  // Out's column B holds one formula per row; only formulas that are exactly a sheet name, quoted
  // or not, followed by a relative uppercase cell reference are replaced by the referenced value.
  fixtures::write_workbook(
      path, {sheet_data("Data", {{std::int64_t{42}},
                       {S("text")},
                       {day},
                       {S("=SUM(1,2)")},
                       {},
                       {S("=Out!B2")}}),
             sheet_data("My Sheet", {{std::int64_t{7}}}),
             sheet_data("Out", {{Empty{}, S("='My Sheet'!A1")},
                       {Empty{}, S("=Data!A1")},
                       {Empty{}, S("=Data!A2")},
                       {Empty{}, S("=Data!A4")},
                       {Empty{}, S("=Data!A5")},
                       {Empty{}, S("=Data!$A$1")},
                       {Empty{}, S("=Data!A1:A2")},
                       {Empty{}, S("=SUM(Data!A1)")},
                       {Empty{}, S("=Missing!A1")},
                       {Empty{}, S("=Data!A1+1")},
                       {Empty{}, S("=Data!a1")},
                       {Empty{}, S("=Data!A3")},
                       {Empty{}, S("=Out!B2")},
                       {Empty{}, S("='Data'!A1")}})});
  auto wb = xlsx::Workbook::open(path);
  freeze_simple_cross_sheet_formulas(wb);
  xlsx::Worksheet& out = wb.sheet("Out");
  // In order: the quoted sheet name and Data!A1 to A4 copy their values (the text =SUM(1,2) is
  // copied as it stands) and empty A5 copies as empty. Absolute references, ranges, functions, a
  // missing sheet, arithmetic and lowercase stay formulas. A3 copies the date, and B13 ends with
  // the 42 that Out!B2 holds once it is frozen.
  const CellValue expected[] = {
      std::int64_t{7},      std::int64_t{42},      S("text"),         S("=SUM(1,2)"),
      Empty{},              S("=Data!$A$1"),       S("=Data!A1:A2"),  S("=SUM(Data!A1)"),
      S("=Missing!A1"),     S("=Data!A1+1"),       S("=Data!a1"),     day,
      std::int64_t{42},     std::int64_t{42}};
  for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
    const CellValue got = out.value(i + 1, 2);
    if (is_datetime(expected[i])) {
      // A copied date keeps its day and shows as a date.
      const double serial = is_datetime(got) ? std::get<DateTime>(got).to_serial()
                                             : (is_number(got) ? number_of(got) : -1);
      EXPECT_EQ(serial, std::get<DateTime>(expected[i]).to_serial()) << "B" << i + 1;
      EXPECT_TRUE(xlsx::is_date_format(0, out.number_format(i + 1, 2)));
    } else {
      EXPECT_EQ(got, expected[i]) << "B" << i + 1;
    }
  }
  // Data comes first: its A6 took Out!B2 while that was still "=Data!A1", and a copied formula
  // is not examined again in the same pass.
  EXPECT_EQ(wb.sheet("Data").value(6, 1), CellValue{S("=Data!A1")});
}

TEST_F(ToolkitTest, FinishingClearsBrokenReferencesEvaluatesAndAsksForRecalculation) {
  const fs::path path = file("finish.xlsx");
  using S = std::string;
  // A1 and A2 use #REF! inside formulas, A3 is plain #REF! text, A4 refers to itself and A5
  // reaches A3 through the sheet name.
  fixtures::write_workbook(path, {sheet_data("Data", {{S("=#REF!+1")},
                                            {S("=SUM(#REF!)")},
                                            {S("#REF!")},
                                            {S("=A4")},
                                            {S("=Data!A3")},
                                            {S("=\"n=\"&SUM(2,3)")}})});
  {
    auto wb = xlsx::Workbook::open(path);
    // finish_workbook writes the workbook to path and returns the formulas it could not evaluate.
    const auto unevaluated = finish_workbook(wb, path);
    // The self-reference is the one formula without a value.
    ASSERT_EQ(unevaluated.size(), 1u);
    EXPECT_EQ(unevaluated[0].sheet, "Data");
    EXPECT_EQ(unevaluated[0].row, 4);
    EXPECT_EQ(unevaluated[0].column, 1);
    EXPECT_EQ(unevaluated[0].formula, "=A4");
  }
  {
    // DataOnly reads the cached results that the evaluation stored: A6 concatenates to n=5, and
    // the self-referencing A4 has no cached value.
    auto cached = xlsx::Workbook::open(path, xlsx::OpenMode::DataOnly);
    EXPECT_EQ(cached.sheet("Data").value(6, 1), CellValue{S("n=5")});
    EXPECT_TRUE(is_empty(cached.sheet("Data").value(4, 1)));
  }
  auto wb = xlsx::Workbook::open(path);
  xlsx::Worksheet& ws = wb.sheet("Data");
  // Formulas containing #REF! are emptied, while text that only reads #REF! stays.
  EXPECT_TRUE(is_empty(ws.value(1, 1)));
  EXPECT_TRUE(is_empty(ws.value(2, 1)));
  EXPECT_EQ(ws.value(3, 1), CellValue{S("#REF!")});
  EXPECT_EQ(ws.value(4, 1), CellValue{S("=A4")});
  EXPECT_EQ(ws.value(5, 1), CellValue{S("#REF!")}) << "frozen to the referenced text, kept";

  // The workbook part carries both calculation flags, so spreadsheet programs recompute every
  // formula when the file is opened.
  const std::string workbook_xml = xlsx::Package(path).read("xl/workbook.xml");
  EXPECT_NE(workbook_xml.find("fullCalcOnLoad=\"1\""), std::string::npos) << workbook_xml;
  EXPECT_NE(workbook_xml.find("forceFullCalc=\"1\""), std::string::npos) << workbook_xml;
}

}  // namespace
