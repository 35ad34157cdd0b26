// Ningbo: packing list, invoice and contract on fixed rows; no header cells.
#include "generator/sheet_fill.h"

namespace tarnwick::gen {

namespace {

// The newline splits the total label over two lines, English above Chinese, on every sheet.
const char* const kTotalLabel = "TOTAL\n总计";

// No headers_before_rows is set, so only the item rows and totals are filled.
RegionFill build_ningbo_layout() {
  RegionFill region;
  region.default_title = "发票箱单合同-宁波";
  // The packing list has no amount and writes the barcode in both columns 6 and 13. The invoice
  // starts at column 2 and puts F times G (quantity by price) into column 8. The contract puts E
  // times F into column 7.
  region.sheets = {
      {.name = "装箱单",
       .result_key = "packingTotalRow",
       .first_data_row = 21,
       .template_total_row = 43,
       .first_column = 1,
       .last_column = 13,
       .mapping = {{3, Field::Sku}, {4, Field::OrderNo}, {5, Field::ItemNo}, {6, Field::Upc},
                   {7, Field::Description}, {8, Field::Origin}, {9, Field::Qty}, {10, Field::Spec},
                   {11, Field::NetWeight}, {12, Field::GrossWeight}, {13, Field::Upc}},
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
       .mapping = {{4, Field::Description}, {5, Field::Origin}, {6, Field::Qty}, {7, Field::Price}},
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
       .mapping = {{3, Field::Description}, {4, Field::Origin}, {5, Field::Qty}, {6, Field::Price}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 1,
       .label = kTotalLabel,
       .sum_columns = {5, 7},
       .total_amount_column = 7},
  };
  return region;
}

}  // namespace

// Built once on first use and shared by every later call.
const RegionFill& ningbo_layout() {
  static const RegionFill layout = build_ningbo_layout();
  return layout;
}

PopulateResult populate_ningbo_workbook(const PopulateArgs& args) {
  return populate_region(args, ningbo_layout());
}

}  // namespace tarnwick::gen
