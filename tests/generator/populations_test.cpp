// The five populations on the shipped template workbooks, with source workbooks built in code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/time.h"
#include "generator/catalogue.h"
#include "generator/population.h"
#include "generator/sheet_fill.h"
#include "generator/template_values.h"
#include "generator/toolkit.h"
#include "tests/support/scratch_dir.h"
#include "tools/fixtures/sheet_writer.h"
#include "tools/fixtures/sources.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;
using fixtures::SourceItem;

namespace {

// Each test gets a scratch directory; run() leaves the path of the populated draft in draft_ and
// its warnings in warnings_, so a test reopens draft_ after each run. A second run in the same
// test replaces both.
class PopulationTest : public tarnwick::test::ScratchDirTest {
 protected:

  // Copies the region's shipped template to a draft, lets `adjust` edit the draft first, and
  // runs the population on it.
  Json run(const std::string& key, const std::vector<SourceItem>& items,
           const std::function<void(xlsx::Workbook&)>& adjust = {},
           std::optional<TemplateValues> values = std::nullopt) {
    // The counter gives every run its own sources folder (sources-0, sources-1, …), so two runs in
    // one test never write over each other's source workbooks.
    const fs::path sources_dir = dir_ / ("sources-" + std::to_string(runs_++));
    const fixtures::SourcePaths sources = fixtures::write_sources(sources_dir, items);
    draft_ = dir_ / "_draft.xlsx";
    // overwrite_existing lets a later run in the same test replace the earlier draft; the shipped
    // template itself is only read.
    fs::copy_file(template_path(key), draft_, fs::copy_options::overwrite_existing);
    // The edited draft is saved before the population opens it. Even a do-nothing adjust causes
    // one open and save round trip of the workbook.
    if (adjust) {
      auto wb = xlsx::Workbook::open(draft_);
      adjust(wb);
      wb.save(draft_);
    }
    PopulateArgs args;
    args.draft = draft_;
    args.merge = sources.merge;
    args.record = sources.record;
    args.purchase = sources.purchase;
    // nullopt and an empty TemplateValues behave differently for Shanghai. With nullopt, remarks
    // are taken from the draft; an empty map gives no remarks at all (see
    // ShanghaiRemarksFromTheDraftWhenNoneAreGiven).
    args.template_values = std::move(values);
    // The table maps a region key to its population; at() throws std::out_of_range for a key it
    // does not hold.
    PopulateResult result = POPULATE_BY_TEMPLATE().at(key)(args);
    warnings_ = result.warnings;
    return to_json(result);
  }

  // The output's warnings of the last run ("sheet!cell: message").
  std::vector<std::string> output_warnings() const {
    std::vector<std::string> out;
    for (const Warning& w : warnings_) {
      // A warning with no column contributes empty text and one with no row contributes 0. A
      // warning for sheet 装箱单, column B, row 43 prints as "装箱单!B43: …".
      if (w.source == OUTPUT_WARNING_SOURCE) out.push_back(w.sheet + "!" + w.column.value_or("") + std::to_string(w.row.value_or(0)) + ": " + w.message);
    }
    return out;
  }

  static fs::path template_path(const std::string& key) {
    return resolve_export_template(key).template_path;
  }

  // Tests reopen this path after run() to inspect what the population wrote.
  fs::path draft_;
  int runs_ = 0;
  std::vector<Warning> warnings_;
};

std::vector<SourceItem> items_missing_last_price(std::size_t n) {
  // With two or more items, only the last item's price is emptied. A single item keeps its price,
  // so the one-item case expects no marked cells and no missing-price SKUs.
  auto items = fixtures::sample_items(n, 2);
  if (n >= 2) items.back().price = Empty{};
  return items;
}

// Scans every cell up to each sheet's used extent and collects "sheet!ref" for cells whose fill is
// exactly MISSING_PRICE_FILL. Comparing whole sets catches extra marks as well as absent ones.
std::set<std::string> marked_cells(xlsx::Workbook& wb) {
  std::set<std::string> cells;
  for (std::size_t s = 0; s < wb.sheet_count(); ++s) {
    xlsx::Worksheet& ws = wb.sheet_at(s);
    for (int r = 1; r <= ws.max_row(); ++r) {
      for (int c = 1; c <= ws.max_column(); ++c) {
        const auto argb = ws.fill_argb(r, c);
        if (argb && *argb == MISSING_PRICE_FILL) cells.insert(ws.name() + "!" + xlsx::cell_ref(r, c));
      }
    }
  }
  return cells;
}

// A date cell may come back either as a DateTime or as a serial number, so both forms are compared
// with today's local date.
bool is_today(const CellValue& value) {
  const DateTime today = DateTime::today_local();
  if (is_datetime(value)) return std::get<DateTime>(value) == today;
  return is_number(value) && number_of(value) == today.to_serial();
}

// Zero-pads to four digits, e.g. 5 gives "SKU-0005". The tests use it as the SKU of the k-th
// fixture item, counting from 1.
std::string sku_of(int k) {
  char sku[32];
  std::snprintf(sku, sizeof sku, "SKU-%04d", k);
  return sku;
}

// For column 9, rows 24 to 28, this gives "=SUM(I24:I28)".
std::string sum_formula(int column, int first, int last) {
  const std::string letter = xlsx::column_letter(column);
  return "=SUM(" + letter + std::to_string(first) + ":" + letter + std::to_string(last) + ")";
}

// The item counts that probe a region: one item, each sheet's template capacity and one and
// three past it.
std::vector<int> capacity_edges(const RegionFill& region) {
  // The set removes duplicates and sorts the counts. Capacities 10 and 12 give {1, 10, 11, 12, 13,
  // 15}, so each edge is run once.
  std::set<int> counts = {1};
  for (const SheetFill& s : region.sheets) {
    for (int extra : {0, 1, 3}) counts.insert(s.template_capacity() + extra);
  }
  return {counts.begin(), counts.end()};
}

// The regions whose sheets are probed at their capacity edges below. Shanghai has its own tests
// further down.
const char* const kTableRegions[] = {"ningbo", "zhengzhou", "qingbaijiang", "huangpu"};

// One row's height, plus the border and font style ids of each cell from the first to the last
// column. Equal looks show that an inserted row copied the template row.
struct RowLook {
  std::optional<double> height;
  std::vector<std::uint32_t> borders, fonts;
};

RowLook row_look(xlsx::Worksheet& ws, int row, int first_column, int last_column) {
  RowLook look{ws.row_height(row), {}, {}};
  for (int c = first_column; c <= last_column; ++c) {
    look.borders.push_back(ws.border_id(row, c));
    look.fonts.push_back(ws.font_id(row, c));
  }
  return look;
}

TEST_F(PopulationTest, TableRegionsAtTheirCapacityEdges) {
  for (const std::string key : kTableRegions) {
    const RegionFill& region = region_layout(key);
    // The look of each sheet's last template data row, which inserted rows copy.
    std::vector<RowLook> template_looks;
    {
      // The looks are read from the shipped template, not from a draft, so they are captured
      // before any population has touched the sheets.
      auto wb = xlsx::Workbook::open(template_path(key));
      for (const SheetFill& s : region.sheets) {
        template_looks.push_back(row_look(wb.sheet(s.name), s.template_total_row - 1,
                                          s.first_column, s.last_column));
      }
    }
    for (const int n : capacity_edges(region)) {
      SCOPED_TRACE(key + " with " + std::to_string(n) + " items");
      const Json result = run(key, items_missing_last_price(n));
      EXPECT_EQ(result["items"], n);
      auto wb = xlsx::Workbook::open(draft_);
      std::set<std::string> expected_marks;
      for (std::size_t i = 0; i < region.sheets.size(); ++i) {
        const SheetFill& s = region.sheets[i];
        SCOPED_TRACE(s.name);
        xlsx::Worksheet& ws = wb.sheet(s.name);
        // The total row moves down by the rows inserted past capacity. With a template total at
        // row 30 and a capacity of 10, 13 items put it at 33; ten or fewer leave it at 30.
        const int total = s.template_total_row + std::max(0, n - s.template_capacity());
        const int first_row = s.first_data_row;
        const int last = first_row + n - 1;
        const int description_column = s.column_of(Field::Description).value();
        // A value of 0 for the price or amount column stands for a sheet without that column; the
        // checks below are skipped on it.
        const int price_column = s.column_of(Field::Price).value_or(0);
        const int amount_column = s.amount ? s.amount->column : 0;
        EXPECT_EQ(result[s.result_key], total);
        EXPECT_EQ(ws.value(total, s.label_column), CellValue{s.label});
        for (int column : s.sum_columns) {
          EXPECT_EQ(ws.value(total, column), CellValue{sum_formula(column, first_row, last)});
        }
        // Items in order from the first data row; the rest of the data area blank.
        EXPECT_EQ(ws.value(first_row, description_column), CellValue{std::string("测试商品1")});
        EXPECT_EQ(ws.value(last, description_column),
                  CellValue{"测试商品" + std::to_string(n)});
        // When there are fewer items than capacity, the unused template rows between the last item
        // and the total must be blank.
        for (int row = last + 1; row < total; ++row) {
          for (int c = s.first_column; c <= s.last_column; ++c) {
            EXPECT_TRUE(is_empty(ws.value(row, c))) << xlsx::cell_ref(row, c);
          }
        }
        // Only rows from the template's total row down to the new total exist because of
        // insertion. When n is within capacity this range is empty.
        for (int row = s.template_total_row; row < total; ++row) {
          const RowLook look = row_look(ws, row, s.first_column, s.last_column);
          EXPECT_EQ(look.height, template_looks[i].height) << "inserted row " << row;
          EXPECT_EQ(look.borders, template_looks[i].borders) << "inserted row " << row;
          EXPECT_EQ(look.fonts, template_looks[i].fonts) << "inserted row " << row;
        }
        // The last item has no price, so its price cell, its amount cell and the total amount cell
        // are marked. One item marks nothing.
        if (n >= 2 && price_column != 0) {
          expected_marks.insert(s.name + "!" + xlsx::cell_ref(last, price_column));
          expected_marks.insert(s.name + "!" + xlsx::cell_ref(last, amount_column));
          expected_marks.insert(s.name + "!" + xlsx::cell_ref(total, amount_column));
        }
        if (amount_column != 0) {
          // The amount multiplies the row's own quantity and price.
          const std::string qty = xlsx::column_letter(s.column_of(Field::Qty).value());
          const std::string price = xlsx::column_letter(price_column);
          for (int row : {first_row, last}) {
            const std::string r = std::to_string(row);
            // With the quantity in E and the price in G, row 25 must hold "=E25*G25", pointing at
            // its own row.
            EXPECT_EQ(ws.value(row, amount_column), CellValue{"=" + qty + r + "*" + price + r});
          }
        }
      }
      // One set spans all sheets of the region, so a mark on any sheet not listed fails the test.
      EXPECT_EQ(marked_cells(wb), expected_marks);
      // Only the last item lacks a price, so its SKU is the single entry, e.g. 13 items give
      // ["SKU-0013"].
      EXPECT_EQ(result["missingPriceSkus"],
                n >= 2 ? Json::array({sku_of(n)}) : Json::array());
    }
  }
}

std::vector<SourceItem> items_without_orders(std::size_t n) {
  auto items = fixtures::sample_items(n, 2);
  // Every item's order number is cleared, so header cells that join order numbers get nothing to
  // join.
  for (SourceItem& item : items) item.order_no.clear();
  return items;
}

TEST_F(PopulationTest, ZhengzhouHeaderLines) {
  run("zhengzhou", fixtures::sample_items(3, 2));
  {
    auto wb = xlsx::Workbook::open(draft_);
    xlsx::Worksheet& ws = wb.sheet("发票");
    // Order numbers are joined with "&" after the full-width colon of the label.
    EXPECT_EQ(ws.value(1, 7), CellValue{std::string("Contract No.：PO-1&PO-2")});
    EXPECT_EQ(ws.value(2, 7), CellValue{"Date: " + local_time_text("%Y%m%d")});
    // The length check pins the date to the eight digits that %Y%m%d yields after the "Date: "
    // prefix.
    EXPECT_EQ(as_text(ws.value(2, 7)).size(), std::string("Date: 20260307").size());
  }
  run("zhengzhou", items_without_orders(3));
  auto wb = xlsx::Workbook::open(draft_);
  // Without orders the label is still written, with nothing after it.
  EXPECT_EQ(wb.sheet("发票").value(1, 7), CellValue{std::string("Contract No.：")});
}

TEST_F(PopulationTest, QingbaijiangHeaderCells) {
  struct Cell {
    const char* sheet;
    int row, column;
  };
  // Each entry is sheet, row, column; {"发票", 9, 9} is cell I9. The order cells get the joined
  // orders, or stay empty without orders. The date cells get today either way.
  const Cell order_cells[] = {{"商品信息清单", 2, 4}, {"发票", 9, 9}, {"箱单", 10, 8}, {"合同", 2, 7}};
  const Cell date_cells[] = {{"商品信息清单", 2, 14}, {"发票", 10, 9}};
  for (bool with_orders : {true, false}) {
    SCOPED_TRACE(with_orders ? "with orders" : "without orders");
    run("qingbaijiang", with_orders ? fixtures::sample_items(3, 2) : items_without_orders(3));
    auto wb = xlsx::Workbook::open(draft_);
    for (const Cell& c : order_cells) {
      EXPECT_EQ(wb.sheet(c.sheet).value(c.row, c.column),
                with_orders ? CellValue{std::string("PO-1&PO-2")} : CellValue{Empty{}})
          << c.sheet << " " << xlsx::cell_ref(c.row, c.column);
    }
    for (const Cell& c : date_cells) {
      EXPECT_TRUE(is_today(wb.sheet(c.sheet).value(c.row, c.column)))
          << c.sheet << " " << xlsx::cell_ref(c.row, c.column);
    }
  }
}

TEST_F(PopulationTest, QingbaijiangSkipsTheDateWhenN2IsCovered) {
  // The adjust step makes N2 a covered cell inside the merge M2:N2. The population must leave it
  // empty while still filling the order cell D2 and the item rows.
  const Json result = run("qingbaijiang", fixtures::sample_items(3, 2), [](xlsx::Workbook& wb) {
    xlsx::Worksheet& ws = wb.sheet("商品信息清单");
    for (const auto& range : ws.merged_ranges()) {
      // Any merge over row 2 is removed first, so that afterwards the only merge on that row is
      // M2:N2.
      if (range.first_row <= 2 && range.last_row >= 2) ws.unmerge(range);
    }
    ws.clear_value(2, 14);
    ws.merge(xlsx::parse_range("M2:N2"));
  });
  EXPECT_EQ(result["productTotalRow"], 17);
  auto wb = xlsx::Workbook::open(draft_);
  xlsx::Worksheet& ws = wb.sheet("商品信息清单");
  EXPECT_TRUE(ws.is_covered(2, 14));
  EXPECT_TRUE(is_empty(ws.value(2, 14)));
  EXPECT_EQ(ws.value(2, 4), CellValue{std::string("PO-1&PO-2")});
}

// Three orders join into G3 and today's date goes into G4 of the contract. A second run without
// orders must leave G3 empty.
TEST_F(PopulationTest, HuangpuContractHeader) {
  run("huangpu", fixtures::sample_items(3, 3));
  {
    auto wb = xlsx::Workbook::open(draft_);
    xlsx::Worksheet& ws = wb.sheet("合同");
    EXPECT_EQ(ws.value(3, 7), CellValue{std::string("PO-1&PO-2&PO-3")});
    EXPECT_TRUE(is_today(ws.value(4, 7)));
  }
  run("huangpu", items_without_orders(2));
  auto wb = xlsx::Workbook::open(draft_);
  EXPECT_TRUE(is_empty(wb.sheet("合同").value(3, 7)));
}

TEST_F(PopulationTest, TextFieldsKeepLeadingZerosAndResultListsMissingRecords) {
  auto items = fixtures::sample_items(2, 1);
  // Values with leading zeros must reach the sheet as text in "@" cells, not as numbers that would
  // drop the zeros.
  items[0].barcode = "0049000000017";
  items[0].sku = "00123";
  // The no-op adjust still opens and saves the draft once before the population runs.
  const Json result = run("huangpu", items, [](xlsx::Workbook&) {});
  auto wb = xlsx::Workbook::open(draft_);
  xlsx::Worksheet& ws = wb.sheet("发票&装箱单");
  EXPECT_EQ(ws.value(15, 2), CellValue{std::string("00123")});
  EXPECT_EQ(ws.number_format(15, 2), "@");
  EXPECT_EQ(ws.value(15, 13), CellValue{std::string("0049000000017")});
  EXPECT_EQ(ws.number_format(15, 13), "@");
  // The output name carries the first item's order number and the region.
  EXPECT_EQ(result["outputName"], "BIPPO-1-发票箱单合同-黄埔.xlsx");
  EXPECT_EQ(result["missingRecordSkus"], Json::array());
  const std::vector<std::string> keys = {"items", "outputName", "contractTotalRow",
                                         "invoiceTotalRow", "packingDetailTotalRow",
                                         "splitDetailTotalRow", "missingRecordSkus",
                                         "missingPriceSkus"};
  std::vector<std::string> got;
  // The result's keys are collected in iteration order and compared with the list, so an extra,
  // missing or reordered key fails.
  for (const auto& [key, value] : result.items()) got.push_back(key);
  EXPECT_EQ(got, keys);
}

TEST_F(PopulationTest, MissingSheetIsNamed) {
  const fixtures::SourcePaths sources =
      fixtures::write_sources(dir_ / "sources", fixtures::sample_items(2, 1));
  struct Case {
    std::string key;
    std::vector<std::string> sheets;
    std::string missing;
  };
  const Case cases[] = {{"ningbo", {"装箱单", "合同"}, "发票"},
                        {"zhengzhou", {"Sheet1"}, "发票"},
                        {"huangpu", {"合同", "发票&装箱单", "装箱明细"}, "分单明细表（超过1个采购单号必填）"}};
  // Each draft lacks one sheet its region needs. The error text must name that sheet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<fixtures::SheetData> sheets;
    for (const std::string& name : c.sheets) {
      fixtures::SheetData data;
      data.name = name;
      data.rows = {{std::string("x")}};
      sheets.push_back(data);
    }
    const fs::path draft = dir_ / (c.key + ".xlsx");
    fixtures::write_workbook(draft, sheets);
    const auto before = fs::last_write_time(draft);
    PopulateArgs args{draft, sources.merge, sources.record, sources.purchase, {}, {}};
    try {
      POPULATE_BY_TEMPLATE().at(c.key)(args);
      ADD_FAILURE() << "expected an error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
    }
    // An unchanged modification time shows the population failed before writing anything to the
    // draft.
    EXPECT_EQ(fs::last_write_time(draft), before) << "the draft is left as it was";
  }
}

// ---- Shanghai ----

constexpr int kShanghaiFirstRow = 24;

// Writes leftovers into the item area of all three sheets (column K of the packing list
// carries the template's own per-row content and is left alone).
void fill_item_area_with_leftovers(xlsx::Workbook& wb) {
  // Rows 24 to 40, columns A to N of the three sheets get "old", except column K of the packing
  // list.
  for (const char* name : {"装箱单", "发票", "合同"}) {
    xlsx::Worksheet& ws = wb.sheet(name);
    for (int row = kShanghaiFirstRow; row <= 40; ++row) {
      for (int column = 1; column <= 14; ++column) {
        if (std::string(name) == "装箱单" && column == 11) continue;
        ws.set_value(row, column, CellValue{std::string("old")});
      }
    }
  }
}

// Five items fill rows 24–28. The reserved area is rows 24–35, so rows 29–35 must be cleared,
// while row 36 and below keep the leftovers.
TEST_F(PopulationTest, ShanghaiFiveItemsClearTwelveReservedRows) {
  auto items = fixtures::sample_items(5, 2);
  items[1].price = Empty{};
  std::map<std::pair<int, int>, CellValue> column_k;
  const Json result = run("shanghai", items, [&](xlsx::Workbook& wb) {
    fill_item_area_with_leftovers(wb);
    // The snapshot is taken after the leftovers are written, and those skip column K, so it
    // records the template's own column K content.
    for (int row = 24; row <= 40; ++row) column_k[{row, 11}] = wb.sheet("装箱单").value(row, 11);
  }, TemplateValues{});
  auto wb = xlsx::Workbook::open(draft_);
  xlsx::Worksheet& packing = wb.sheet("装箱单");
  for (const char* name : {"装箱单", "发票", "合同"}) {
    SCOPED_TRACE(name);
    xlsx::Worksheet& ws = wb.sheet(name);
    const bool is_packing = std::string(name) == "装箱单";
    for (int row = 29; row <= 35; ++row) {
      // The packing list is checked over columns A–N without K; the invoice and contract are
      // checked over B–H only.
      for (int column = is_packing ? 1 : 2; column <= (is_packing ? 14 : 8); ++column) {
        if (is_packing && column == 11) continue;
        EXPECT_TRUE(is_empty(ws.value(row, column))) << xlsx::cell_ref(row, column);
      }
    }
    // Rows past the twelve reserved ones keep what they had; column A of the sales sheets is
    // never touched.
    EXPECT_EQ(ws.value(36, 2), CellValue{std::string("old")});
    if (!is_packing) {
      // A25 of the invoice and contract still holds "old", showing column A of those sheets is
      // left alone.
      EXPECT_EQ(ws.value(25, 1), CellValue{std::string("old")});
    }
  }
  for (const auto& [cell, value] : column_k) {
    EXPECT_EQ(packing.value(cell.first, cell.second), value) << "column K row " << cell.first;
  }
  // Column A numbers the items as integers from 1.
  EXPECT_EQ(packing.value(24, 1), CellValue{std::int64_t{1}});
  EXPECT_EQ(packing.value(28, 2), CellValue{std::string("SKU-0005")});
  EXPECT_EQ(packing.number_format(28, 2), "@");
  // The header joins the orders after its label, and A18 puts the origins after the label and two
  // spaces, separated by one space.
  EXPECT_EQ(packing.value(4, 6), CellValue{std::string("BIP采购单号：PO-1&PO-2")});
  EXPECT_TRUE(is_today(packing.value(5, 2)));
  EXPECT_EQ(packing.value(18, 1), CellValue{std::string("货物原产地  日本 美国")});

  const int total = result["packingTotalRow"];
  // The reported total row must be the one find_total_row finds from row 29 onward. The packing
  // list totals columns I, J and K over the five item rows.
  EXPECT_EQ(total, find_total_row(packing, 29));
  for (int column : {9, 10, 11}) {
    EXPECT_EQ(packing.value(total, column), CellValue{sum_formula(column, 24, 28)});
  }
  std::set<std::string> expected_marks;
  // The second item (row 25) has no price, so on both sales sheets G25 stays empty while H25 keeps
  // its formula. G25, H25 and that sheet's total H cell are marked.
  for (const auto& [name, key] : {std::pair{"发票", "invoiceTotalRow"}, {"合同", "contractTotalRow"}}) {
    xlsx::Worksheet& ws = wb.sheet(name);
    const int sales_total = result[key];
    EXPECT_EQ(ws.value(25, 8), CellValue{std::string("=E25*G25")});
    EXPECT_TRUE(is_empty(ws.value(25, 7)));
    EXPECT_EQ(ws.value(sales_total, 5), CellValue{sum_formula(5, 24, 28)});
    EXPECT_EQ(ws.value(sales_total, 8), CellValue{sum_formula(8, 24, 28)});
    for (const std::string& cell :
         std::vector<std::string>{"G25", "H25", "H" + std::to_string(sales_total)}) {
      expected_marks.insert(std::string(name) + "!" + cell);
    }
  }
  // The expected marks name only the two sales sheets, so any mark on the packing list fails the
  // test.
  EXPECT_EQ(marked_cells(wb), expected_marks);
  EXPECT_EQ(result["missingPriceSkus"], Json::array({"SKU-0002"}));
}

TEST_F(PopulationTest, ShanghaiWeightFormulaAndRemarks) {
  struct Case {
    std::string spec;
    CellValue remark;
    std::string formula;  // column J; empty: blank
  };
  // Column J multiplies the quantity by the weight in kg from the spec's g or ml figure: 500g
  // gives 0.5, 3000ml gives 3 and 0.015g gives 1.5e-05. A kg spec gives a blank cell, and
  // 123.4567g is written with six significant digits.
  const Case cases[] = {
      {"500g/袋", std::string("易碎"), "=I24*0.5"},
      {"3000ml/桶", std::int64_t{42}, "=I25*3"},
      {"0.015g/片", Empty{}, "=I26*1.5e-05"},
      {"1.5kg/袋", 2.5, ""},
      {"123.4567g/盒", Empty{}, "=I28*0.123457"},
  };
  std::vector<SourceItem> items = fixtures::sample_items(std::size(cases), 1);
  TemplateValues remarks;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].spec = cases[i].spec;
    // Only non-empty remarks enter the map, keyed by SKU. Items without one must get a blank
    // column M.
    if (!is_empty(cases[i].remark)) remarks[items[i].sku] = cases[i].remark;
  }
  run("shanghai", items, {}, remarks);
  auto wb = xlsx::Workbook::open(draft_);
  xlsx::Worksheet& packing = wb.sheet("装箱单");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int row = 24 + static_cast<int>(i);
    SCOPED_TRACE(cases[i].spec);
    EXPECT_EQ(packing.value(row, 10),
              cases[i].formula.empty() ? CellValue{Empty{}} : CellValue{cases[i].formula});
    EXPECT_EQ(packing.value(row, 13), cases[i].remark);
    EXPECT_EQ(packing.value(row, 8), CellValue{cases[i].spec});
  }
}

// Totals that no item row can fill (the carton count the sources do not hold) and, in Shanghai,
// net weights the specification does not give are named with the cells that print them.
TEST_F(PopulationTest, TotalsTheItemsCannotFillAreWarned) {
  const auto items = fixtures::sample_items(2, 1);
  struct Case {
    const char* region;
    std::vector<std::string> warnings;  // parts, one per output warning
  };
  // Only ningbo has a total, the carton count at B43, that no item row fills; the other regions
  // give no output warning for these items.
  const Case cases[] = {
      {"ningbo", {"装箱单!B43: 输出工作表「装箱单」单元格 B43 是 B 列「箱数 Cartons」的合计，来源表不提供此项，各明细行为空，合计为 0，引用它的单元格 A45 也按 0 显示"}},
      {"zhengzhou", {}},
      {"qingbaijiang", {}},
      {"huangpu", {}},
      {"shanghai", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    run(c.region, items);
    const std::vector<std::string> got = output_warnings();
    // A size mismatch stops the whole test and prints the first warning received, if any.
    ASSERT_EQ(got.size(), c.warnings.size()) << (got.empty() ? "" : got.front());
    // rfind(prefix, 0) == 0 tests that the warning starts with the expected text; anything after
    // it is not checked.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.warnings[i], 0), 0u) << got[i];
  }

  auto without_grams = fixtures::sample_items(3, 1);
  // Items 1 and 3 get specs without a g or ml figure (a piece count and a kg weight). Item 2 keeps
  // its fixture spec, so one warning must name exactly SKU-0001 and SKU-0003 at the J80 total.
  without_grams[0].spec = "20片/包";
  without_grams[2].spec = "1.5kg/袋";
  run("shanghai", without_grams);
  const std::vector<std::string> got = output_warnings();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "装箱单!J80: 输出工作表「装箱单」的净重按规格中的克或毫升数计算，SKU SKU-0001、SKU-0003 的规格中没有"
                    "（J24 等为空）：J80 的净重合计及由净重得出的毛重不含这些商品，请核对后手工补填");
}

TEST_F(PopulationTest, ShanghaiRemarksFromTheDraftWhenNoneAreGiven) {
  const auto items = fixtures::sample_items(2, 1);
  // The draft's packing list gets a remark for SKU-0002 at row 70 (SKU in B, remark in M).
  const auto put_remark = [](xlsx::Workbook& wb) {
    xlsx::Worksheet& ws = wb.sheet("装箱单");
    ws.set_value(70, 2, CellValue{std::string("SKU-0002")});
    ws.set_value(70, 13, CellValue{std::string("from the template")});
  };
  // With no values given, the remark is read from the draft and lands in M25, the second item's
  // row.
  run("shanghai", items, put_remark);
  {
    auto wb = xlsx::Workbook::open(draft_);
    EXPECT_EQ(wb.sheet("装箱单").value(25, 13), CellValue{std::string("from the template")});
  }
  run("shanghai", items, put_remark, TemplateValues{});  // an empty map still counts
  auto wb = xlsx::Workbook::open(draft_);
  EXPECT_TRUE(is_empty(wb.sheet("装箱单").value(25, 13)));
}

TEST_F(PopulationTest, ShanghaiHeaderWithoutOrdersOrOrigins) {
  auto items = items_without_orders(2);
  for (SourceItem& item : items) {
    item.origin.clear();
    item.origin_code.clear();
  }
  run("shanghai", items, {}, TemplateValues{});
  auto wb = xlsx::Workbook::open(draft_);
  xlsx::Worksheet& packing = wb.sheet("装箱单");
  EXPECT_EQ(packing.value(4, 6), CellValue{std::string("BIP采购单号：")});
  // The stored text keeps the label's two trailing spaces even with no origins; as_text trims
  // them.
  EXPECT_EQ(as_text(packing.value(18, 1)), "货物原产地");  // as_text trims the two spaces
  EXPECT_EQ(packing.value(18, 1), CellValue{std::string("货物原产地  ")});
}

TEST_F(PopulationTest, ShanghaiTemplateRefusals) {
  struct Case {
    std::string name;
    int items;
    std::function<void(xlsx::Workbook&)> adjust;
    std::string error;
  };
  // On each sheet, column A of the found total row is overwritten with "end" and "TOTAL" is
  // written into A36. The refusal text that follows shows capacity then counts rows 24–35, twelve
  // items.
  const auto total_at_36 = [](xlsx::Workbook& wb) {
    for (const char* name : {"装箱单", "发票", "合同"}) {
      xlsx::Worksheet& ws = wb.sheet(name);
      const int total = find_total_row(ws, 24);
      ws.set_value(total, 1, CellValue{std::string("end")});
      ws.set_value(36, 1, CellValue{std::string("TOTAL")});
    }
  };
  // The shipped template's total sits at row 80, so it holds rows 24–79, 56 items. A changed A23
  // marker is refused on its own.
  const Case cases[] = {
      {"13 items over a TOTAL row at 36", 13, total_at_36,
       "该模板的「装箱单」最多容纳 12 项商品，来源数据有 13 项；请分批导出或改用可自动加行的模板"},
      {"57 items on the shipped template", 57, {},
       "该模板的「装箱单」最多容纳 56 项商品，来源数据有 57 项；请分批导出或改用可自动加行的模板"},
      {"A23 marker changed", 2,
       [](xlsx::Workbook& wb) { wb.sheet("装箱单").set_value(23, 1, CellValue{std::string("MARKS")}); },
       "模板第 23 行标记未成功删除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run("shanghai", fixtures::sample_items(c.items, 1), c.adjust, TemplateValues{});
      ADD_FAILURE() << "expected an error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // With 12 items the same template still works: the TOTAL row at 36 lies below row 35.
  const Json result = run("shanghai", fixtures::sample_items(12, 1), total_at_36, TemplateValues{});
  EXPECT_EQ(result["packingTotalRow"], 36);
}

TEST_F(PopulationTest, ShanghaiNeedsItsThreeSheets) {
  const fixtures::SourcePaths sources =
      fixtures::write_sources(dir_ / "sources", fixtures::sample_items(2, 1));
  fixtures::SheetData packing, invoice;
  packing.name = "装箱单";
  invoice.name = "发票";
  packing.rows = invoice.rows = {{std::string("x")}};
  const fs::path draft = dir_ / "two-sheets.xlsx";
  // The draft has the packing list and the invoice but no contract. populate_workbook refuses it
  // with a message listing all three sheet names.
  fixtures::write_workbook(draft, {packing, invoice});
  PopulateArgs args{draft, sources.merge, sources.record, sources.purchase, {}, TemplateValues{}};
  try {
    populate_workbook(args);
    FAIL() << "expected an error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "模板需包含装箱单、发票、合同三张 Sheet");
  }
}

// ---- template values ----

class TemplateValuesTest : public PopulationTest {
 protected:
  // The resource base directory is reset after every test, so an override set by one test never
  // reaches the next.
  void TearDown() override {
    set_resource_base_dir_override(std::nullopt);
    PopulationTest::TearDown();
  }
};

TEST_F(TemplateValuesTest, JsonRemarksTrimNamesAndKeepTheLaterDuplicate) {
  const fs::path path = dir_ / "values.json";
  // Names are trimmed, so " A1 " and "A1" collide and the later "second" wins. A blank name is
  // dropped, integers stay integers and null becomes Empty. Keys other than "remarks" are ignored.
  std::ofstream(path) << R"({"other": 1, "remarks": {" A1 ": "first", "A1": "second",)"
                         R"( "   ": "dropped", "N": 12, "F": 1.5, "Z": null, "B2 ": "kept"}})";
  const TemplateValues values = load_template_values(path);
  const TemplateValues expected = {{"A1", std::string("second")},
                                   {"N", std::int64_t{12}},
                                   {"F", 1.5},
                                   {"Z", Empty{}},
                                   {"B2", std::string("kept")}};
  EXPECT_EQ(values, expected);

  std::ofstream(dir_ / "none.json") << R"({"values": {}})";
  // A file without a "remarks" key gives an empty map, while truncated JSON throws.
  EXPECT_TRUE(load_template_values(dir_ / "none.json").empty());
  std::ofstream(dir_ / "bad.json") << "{\"remarks\": ";
  EXPECT_THROW(load_template_values(dir_ / "bad.json"), std::exception);
}

TEST_F(TemplateValuesTest, MissingFileFallsBackToTheBaseTemplateStoredValues) {
  // A base template whose packing list carries remarks in rows 24-79, one of them a formula
  // with a stored result, one SKU twice, and rows outside 24-79 that do not count.
  const fs::path base = dir_ / "base" / "assets";
  fs::create_directories(base);
  fixtures::SheetData packing;
  packing.name = "装箱单";
  packing.rows.resize(80);
  // Rows are numbered from 1 while the vector is indexed from 0. A 13-cell row spans A–M, with the
  // SKU at index 1 (B) and the remark at index 12 (M).
  const auto put = [&](int row, CellValue sku, CellValue remark) {
    packing.rows[row - 1] = fixtures::SheetRow(13);
    packing.rows[row - 1][1] = std::move(sku);
    packing.rows[row - 1][12] = std::move(remark);
  };
  put(23, std::string("ABOVE"), std::string("no"));
  put(24, std::string("S1"), std::string("one"));
  // A numeric SKU is keyed as the text "1001". Its formula remark is replaced by the stored result
  // set below.
  put(30, std::int64_t{1001}, std::string("=1+1"));
  put(40, std::string("S1"), std::string("later"));
  put(79, std::string("S9"), 9.5);
  put(80, std::string("BELOW"), std::string("no"));
  // The key is row 30, column 13 (M30); the cached result 2 is what the loader must report.
  packing.formula_results[{30, 13}] = std::int64_t{2};
  fixtures::write_workbook(base / "base-template.xlsx", {packing});
  // Resources are now looked up under dir_/base, whose assets folder holds the base template
  // written above.
  set_resource_base_dir_override(dir_ / "base");

  // Rows 23 and 80 lie outside 24–79 and are ignored. S1 appears twice and the later row's "later"
  // wins. Both an absent file and no path at all fall back to this template.
  const TemplateValues expected = {{"S1", std::string("later")},
                                   {"1001", std::int64_t{2}},
                                   {"S9", 9.5}};
  EXPECT_EQ(load_template_values(dir_ / "absent.json"), expected);
  EXPECT_EQ(load_template_values(std::nullopt), expected);
}

}  // namespace
