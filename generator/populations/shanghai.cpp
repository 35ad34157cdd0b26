// Shanghai: packing list, invoice and contract of the base template. No rows are inserted: the
// template holds the items between row 24 and the rows marked "TOTAL", and the packing list
// carries a per-SKU remark from the template values.
#include <algorithm>
#include <cstdio>

#include "common/errors.h"
#include "common/utf8.h"
#include "generator/template_values.h"
#include "generator/sheet_fill.h"
#include "generator/toolkit.h"
#include "xlsx/cellref.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

constexpr int kMinReservedRows = 12;
// Column K of the packing list carries the template's own per-row gross-weight formula.
constexpr int kTemplateFormulaColumn = 11;
constexpr int kWeightColumn = 10;
constexpr int kRemarkColumn = 13;

RegionFill build_shanghai_layout() {
  const auto sales = [](const char* name, const char* result_key) {
    return SheetFill{.name = name,
                     .result_key = result_key,
                     .first_data_row = 24,
                     .template_total_row = 80,
                     .first_column = 2,
                     .last_column = 8,
                     .mapping = {{2, Field::Sku}, {3, Field::Sku}, {4, Field::Description},
                                 {5, Field::Qty}, {6, Field::Unit}, {7, Field::Price}},
                     .amount = AmountFormula{8, "=E{row}*G{row}"},
                     .label_column = 1,
                     .label = "",
                     .sum_columns = {5, 8},
                     .total_amount_column = 8,
                     .grows = false};
  };
  RegionFill region;
  region.default_title = std::string(DEFAULT_TEMPLATE_TITLE);
  region.sheets = {
      {.name = "装箱单",
       .result_key = "packingTotalRow",
       .first_data_row = 24,
       .template_total_row = 80,
       .first_column = 1,
       .last_column = 14,
       // J holds the weight formula and M the remark, written apart.
       .mapping = {{1, Field::Index}, {2, Field::Sku}, {3, Field::Sku}, {4, Field::Upc},
                   {5, Field::Description}, {6, Field::HsCode}, {7, Field::MergeOrigin},
                   {8, Field::Spec}, {9, Field::Qty}, {12, Field::OrderNo},
                   {14, Field::RecordOrigin}},
       .amount = std::nullopt,
       .label_column = 1,
       .label = "",
       .sum_columns = {9, 10, 11},
       .total_amount_column = std::nullopt,
       .grows = false},
      sales("发票", "invoiceTotalRow"),
      sales("合同", "contractTotalRow"),
  };
  return region;
}

// Kilogram factor in six significant digits ("%g": 0.5, 3, 1.5e-05).
std::string factor_text(double factor) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", factor);
  return buffer;
}

std::string origin_line(const std::vector<PreparedItem>& items) {
  std::vector<std::string> origins;
  for (const PreparedItem& item : items) {
    origins.push_back(item.record_origin.empty() ? item.merge_origin : item.record_origin);
  }
  std::string line = "货物原产地  ";
  const std::vector<std::string> unique = ordered_unique(origins);
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i != 0) line += " ";
    line += unique[i];
  }
  return line;
}

void write_packing_extras(xlsx::Worksheet& sheet, int row, const PreparedItem& item,
                          const TemplateValues& remarks) {
  if (is_number(item.kg_factor)) {
    sheet.set_value(row, kWeightColumn,
                    CellValue{"=I" + std::to_string(row) + "*" +
                              factor_text(number_of(item.kg_factor))});
  }
  const auto remark = remarks.find(item.sku);
  if (remark != remarks.end()) set_source_value(CellAt(sheet, row, kRemarkColumn), remark->second);
}

// The packing list's net weight comes from the specification's grams or millilitres alone: an
// item whose specification has none leaves its weight cell blank, and the printed total lacks it.
std::optional<Warning> weight_gap_warning(const xlsx::Worksheet& packing, const std::vector<PreparedItem>& items,
                                          int first_row, int total_row) {
  std::vector<std::string> skus, cells;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (is_number(items[k].kg_factor)) continue;
    skus.push_back(items[k].sku);
    cells.push_back(xlsx::cell_ref(first_row + static_cast<int>(k), kWeightColumn));
  }
  if (skus.empty()) return std::nullopt;
  const std::string total = xlsx::cell_ref(total_row, kWeightColumn);
  Warnings warning;
  warning.add_output(packing.name(), total_row, kWeightColumn,
                     "输出工作表「" + packing.name() + "」的净重按规格中的克或毫升数计算，SKU " + sku_list(skus) +
                         " 的规格中没有（" + cells.front() + (cells.size() > 1 ? " 等" : "") +
                         "为空）：" + total + " 的净重合计及由净重得出的毛重不含这些商品，请核对后手工补填");
  return warning.take().front();
}

}  // namespace

const RegionFill& shanghai_layout() {
  static const RegionFill layout = build_shanghai_layout();
  return layout;
}

PopulateResult populate_workbook(const PopulateArgs& args) {
  const PreparedItems prepared = prepare_items(args.merge, args.record, args.purchase);
  const std::vector<PreparedItem>& items = prepared.items;
  const int n = static_cast<int>(items.size());
  const std::vector<SheetFill>& fills = shanghai_layout().sheets;
  const std::string title = args.title.value_or(std::string(DEFAULT_TEMPLATE_TITLE));
  build_output_name(items, title);  // a name that cannot be made fails before any work

  xlsx::Workbook workbook = xlsx::Workbook::open(args.draft);
  std::vector<xlsx::Worksheet*> sheets;
  for (const SheetFill& fill : fills) sheets.push_back(workbook.find_sheet(fill.name));
  if (std::find(sheets.begin(), sheets.end(), nullptr) != sheets.end()) {
    throw ValueError("模板需包含装箱单、发票、合同三张 Sheet");
  }
  xlsx::Worksheet& packing = *sheets[0];
  const int first = fills[0].first_data_row;
  if (utf8::trim(as_text(packing.value(first - 1, 1))) != "MARKS NO.") {
    throw ValueError("模板第 23 行标记未成功删除");
  }
  // The items must fit above each sheet's total row: nothing is inserted here.
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const int first_row = fills[i].first_data_row;
    check_capacity(fills[i].name, find_total_row(*sheets[i], first_row) - first_row, n);
  }
  const TemplateValues remarks =
      args.template_values ? *args.template_values : snapshot_template_values(workbook);

  set_source_value(CellAt(packing, 4, 6), CellValue{build_order_header(items)});
  packing.set_value(5, 2, today_date());
  set_source_value(CellAt(packing, 18, 1), CellValue{origin_line(items)});

  const int reserved = std::max(n, kMinReservedRows);
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& fill = fills[i];
    clear_rows(*sheets[i], fill.first_data_row, reserved, fill.first_column, fill.last_column,
               i == 0 ? std::set<int>{kTemplateFormulaColumn} : std::set<int>{});
  }

  for (int k = 1; k <= n; ++k) {
    const PreparedItem& item = items[k - 1];
    for (std::size_t i = 0; i < fills.size(); ++i) {
      const int row = fills[i].first_data_row + k - 1;
      write_item_row(*sheets[i], fills[i], row, item, k);
      if (i == 0) {
        write_packing_extras(packing, row, item, remarks);
        fit_row_height(packing, row, {kRemarkColumn});
      }
    }
  }

  std::vector<std::pair<std::string, int>> result_rows;
  std::vector<CellAt> total_amount_cells;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& fill = fills[i];
    const int last = fill.first_data_row + n - 1;
    const int total = find_total_row(*sheets[i], last + 1);
    for (int column : fill.sum_columns) {
      set_sum(*sheets[i], total, column, fill.first_data_row, last);
    }
    if (fill.total_amount_column) {
      total_amount_cells.emplace_back(*sheets[i], total, *fill.total_amount_column);
    }
    result_rows.emplace_back(fill.result_key, total);
    // The template rows left without an item are hidden, so that a short list prints on
    // the pages it needs rather than on pages of empty rows.
    for (int row = last + 1; row < total; ++row) sheets[i]->set_row_hidden(row, true);
  }
  mark_missing_price_totals(items, total_amount_cells);

  const auto unevaluated = finish_workbook(workbook, args.draft);
  PopulateResult result = build_populate_result(prepared, title, result_rows);
  if (auto gap = weight_gap_warning(packing, items, first, result_rows.front().second)) {
    result.warnings.push_back(std::move(*gap));
  }
  const std::vector<Warning> formula_warnings = unevaluated_formula_warnings(unevaluated);
  result.warnings.insert(result.warnings.end(), formula_warnings.begin(), formula_warnings.end());
  return result;
}

}  // namespace tarnwick::gen
