/*
 * Fills a regional template's item tables from SheetFill descriptions. populate_region prepares
 * the items, checks that sheets which cannot grow have room, and opens the draft. It then calls
 * prepare_data_areas (capacity, unmerging, clearing), write_data_areas (item rows, total rows,
 * missing-price marks) and unfilled_total_warnings, and finally finishes the workbook. These steps
 * take the worksheets and fills as parallel vectors indexed alike. The total rows returned by
 * prepare_data_areas are the rows every later step writes and reports. The region's two header
 * writers run on either side of the data-area preparation.
 */
#include "generator/sheet_fill.h"

#include "common/utf8.h"
#include "xlsx/cellref.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

// Characters that can continue a cell reference or a name; '$' counts among them.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Whether a formula refers to the cell `ref` ("B43", not "AB43" nor "B430").
bool refers_to(std::string_view formula, std::string_view ref) {
  // A match counts only if no name character touches it on either side. For ref "B43", "=B43*2"
  // matches, while "=AB43" and "=B430" do not. The search resumes at at + 1, so a rejected match
  // does not hide a later one.
  for (std::size_t at = formula.find(ref); at != std::string_view::npos; at = formula.find(ref, at + 1)) {
    const bool starts = at == 0 || !is_name_char(formula[at - 1]);
    const std::size_t end = at + ref.size();
    const bool ends = end == formula.size() || !is_name_char(formula[end]);
    if (starts && ends) return true;
  }
  return false;
}

// A header cell's text on one line ("箱数\nCartons" -> "箱数 Cartons").
std::string header_text(const xlsx::Worksheet& sheet, int row, int column) {
  // Line breaks become spaces and the result is trimmed, so the header fits inside the one-line
  // warning message.
  std::string text = as_text(sheet.value(row, column));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return utf8::trim(text);
}

}  // namespace

// Trace of "=F{row}*G{row}" with row 12: the first "{row}" is at 2, so "=F" and "12" are appended
// and start becomes 7. The next is at 9, so "*G" and "12" are appended and start becomes 14. The
// empty rest is then appended, giving "=F12*G12". A pattern without the placeholder comes back
// unchanged.
std::string expand_row_pattern(const std::string& pattern, int row) {
  static constexpr std::string_view kPlaceholder = "{row}";
  const std::string row_text = std::to_string(row);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = pattern.find(kPlaceholder); at != std::string::npos;
       at = pattern.find(kPlaceholder, start)) {
    out.append(pattern, start, at - start);
    out += row_text;
    start = at + kPlaceholder.size();
  }
  out.append(pattern, start, std::string::npos);
  return out;
}

// The amount formula's column counts as written, even when no field is mapped to it.
bool SheetFill::writes_column(int column) const {
  if (amount && amount->column == column) return true;
  for (const auto& [mapped, field] : mapping) {
    if (mapped == column) return true;
  }
  return false;
}

// Returns the first mapping entry for the field.
std::optional<int> SheetFill::column_of(Field field) const {
  for (const auto& [column, mapped] : mapping) {
    if (mapped == field) return column;
  }
  return std::nullopt;
}

std::vector<int> wrapped_columns(const SheetFill& fill) {
  std::vector<int> columns;
  for (const auto& [column, field] : fill.mapping) {
    // Takes every mapped column whose field is_text_field rejects, plus the order-number column.
    if (!is_text_field(field) || field == Field::OrderNo) columns.push_back(column);
  }
  return columns;
}

void write_item_row(xlsx::Worksheet& sheet, const SheetFill& fill, int row,
                    const PreparedItem& item, int index) {
  // The mapped fields go in first so that the row height is fitted to their texts. The amount
  // formula is written after them, so if its column is also mapped, the formula wins. The
  // missing-price mark is then placed on that amount cell.
  set_row_fields(sheet, row, item, index, fill.mapping);
  fit_row_height(sheet, row, wrapped_columns(fill));
  if (fill.amount) {
    sheet.set_value(row, fill.amount->column,
                    CellValue{expand_row_pattern(fill.amount->pattern, row)});
    mark_missing_price_cells(item, {CellAt(sheet, row, fill.amount->column)});
  }
}

std::vector<int> prepare_data_areas(const std::vector<xlsx::Worksheet*>& sheets,
                                    const std::vector<SheetFill>& fills, int item_count) {
  std::vector<int> total_rows;
  // Three separate passes, each over all sheets: every capacity insertion happens before any
  // unmerging, and all unmerging before any clearing. The unmerging and clearing use the total
  // rows after insertion, covering rows first_data_row through total row - 1 and columns
  // first_column through last_column.
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& f = fills[i];
    total_rows.push_back(ensure_capacity(*sheets[i], f.first_data_row, f.template_total_row,
                                         item_count, f.first_column, f.last_column));
  }
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& f = fills[i];
    unmerge_intersecting(*sheets[i], f.first_data_row, total_rows[i] - 1, f.first_column,
                         f.last_column);
  }
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& f = fills[i];
    clear_rows(*sheets[i], f.first_data_row, total_rows[i] - f.first_data_row, f.first_column,
               f.last_column);
  }
  return total_rows;
}

void write_data_areas(const std::vector<xlsx::Worksheet*>& sheets,
                      const std::vector<SheetFill>& fills, const std::vector<PreparedItem>& items,
                      const std::vector<int>& total_rows) {
  const int n = static_cast<int>(items.size());
  // Item k (1-based) goes to row first_data_row + k - 1 of every sheet, with k as its index. With
  // first_data_row 12, the third item lands on row 14 with index 3.
  for (int k = 1; k <= n; ++k) {
    const PreparedItem& item = items[k - 1];
    for (std::size_t i = 0; i < fills.size(); ++i) {
      write_item_row(*sheets[i], fills[i], fills[i].first_data_row + k - 1, item, k);
    }
  }
  std::vector<CellAt> total_amount_cells;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& f = fills[i];
    xlsx::Worksheet& sheet = *sheets[i];
    const int total_row = total_rows[i];
    sheet.set_value(total_row, f.label_column, CellValue{f.label});
    for (int column : f.sum_columns) {
      // Each sum column of the total row sums the item rows only. For example, first_data_row 12
      // with three items sums rows 12 to 14.
      set_sum(sheet, total_row, column, f.first_data_row, f.first_data_row + n - 1);
    }
    if (f.total_amount_column) {
      // The total amount cells of all sheets are gathered first and marked in a single call once
      // every sheet is written.
      total_amount_cells.emplace_back(sheet, total_row, *f.total_amount_column);
    }
  }
  mark_missing_price_totals(items, total_amount_cells);
}

std::vector<Warning> unfilled_total_warnings(const std::vector<xlsx::Worksheet*>& sheets,
                                             const std::vector<SheetFill>& fills,
                                             const std::vector<int>& total_rows) {
  Warnings warnings;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const SheetFill& f = fills[i];
    const xlsx::Worksheet& sheet = *sheets[i];
    for (int column : f.sum_columns) {
      // Only sum columns that no item row writes are reported.
      if (f.writes_column(column)) continue;
      const std::string letter = xlsx::column_letter(column);
      const std::string total = letter + std::to_string(total_rows[i]);
      std::vector<std::string> users;
      // Collects every other formula cell on the same sheet that names the total cell by its plain
      // reference. The total cell's own formula is skipped.
      sheet.for_each_formula([&](int row, int c, std::string_view formula) {
        if (row != total_rows[i] || c != column) {
          if (refers_to(formula, total)) users.push_back(xlsx::cell_ref(row, c));
        }
      });
      // The header is read from the row just above the first data row.
      const std::string header = header_text(sheet, f.first_data_row - 1, column);
      std::string message = "输出工作表「" + f.name + "」单元格 " + total + " 是 " + letter + " 列" +
                            (header.empty() ? "" : "「" + header + "」") +
                            "的合计，来源表不提供此项，各明细行为空，合计为 0";
      if (!users.empty()) {
        message += "，引用它的单元格 ";
        for (std::size_t u = 0; u < users.size(); ++u) message += (u ? "、" : "") + users[u];
        message += " 也按 0 显示";
      }
      message += "：请在导出的文件中手工填写后再使用";
      // One warning per unfilled sum column of each sheet, placed at that column of the total row.
      warnings.add_output(f.name, total_rows[i], column, std::move(message));
    }
  }
  return warnings.take();
}

PopulateResult populate_region(const PopulateArgs& args, const RegionFill& region) {
  const PreparedItems prepared = prepare_items(args.merge, args.record, args.purchase);
  const int n = static_cast<int>(prepared.items.size());
  const std::string title = args.title.value_or(region.default_title);
  build_output_name(prepared.items, title);  // a name that cannot be made fails before any work
  for (const SheetFill& f : region.sheets) {
    // Sheets that cannot grow are checked against the item count before the draft is opened. A
    // shortage therefore fails before any workbook work is done.
    if (!f.grows) check_capacity(f.name, f.template_capacity(), n);
  }
  xlsx::Workbook workbook = xlsx::Workbook::open(args.draft);
  std::vector<xlsx::Worksheet*> sheets;
  for (const SheetFill& f : region.sheets) sheets.push_back(&workbook.sheet(f.name));

  // Runs before any rows are inserted, while the template still has its original geometry. The
  // second writer runs only after clearing, so its cells are not cleared.
  if (region.headers_before_rows) region.headers_before_rows(workbook, prepared.items);
  const std::vector<int> total_rows =
      prepare_data_areas(sheets, region.sheets, n);
  if (region.headers_after_clearing) region.headers_after_clearing(workbook, prepared.items);
  write_data_areas(sheets, region.sheets, prepared.items, total_rows);
  const std::vector<Warning> unfilled = unfilled_total_warnings(sheets, region.sheets, total_rows);
  // The formulas finish_workbook could not evaluate become warnings in the result.
  const auto unevaluated = finish_workbook(workbook, args.draft);

  std::vector<std::pair<std::string, int>> result_rows;
  for (std::size_t i = 0; i < region.sheets.size(); ++i) {
    result_rows.emplace_back(region.sheets[i].result_key, total_rows[i]);
  }
  // Total rows are reported under each sheet's result key, in region order. The unfilled-total
  // warnings are appended before the formula warnings.
  PopulateResult result = build_populate_result(prepared, title, result_rows);
  const std::vector<Warning> formula_warnings = unevaluated_formula_warnings(unevaluated);
  result.warnings.insert(result.warnings.end(), unfilled.begin(), unfilled.end());
  result.warnings.insert(result.warnings.end(), formula_warnings.begin(), formula_warnings.end());
  return result;
}

}  // namespace tarnwick::gen
