// Ningbo: packing list, invoice and contract on fixed rows; no header cells.
#include "generator/sheet_fill.h"

namespace tarnwick::gen {

namespace {

const char* const kTotalLabel = "TOTAL\n总计";

RegionFill ningbo_region() {
  RegionFill region;
  region.default_title = "发票箱单合同-宁波";
  region.sheets = {
      {.name = "装箱单",
       .result_key = "packingTotalRow",
       .first_data_row = 21,
       .template_total_row = 43,
       .first_column = 1,
       .last_column = 13,
       .mapping = {{3, "sku"}, {4, "order_no"}, {5, "item_no"}, {6, "upc"},
                   {7, "description"}, {8, "origin"}, {9, "qty"}, {10, "spec"},
                   {11, "net_weight"}, {12, "gross_weight"}, {13, "upc"}},
       .amount = std::nullopt,
       .label_column = 1,
       .label = kTotalLabel,
       .sum_columns = {2, 9, 11, 12},
       .total_amount_column = std::nullopt},
      {.name = "发票",
       .result_key = "invoiceTotalRow",
       .first_data_row = 20,
       .template_total_row = 41,
       .first_column = 2,
       .last_column = 8,
       .mapping = {{4, "description"}, {5, "origin"}, {6, "qty"}, {7, "price"}},
       .amount = AmountFormula{8, "=F{row}*G{row}"},
       .label_column = 2,
       .label = kTotalLabel,
       .sum_columns = {6, 8},
       .total_amount_column = 8},
      {.name = "合同",
       .result_key = "contractTotalRow",
       .first_data_row = 20,
       .template_total_row = 42,
       .first_column = 1,
       .last_column = 7,
       .mapping = {{3, "description"}, {4, "origin"}, {5, "qty"}, {6, "price"}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 1,
       .label = kTotalLabel,
       .sum_columns = {5, 7},
       .total_amount_column = 7},
  };
  return region;
}

}  // namespace

Json populate_ningbo_workbook(const PopulateArgs& args) {
  static const RegionFill region = ningbo_region();
  return populate_region(args, region);
}

}  // namespace tarnwick::gen
