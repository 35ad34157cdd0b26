// Huangpu: contract, combined invoice and packing list, packing detail and the split-order
// detail, with the order numbers and today's date in the contract's header.
#include "generator/sheet_fill.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

RegionFill huangpu_region() {
  RegionFill region;
  region.default_title = "发票箱单合同-黄埔";
  region.sheets = {
      {.name = "合同",
       .result_key = "contractTotalRow",
       .first_data_row = 19,
       .template_total_row = 53,
       .first_column = 1,
       .last_column = 10,
       .mapping = {{1, "index"}, {2, "sku"}, {3, "description"}, {4, "item_no"}, {5, "qty"},
                   {6, "price"}, {8, "unit"}, {9, "origin"}, {10, "order_no"}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 2,
       .label = "TOTAL:",
       .sum_columns = {5, 7},
       .total_amount_column = 7},
      {.name = "发票&装箱单",
       .result_key = "invoiceTotalRow",
       .first_data_row = 15,
       .template_total_row = 44,
       .first_column = 1,
       .last_column = 14,
       .mapping = {{1, "index"}, {2, "sku"}, {3, "description"}, {4, "spec"}, {5, "item_no"},
                   {6, "unit"}, {7, "qty"}, {8, "price"}, {10, "unit_weight"},
                   {11, "net_weight"}, {12, "gross_weight"}, {13, "upc"}, {14, "origin"}},
       .amount = AmountFormula{9, "=G{row}*H{row}"},
       .label_column = 2,
       .label = "TOTAL：",
       .sum_columns = {7, 9, 10, 11, 12},
       .total_amount_column = 9},
      {.name = "装箱明细",
       .result_key = "packingDetailTotalRow",
       .first_data_row = 11,
       .template_total_row = 37,
       .first_column = 1,
       .last_column = 10,
       .mapping = {{2, "description"}, {3, "item_no"}, {4, "qty"}, {6, "net_weight"},
                   {7, "gross_weight"}},
       .amount = std::nullopt,
       .label_column = 1,
       .label = "Total：",
       .sum_columns = {4, 6, 7},
       .total_amount_column = std::nullopt},
      {.name = "分单明细表（超过1个采购单号必填）",
       .result_key = "splitDetailTotalRow",
       .first_data_row = 6,
       .template_total_row = 34,
       .first_column = 1,
       .last_column = 9,
       .mapping = {{1, "order_no"}, {2, "description"}, {3, "sku"}, {4, "item_no"}, {5, "qty"},
                   {6, "price"}, {8, "unit_weight"}, {9, "gross_weight"}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 1,
       .label = "Total：",
       .sum_columns = {5, 7, 8, 9},
       .total_amount_column = 7},
  };
  region.headers_before_rows = [](xlsx::Workbook& workbook,
                                  const std::vector<PreparedItem>& items) {
    xlsx::Worksheet& contract = workbook.sheet("合同");
    contract.set_value(3, 7, CellValue{build_order_numbers(items)});
    contract.set_value(4, 7, today_date());
  };
  return region;
}

}  // namespace

Json populate_huangpu_workbook(const PopulateArgs& args) {
  static const RegionFill region = huangpu_region();
  return populate_region(args, region);
}

}  // namespace tarnwick::gen
