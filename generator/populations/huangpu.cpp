// Huangpu: contract, combined invoice and packing list, packing detail and the split-order
// detail, with the order numbers and today's date in the contract's header.
#include "generator/sheet_fill.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

// Each sheet entry maps template columns (1 is column A) to item fields, with data from
// first_data_row on and the template's total row, label and summed columns for the totals line.
RegionFill build_huangpu_layout() {
  RegionFill region;
  region.default_title = "发票箱单合同-黄埔";
  // Amount formulas multiply quantity by price on the same row. In the contract, E and F are
  // columns 5 and 6, mapped to Qty and Price, and the unmapped column 7 takes the product. The
  // invoice does the same with G and H into column 9. The packing detail has no amount.
  region.sheets = {
      {.name = "合同",
       .result_key = "contractTotalRow",
       .first_data_row = 19,
       .template_total_row = 53,
       .first_column = 1,
       .last_column = 10,
       .mapping = {{1, Field::Index}, {2, Field::Sku}, {3, Field::Description}, {4, Field::ItemNo}, {5, Field::Qty},
                   {6, Field::Price}, {8, Field::Unit}, {9, Field::Origin}, {10, Field::OrderNo}},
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
       .mapping = {{1, Field::Index}, {2, Field::Sku}, {3, Field::Description}, {4, Field::Spec}, {5, Field::ItemNo},
                   {6, Field::Unit}, {7, Field::Qty}, {8, Field::Price}, {10, Field::UnitWeight},
                   {11, Field::NetWeight}, {12, Field::GrossWeight}, {13, Field::Upc}, {14, Field::Origin}},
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
       .mapping = {{2, Field::Description}, {3, Field::ItemNo}, {4, Field::Qty}, {6, Field::NetWeight},
                   {7, Field::GrossWeight}},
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
       .mapping = {{1, Field::OrderNo}, {2, Field::Description}, {3, Field::Sku}, {4, Field::ItemNo}, {5, Field::Qty},
                   {6, Field::Price}, {8, Field::UnitWeight}, {9, Field::GrossWeight}},
       .amount = AmountFormula{7, "=E{row}*F{row}"},
       .label_column = 1,
       .label = "Total：",
       .sum_columns = {5, 7, 8, 9},
       .total_amount_column = 7},
  };
  // Fills the contract's header before the item rows: cell (3, 7) gets the order numbers built
  // from all items, and cell (4, 7) gets today's date.
  region.headers_before_rows = [](xlsx::Workbook& workbook,
                                  const std::vector<PreparedItem>& items) {
    xlsx::Worksheet& contract = workbook.sheet("合同");
    set_source_value(CellAt(contract, 3, 7), CellValue{build_order_numbers(items)});
    contract.set_value(4, 7, today_date());
  };
  return region;
}

}  // namespace

// Built once on first use and shared by every later call.
const RegionFill& huangpu_layout() {
  static const RegionFill layout = build_huangpu_layout();
  return layout;
}

// All the filling is done by populate_region; this population adds only its layout.
PopulateResult populate_huangpu_workbook(const PopulateArgs& args) {
  return populate_region(args, huangpu_layout());
}

}  // namespace tarnwick::gen
