// Qingbaijiang: product information list, invoice, packing list and contract, with the order
// numbers and today's date in their headers.
#include "generator/sheet_fill.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

RegionFill qingbaijiang_region() {
  RegionFill region;
  region.default_title = "报关资料-青白江";
  region.sheets = {
      {.name = "商品信息清单",
       .result_key = "productTotalRow",
       .first_data_row = 6,
       .template_total_row = 17,
       .first_column = 1,
       .last_column = 18,
       .mapping = {{1, "index"}, {2, "sku"}, {4, "description"}, {5, "english_name"},
                   {6, "upc"}, {7, "hs_code"}, {8, "qty"}, {9, "brand"}, {10, "brand_type"},
                   {11, "unit"}, {12, "spec"}, {13, "price"}, {15, "currency"},
                   {16, "net_weight"}, {17, "origin"}, {18, "declaration"}},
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
       .mapping = {{1, "index"}, {3, "description"}, {4, "origin"}, {5, "spec"}, {6, "qty"},
                   {7, "unit"}, {8, "price"}, {10, "currency"}, {11, "declaration"}},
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
       .mapping = {{1, "index"}, {3, "description"}, {4, "origin"}, {5, "spec"}, {6, "qty"},
                   {7, "unit"}, {8, "net_weight"}, {9, "gross_weight"}},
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
       .mapping = {{1, "index"}, {2, "description"}, {3, "brand"}, {4, "spec"}, {5, "qty"},
                   {6, "price"}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 1,
       .label = "总值Total",
       .sum_columns = {5, 7},
       .total_amount_column = 7},
  };
  region.headers_before_rows = [](xlsx::Workbook& workbook,
                                  const std::vector<PreparedItem>& items) {
    const CellValue orders{build_order_numbers(items)};
    const CellValue today = today_date();
    xlsx::Worksheet& product = workbook.sheet("商品信息清单");
    product.set_value(2, 4, orders);
    set_if_writable(CellAt(product, 2, 14), today);
    xlsx::Worksheet& invoice = workbook.sheet("发票");
    invoice.set_value(9, 9, orders);
    invoice.set_value(10, 9, today);
    workbook.sheet("箱单").set_value(10, 8, orders);
    workbook.sheet("合同").set_value(2, 7, orders);
  };
  return region;
}

}  // namespace

Json populate_qingbaijiang_workbook(const PopulateArgs& args) {
  static const RegionFill region = qingbaijiang_region();
  return populate_region(args, region);
}

}  // namespace tarnwick::gen
