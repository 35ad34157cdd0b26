// Zhengzhou: one invoice sheet with a contract-number line and a date line at the top.
#include "common/time.h"
#include "generator/sheet_fill.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

// Lays out a single invoice sheet whose items start at row 10. The amount in column 8 is Qty (F)
// times Price (G), and quantity, amount and net weight (columns 6, 8 and 11) are summed.
RegionFill build_zhengzhou_layout() {
  RegionFill region;
  region.default_title = "发票-郑州";
  region.sheets = {
      {.name = "发票",
       .result_key = "invoiceTotalRow",
       .first_data_row = 10,
       .template_total_row = 24,
       .first_column = 1,
       .last_column = 13,
       .mapping = {{1, Field::Index}, {3, Field::Sku}, {4, Field::Upc}, {5, Field::Description}, {6, Field::Qty},
                   {7, Field::Price}, {9, Field::Origin}, {10, Field::Unit}, {11, Field::NetWeight},
                   {12, Field::OrderNo}, {13, Field::UnitWeight}},
       .amount = AmountFormula{8, "=F{row}*G{row}"},
       .label_column = 1,
       .label = "TOTAL:",
       .sum_columns = {6, 8, 11},
       .total_amount_column = 8},
  };
  // Runs after the item area is cleared, not before the rows, and writes into G1 and G2. G1 gets
  // the order numbers after a contract label, and G2 gets the local date as eight digits, year
  // then month then day.
  region.headers_after_clearing = [](xlsx::Workbook& workbook,
                                     const std::vector<PreparedItem>& items) {
    xlsx::Worksheet& invoice = workbook.sheet("发票");
    set_source_value(CellAt(invoice, 1, 7), CellValue{"Contract No.：" + build_order_numbers(items)});
    invoice.set_value(2, 7, CellValue{"Date: " + local_time_text("%Y%m%d")});
  };
  return region;
}

}  // namespace

const RegionFill& zhengzhou_layout() {
  static const RegionFill layout = build_zhengzhou_layout();
  return layout;
}

PopulateResult populate_zhengzhou_workbook(const PopulateArgs& args) {
  return populate_region(args, zhengzhou_layout());
}

}  // namespace tarnwick::gen
