// Qingbaijiang: product information list, invoice, packing list and contract, with the order
// numbers and today's date in their headers.
#include "generator/sheet_fill.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

// Lays out the four template sheets by name. Each entry gives the row where items start, the total
// row as the template holds it, the column span, which item field goes to which column, and the
// columns to sum. In the product list the amount in column 14 is Qty (H, column 8) times Price (M,
// column 13), and quantity, amount and net weight (columns 8, 14 and 16) are summed.
RegionFill build_qingbaijiang_layout() {
  RegionFill region;
  region.default_title = "报关资料-青白江";
  region.sheets = {
      {.name = "商品信息清单",
       .result_key = "productTotalRow",
       .first_data_row = 6,
       .template_total_row = 17,
       .first_column = 1,
       .last_column = 18,
       .mapping = {{1, Field::Index}, {2, Field::Sku}, {4, Field::Description}, {5, Field::EnglishName},
                   {6, Field::Upc}, {7, Field::HsCode}, {8, Field::Qty}, {9, Field::Brand}, {10, Field::BrandType},
                   {11, Field::Unit}, {12, Field::Spec}, {13, Field::Price}, {15, Field::Currency},
                   {16, Field::NetWeight}, {17, Field::Origin}, {18, Field::Declaration}},
       .amount = AmountFormula{14, "=H{row}*M{row}"},
       .label_column = 1,
       .label = "Total",
       .sum_columns = {8, 14, 16},
       .total_amount_column = 14},
      {.name = "发票",
       .result_key = "invoiceTotalRow",
       .first_data_row = 13,
       .template_total_row = 26,
       .first_column = 1,
       .last_column = 11,
       .mapping = {{1, Field::Index}, {3, Field::Description}, {4, Field::Origin}, {5, Field::Spec}, {6, Field::Qty},
                   {7, Field::Unit}, {8, Field::Price}, {10, Field::Currency}, {11, Field::Declaration}},
       .amount = AmountFormula{9, "=F{row}*H{row}"},
       .label_column = 1,
       .label = "TOTAL：",
       .sum_columns = {6, 9},
       .total_amount_column = 9},
      {.name = "箱单",
       .result_key = "packingTotalRow",
       .first_data_row = 13,
       .template_total_row = 25,
       .first_column = 1,
       .last_column = 9,
       .mapping = {{1, Field::Index}, {3, Field::Description}, {4, Field::Origin}, {5, Field::Spec}, {6, Field::Qty},
                   {7, Field::Unit}, {8, Field::NetWeight}, {9, Field::GrossWeight}},
       .amount = std::nullopt,
       .label_column = 1,
       .label = "TOTAL",
       .sum_columns = {6, 8, 9},
       .total_amount_column = std::nullopt},
      {.name = "合同",
       .result_key = "contractTotalRow",
       .first_data_row = 9,
       .template_total_row = 22,
       .first_column = 1,
       .last_column = 7,
       .mapping = {{1, Field::Index}, {2, Field::Description}, {3, Field::Brand}, {4, Field::Spec}, {5, Field::Qty},
                   {6, Field::Price}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 1,
       .label = "总值Total",
       .sum_columns = {5, 7},
       .total_amount_column = 7},
  };
  // Fills the header cells before the item rows are written. Every cell it touches lies above its
  // sheet's first data row: row 2 against 6, rows 9 and 10 against 13, row 10 against 13, and row
  // 2 against 9. Sheets are looked up by the same names as the layout entries, so renaming a sheet
  // in the layout means renaming it here too.
  region.headers_before_rows = [](xlsx::Workbook& workbook,
                                  const std::vector<PreparedItem>& items) {
    // The order numbers and the date are computed once and shared by all four sheets, so every
    // header shows the same values.
    const CellValue orders{build_order_numbers(items)};
    const CellValue today = today_date();
    xlsx::Worksheet& product = workbook.sheet("商品信息清单");
    set_source_value(CellAt(product, 2, 4), orders);
    set_if_writable(CellAt(product, 2, 14), today);
    xlsx::Worksheet& invoice = workbook.sheet("发票");
    set_source_value(CellAt(invoice, 9, 9), orders);
    invoice.set_value(10, 9, today);
    set_source_value(CellAt(workbook.sheet("箱单"), 10, 8), orders);
    set_source_value(CellAt(workbook.sheet("合同"), 2, 7), orders);
  };
  return region;
}

}  // namespace

// Built on the first call and kept as a function-local static for the rest of the program, so the
// returned reference stays valid across calls.
const RegionFill& qingbaijiang_layout() {
  static const RegionFill layout = build_qingbaijiang_layout();
  return layout;
}

PopulateResult populate_qingbaijiang_workbook(const PopulateArgs& args) {
  return populate_region(args, qingbaijiang_layout());
}

}  // namespace tarnwick::gen
