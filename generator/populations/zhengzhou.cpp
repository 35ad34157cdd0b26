// Zhengzhou: one invoice sheet with a contract-number line and a date line at the top.
#include "common/time.h"
#include "generator/sheet_fill.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

RegionFill zhengzhou_region() {
  RegionFill region;
  region.default_title = "发票-郑州";
  region.sheets = {
      {.name = "发票",
       .result_key = "invoiceTotalRow",
       .first_data_row = 10,
       .template_total_row = 24,
       .first_column = 1,
       .last_column = 13,
       .mapping = {{1, "index"}, {3, "sku"}, {4, "upc"}, {5, "description"}, {6, "qty"},
                   {7, "price"}, {9, "origin"}, {10, "unit"}, {11, "net_weight"},
                   {12, "order_no"}, {13, "unit_weight"}},
       .amount = AmountFormula{8, "=F{row}*G{row}"},
       .label_column = 1,
       .label = "TOTAL:",
       .sum_columns = {6, 8, 11},
       .total_amount_column = 8},
  };
  region.headers_after_clearing = [](xlsx::Workbook& workbook,
                                     const std::vector<PreparedItem>& items) {
    xlsx::Worksheet& invoice = workbook.sheet("发票");
    invoice.set_value(1, 7, CellValue{"Contract No.：" + build_order_numbers(items)});
    invoice.set_value(2, 7, CellValue{"Date: " + local_time_text("%Y%m%d")});
  };
  return region;
}

}  // namespace

Json populate_zhengzhou_workbook(const PopulateArgs& args) {
  static const RegionFill region = zhengzhou_region();
  return populate_region(args, region);
}

}  // namespace tarnwick::gen
