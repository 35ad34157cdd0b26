// Shanghai: packing list, invoice and contract of the base template. No rows are inserted: the
// template holds the items between row 24 and the rows marked "TOTAL", and the packing list
// carries a per-SKU remark from the template values.
#include <algorithm>
#include <cstdio>

#include "common/errors.h"
#include "common/utf8.h"
#include "generator/template_values.h"
#include "generator/toolkit.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

constexpr int kFirstRow = 24;
constexpr int kMinReservedRows = 12;

const char* const kPacking = "装箱单";
const char* const kInvoice = "发票";
const char* const kContract = "合同";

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

void write_packing_row(xlsx::Worksheet& sheet, int row, int index, const PreparedItem& item,
                       const TemplateValues& remarks) {
  sheet.set_value(row, 1, CellValue{std::int64_t{index}});
  set_text(CellAt(sheet, row, 2), CellValue{item.sku});
  set_text(CellAt(sheet, row, 3), CellValue{item.sku});
  set_text(CellAt(sheet, row, 4), CellValue{item.upc});
  sheet.set_value(row, 5, CellValue{item.description});
  set_text(CellAt(sheet, row, 6), CellValue{item.hs_code});
  sheet.set_value(row, 7, CellValue{item.merge_origin});
  sheet.set_value(row, 8, CellValue{item.spec});
  sheet.set_value(row, 9, item.qty);
  if (is_number(item.kg_factor)) {
    sheet.set_value(row, 10,
                    CellValue{"=I" + std::to_string(row) + "*" +
                              factor_text(number_of(item.kg_factor))});
  }
  set_text(CellAt(sheet, row, 12), CellValue{item.order_no});
  const auto remark = remarks.find(item.sku);
  if (remark != remarks.end()) sheet.set_value(row, 13, remark->second);
  sheet.set_value(row, 14, CellValue{item.record_origin});
}

void write_sales_row(xlsx::Worksheet& sheet, int row, const PreparedItem& item) {
  set_text(CellAt(sheet, row, 2), CellValue{item.sku});
  set_text(CellAt(sheet, row, 3), CellValue{item.sku});
  sheet.set_value(row, 4, CellValue{item.description});
  sheet.set_value(row, 5, item.qty);
  sheet.set_value(row, 6, CellValue{item.unit});
  set_price_cell(CellAt(sheet, row, 7), item);
  const std::string r = std::to_string(row);
  sheet.set_value(row, 8, CellValue{"=E" + r + "*G" + r});
  mark_missing_price_cells(item, {CellAt(sheet, row, 8)});
}

void write_sum_formulas(xlsx::Worksheet& sheet, int total_row, std::initializer_list<int> columns,
                        int last) {
  for (int column : columns) set_sum(sheet, total_row, column, kFirstRow, last);
}

}  // namespace

Json populate_workbook(const PopulateArgs& args) {
  const PreparedItems prepared = prepare_items(args.merge, args.record, args.purchase);
  const std::vector<PreparedItem>& items = prepared.items;
  const int n = static_cast<int>(items.size());

  xlsx::Workbook workbook = xlsx::Workbook::open(args.draft);
  xlsx::Worksheet* packing = workbook.find_sheet(kPacking);
  xlsx::Worksheet* invoice = workbook.find_sheet(kInvoice);
  xlsx::Worksheet* contract = workbook.find_sheet(kContract);
  if (packing == nullptr || invoice == nullptr || contract == nullptr) {
    throw ValueError("模板需包含装箱单、发票、合同三张 Sheet");
  }
  if (utf8::trim(as_text(packing->value(23, 1))) != "MARKS NO.") {
    throw ValueError("模板第 23 行标记未成功删除");
  }
  const TemplateValues remarks =
      args.template_values ? *args.template_values : snapshot_template_values(workbook);

  packing->set_value(4, 6, CellValue{build_order_header(items)});
  packing->set_value(5, 2, today_date());
  packing->set_value(18, 1, CellValue{origin_line(items)});

  const int reserved = std::max(n, kMinReservedRows);
  clear_rows(*packing, kFirstRow, reserved, 1, 14, {11});
  clear_rows(*invoice, kFirstRow, reserved, 2, 8);
  clear_rows(*contract, kFirstRow, reserved, 2, 8);

  for (int k = 1; k <= n; ++k) {
    const int row = kFirstRow + k - 1;
    const PreparedItem& item = items[k - 1];
    write_packing_row(*packing, row, k, item, remarks);
    write_sales_row(*invoice, row, item);
    write_sales_row(*contract, row, item);
  }

  const int last = kFirstRow + n - 1;
  const int packing_total = find_total_row(*packing, last + 1);
  const int invoice_total = find_total_row(*invoice, last + 1);
  const int contract_total = find_total_row(*contract, last + 1);
  write_sum_formulas(*packing, packing_total, {9, 10, 11}, last);
  write_sum_formulas(*invoice, invoice_total, {5, 8}, last);
  write_sum_formulas(*contract, contract_total, {5, 8}, last);
  mark_missing_price_totals(
      items, {CellAt(*invoice, invoice_total, 8), CellAt(*contract, contract_total, 8)});

  finish_workbook(workbook, args.draft);
  return build_populate_result(prepared, args.title.value_or(std::string(DEFAULT_TEMPLATE_TITLE)),
                               {{"packingTotalRow", packing_total},
                                {"invoiceTotalRow", invoice_total},
                                {"contractTotalRow", contract_total}});
}

}  // namespace tarnwick::gen
