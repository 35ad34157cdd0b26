/*
 * Shared helpers for filling an output template: growing an item table and copying row formats,
 * clearing and writing cells as text or with the source's type, fitting row heights to wrapped
 * text, marking the cells of items without a price, building the order-number header and the
 * output file name, and finishing the workbook. finish_workbook fixes the order of the last steps:
 * simple cross-sheet references become values, formulas with "#REF!" are cleared, cached values
 * are written, full calculation on load is switched on, and the draft is saved. The formulas it
 * could not evaluate come back for unevaluated_formula_warnings, and build_populate_result gathers
 * the per-item findings into the result.
 */
#include "generator/toolkit.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/errors.h"
#include "common/utf8.h"
#include "xlsx/cellref.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

// These fields go through set_text with the "@" format, so codes made of digits are stored as text
// rather than turned into numbers.
bool is_text_field(Field field) {
  return field == Field::Sku || field == Field::Upc || field == Field::HsCode ||
         field == Field::ItemNo || field == Field::OrderNo;
}

// Capacity is the number of rows between the first data row and the template's total row. Example:
// first row 24, total row 30, nine items: capacity 6, so three rows are inserted at 30, rows 30 to
// 32 take row 29's format, and 33 is returned as the new total row. When the items fit, the
// template's total row comes back unchanged.
int ensure_capacity(xlsx::Worksheet& sheet, int first_data_row, int template_total_row,
                    int item_count, int first_column, int last_column) {
  const int capacity = std::max(0, template_total_row - first_data_row);
  if (item_count <= capacity) return template_total_row;
  const int extra = item_count - capacity;
  sheet.insert_rows(template_total_row, extra);
  // The last template data row lies above the insertion point and so stays where it was.
  const int source = std::max(first_data_row, template_total_row - 1);
  for (int row = template_total_row; row < template_total_row + extra; ++row) {
    copy_row_format(sheet, source, row, first_column, last_column);
  }
  return template_total_row + extra;
}

void copy_row_format(xlsx::Worksheet& sheet, int source_row, int target_row, int first_column,
                     int last_column) {
  // Row height is copied before any cell, and cells covered by a merge are left untouched.
  sheet.set_row_height(target_row, sheet.row_height(source_row));
  for (int column = first_column; column <= last_column; ++column) {
    if (sheet.is_covered(target_row, column)) continue;
    if (sheet.has_own_style(source_row, column)) {
      // The whole style carries number format, font, fill, border and alignment with it.
      sheet.set_style_index(target_row, column, sheet.style_index(source_row, column));
    } else {
      sheet.copy_format(source_row, column, target_row, column);
    }
  }
}

void unmerge_intersecting(xlsx::Worksheet& sheet, int first_row, int last_row, int first_column,
                          int last_column) {
  // The ranges are copied first so the loop walks a fixed list while unmerge changes the sheet's
  // own. Any range sharing at least one cell with the rectangle, edges included, is unmerged
  // whole.
  const std::vector<xlsx::CellRange> ranges = sheet.merged_ranges();
  for (const xlsx::CellRange& range : ranges) {
    if (range.last_row >= first_row && range.first_row <= last_row &&
        range.last_column >= first_column && range.first_column <= last_column) {
      sheet.unmerge(range);
    }
  }
}

void clear_rows(xlsx::Worksheet& sheet, int first_row, int row_count, int first_column,
                int last_column, const std::set<int>& skip_columns) {
  // Clears row_count rows from first_row; skipped columns and merge-covered cells keep their
  // values.
  for (int row = first_row; row < first_row + row_count; ++row) {
    for (int column = first_column; column <= last_column; ++column) {
      if (skip_columns.count(column) != 0) continue;
      if (sheet.is_covered(row, column)) continue;
      sheet.clear_value(row, column);
    }
  }
}

void set_text(const CellAt& cell, const CellValue& value) {
  cell.sheet->set_text(cell.row, cell.column, as_text(value));
  // The text format is set as well, so the cell stays text when edited.
  cell.sheet->set_number_format(cell.row, cell.column, "@");
}

// Text goes through set_text and so is stored as text; every other value keeps its type through
// set_value.
void set_source_value(const CellAt& cell, const CellValue& value) {
  if (is_text(value)) {
    cell.sheet->set_text(cell.row, cell.column, text_of(value));
  } else {
    cell.sheet->set_value(cell.row, cell.column, value);
  }
}

namespace {

constexpr double kDefaultColumnWidth = 8.43;
constexpr double kDefaultRowHeight = 15;
constexpr double kLineHeight = 12;  // points per line of 9 pt text
constexpr double kRowPadding = 3;

// Width of a text in column-width units at 9 pt: about one unit for a Latin character and
// 1.6 for a CJK one; one entry per line.
std::vector<double> line_widths(std::string_view text) {
  // Code points below U+1100 count 0.9 and all others 1.6; each newline opens a new entry.
  // Example: "AB\n中" gives {1.8, 1.6}.
  std::vector<double> widths(1, 0.0);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::next(text, i);
    if (cp == U'\n') {
      widths.push_back(0.0);
    } else {
      widths.back() += cp < 0x1100 ? 0.9 : 1.6;
    }
  }
  return widths;
}

}  // namespace

// For each text cell not covered by a merge, usable width is the column width (8.43 when unset)
// minus 1, at least 1, and each line needs ceil(width / usable) rows, at least one even when
// empty. Example: width 10 gives 9; lines of 20 and 4 units need 3 + 1 = 4 lines, so the height is
// 4 x 12 + 3 = 51 points. The row only grows: a single line, or a row already taller, is left
// alone.
void fit_row_height(xlsx::Worksheet& sheet, int row, const std::vector<int>& columns) {
  int lines = 1;
  for (int column : columns) {
    const CellValue value = sheet.value(row, column);
    if (!is_text(value) || sheet.is_covered(row, column)) continue;
    // A little of the width goes to the cell margins.
    const double width =
        std::max(1.0, sheet.column_width(column).value_or(kDefaultColumnWidth) - 1.0);
    int needed = 0;
    for (double w : line_widths(text_of(value))) {
      needed += std::max(1, static_cast<int>(std::ceil(w / width)));
    }
    lines = std::max(lines, needed);
  }
  if (lines <= 1) return;
  const double height = lines * kLineHeight + kRowPadding;
  if (height > sheet.row_height(row).value_or(kDefaultRowHeight)) {
    sheet.set_row_height(row, height);
  }
}

void set_if_writable(const CellAt& cell, const CellValue& value) {
  if (cell.sheet->is_covered(cell.row, cell.column)) return;
  set_source_value(cell, value);
}

void set_row_fields(xlsx::Worksheet& sheet, int row, const PreparedItem& item, int index,
                    const FieldMapping& mapping) {
  for (const auto& [column, field] : mapping) {
    const CellValue value =
        field == Field::Index ? CellValue{std::int64_t{index}} : item_value(item, field);
    if (is_text_field(field)) {
      set_text(CellAt(sheet, row, column), value);
    } else {
      set_source_value(CellAt(sheet, row, column), value);
    }
    // Each price cell written for an item without a price is filled with MISSING_PRICE_FILL at
    // once.
    if (field == Field::Price) mark_missing_price_cells(item, {CellAt(sheet, row, column)});
  }
}

void set_price_cell(const CellAt& cell, const PreparedItem& item) {
  set_source_value(cell, item_value(item, Field::Price));
  mark_missing_price_cells(item, {cell});
}

// Writes a column sum; column 5 with rows 24 to 39 gives "=SUM(E24:E39)".
void set_sum(xlsx::Worksheet& sheet, int row, int column, int first_row, int last_row) {
  const std::string letter = xlsx::column_letter(column);
  sheet.set_value(row, column,
                  CellValue{"=SUM(" + letter + std::to_string(first_row) + ":" + letter +
                            std::to_string(last_row) + ")"});
}

void mark_price_cells(const std::vector<CellAt>& cells) {
  for (const CellAt& cell : cells) {
    // Cells covered by a merge get no fill.
    if (cell.sheet->is_covered(cell.row, cell.column)) continue;
    cell.sheet->set_solid_fill(cell.row, cell.column, MISSING_PRICE_FILL);
  }
}

void mark_price_cells(std::initializer_list<CellAt> cells) {
  mark_price_cells(std::vector<CellAt>(cells));
}

void mark_missing_price_cells(const PreparedItem& item, std::initializer_list<CellAt> cells) {
  if (item.price_missing) mark_price_cells(cells);
}

// When any item lacks a price, every given total cell is marked, not only those tied to that item.
void mark_missing_price_totals(const std::vector<PreparedItem>& items,
                               const std::vector<CellAt>& cells) {
  const bool any = std::any_of(items.begin(), items.end(),
                               [](const PreparedItem& item) { return item.price_missing; });
  if (any) mark_price_cells(cells);
}

std::vector<std::string> missing_price_skus(const std::vector<PreparedItem>& items) {
  std::vector<std::string> skus;
  for (const PreparedItem& item : items) {
    if (item.price_missing) skus.push_back(item.sku);
  }
  return skus;
}

// Items whose SKU has no record entry, in item order, with repeats kept.
std::vector<std::string> missing_record_skus(const std::vector<PreparedItem>& items,
                                             const RecordLookup& records) {
  std::vector<std::string> skus;
  for (const PreparedItem& item : items) {
    if (records.find(item.sku) == records.end()) skus.push_back(item.sku);
  }
  return skus;
}

// Only column A is searched, case-sensitively, from first_row (at least row 1); a sheet without
// such a row raises ValueError.
int find_total_row(xlsx::Worksheet& sheet, int first_row) {
  const int last = sheet.max_row();
  for (int row = std::max(1, first_row); row <= last; ++row) {
    if (as_text(sheet.value(row, 1)).find("TOTAL") != std::string::npos) return row;
  }
  throw ValueError("TOTAL row not found in " + sheet.name());
}

// Keeps the first occurrence of each value in input order and drops empty values.
std::vector<std::string> ordered_unique(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    if (value.empty() || !seen.insert(value).second) continue;
    out.push_back(value);
  }
  return out;
}

// Splits each order number at "&" and drops empty pieces, then dedupes. Example: "A&B" yields A
// and B, the loop ending when start passes the size; "A&&B" yields A and B; an empty order number
// yields nothing.
std::vector<std::string> order_number_list(const std::vector<PreparedItem>& items) {
  std::vector<std::string> pieces;
  for (const PreparedItem& item : items) {
    const std::string& text = item.order_no;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t amp = text.find('&', start);
      if (amp == std::string::npos) amp = text.size();
      if (amp > start) pieces.push_back(text.substr(start, amp - start));
      start = amp + 1;
    }
  }
  return ordered_unique(pieces);
}

namespace {

// count limits how many leading parts are joined; npos joins them all.
std::string join(const std::vector<std::string>& parts, std::string_view separator,
                 std::size_t count = std::string::npos) {
  std::string out;
  const std::size_t n = std::min(count, parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// ASCII control characters and the nine listed punctuation marks are replaced in output names.
bool is_forbidden_name_char(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '/' || c == '\\' || c == '|' ||
         c == '?' || c == '*' || c == '"';
}

}  // namespace

std::string build_order_numbers(const std::vector<PreparedItem>& items) {
  return join(order_number_list(items), "&");
}

std::string build_order_header(const std::vector<PreparedItem>& items) {
  return "BIP采购单号：" + build_order_numbers(items);
}

namespace {

// UTF-16 units of a UTF-8 text: two for a code point past U+FFFF.
std::size_t utf16_units(std::string_view text) {
  // Example: "a中" is two units, while a character outside the BMP adds two.
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += utf8::next(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

bool fits_file_system(std::string_view name) {
  // Both the byte length and the UTF-16 length must stay within MAX_OUTPUT_NAME_UNITS.
  return name.size() <= MAX_OUTPUT_NAME_UNITS && utf16_units(name) <= MAX_OUTPUT_NAME_UNITS;
}

}  // namespace

// Orders A and B with title T give "BIPA&B-T.xlsx"; no orders give "报关模板-T.xlsx". Forbidden
// characters anywhere, title included, become "_", which keeps the byte length unchanged.
std::string build_output_name(const std::vector<PreparedItem>& items, std::string_view title) {
  constexpr std::size_t kMaxPrefixChars = 150;
  constexpr std::size_t kKeptOrders = 8;
  const std::vector<std::string> orders = order_number_list(items);
  const std::string suffix = "-" + std::string(title) + ".xlsx";
  const auto name_with = [&](const std::string& prefix) {
    std::string name = prefix + suffix;
    // The forbidden characters are all ASCII, so they never occur inside a multi-byte sequence.
    for (char& c : name) {
      if (is_forbidden_name_char(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
  };
  const auto shortened = [&](std::size_t kept) {
    // With 12 orders and eight kept: "BIP" + the first eight joined by "&" + "&等12单"; with none
    // kept, "BIP等12单".
    const std::string more = "等" + std::to_string(orders.size()) + "单";
    return "BIP" + join(orders, "&", kept) + (kept > 0 ? "&" : "") + more;
  };
  std::string name;
  if (orders.empty()) {
    name = name_with("报关模板");
  } else {
    const std::string all = "BIP" + join(orders, "&");
    name = name_with(all);
    if (utf8::length(all) > kMaxPrefixChars || !fits_file_system(name)) {
      // The first orders and the count; fewer orders until the name fits, since an order
      // number may be long on its own.
      std::size_t kept = std::min(kKeptOrders, orders.size() - 1);
      if (utf8::length(all) > kMaxPrefixChars) kept = std::min(kKeptOrders, orders.size());
      name = name_with(shortened(kept));
      while (!fits_file_system(name) && kept > 0) name = name_with(shortened(--kept));
    }
  }
  // Reached with an over-long name only when even "BIP等N单" or the fixed prefix cannot fit, so the
  // title alone is to blame.
  if (!fits_file_system(name)) {
    throw ValueError("导出模板标题过长，无法组成不超过 " + std::to_string(MAX_OUTPUT_NAME_UNITS) +
                     " 字节的文件名：" + std::string(title));
  }
  return name;
}

void check_capacity(std::string_view sheet, int capacity, int item_count) {
  if (item_count <= capacity) return;
  // A negative capacity is shown as 0.
  throw ValueError("该模板的「" + std::string(sheet) + "」最多容纳 " +
                   std::to_string(std::max(capacity, 0)) + " 项商品，来源数据有 " +
                   std::to_string(item_count) + " 项；请分批导出或改用可自动加行的模板");
}

namespace {

struct SimpleReference {
  std::string sheet;
  int row = 0;
  int column = 0;
};

// "=Sheet!A1" or "='Sheet name'!A1" and nothing else: no "$", no range, no lower case.
std::optional<SimpleReference> parse_simple_reference(std::string_view text) {
  if (text.size() < 4 || text[0] != '=') return std::nullopt;
  std::string_view rest = text.substr(1);
  SimpleReference ref;
  std::string_view address;
  if (rest[0] == '\'') {
    const std::size_t close = rest.find('\'', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (close + 1 >= rest.size() || rest[close + 1] != '!') return std::nullopt;
    ref.sheet = std::string(rest.substr(1, close - 1));
    address = rest.substr(close + 2);
  } else {
    const std::size_t bang = rest.find('!');
    if (bang == std::string_view::npos || bang == 0) return std::nullopt;
    const std::string_view name = rest.substr(0, bang);
    if (name.find('\'') != std::string_view::npos) return std::nullopt;
    ref.sheet = std::string(name);
    address = rest.substr(bang + 1);
  }
  std::size_t letters = 0;
  while (letters < address.size() && address[letters] >= 'A' && address[letters] <= 'Z') {
    ++letters;
  }
  // At least one digit must follow the one to three column letters.
  if (letters < 1 || letters > 3 || letters == address.size()) return std::nullopt;
  long long row = 0;
  for (std::size_t i = letters; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return std::nullopt;
    // Capping at kMaxRows + 1 keeps a long run of digits from overflowing while still failing the
    // grid check below.
    row = std::min<long long>(row * 10 + (address[i] - '0'), xlsx::kMaxRows + 1LL);
  }
  int column = 0;
  for (std::size_t i = 0; i < letters; ++i) column = column * 26 + (address[i] - 'A' + 1);
  // An address outside the sheet grid refers to no cell; such a formula stays as it is.
  if (row < 1 || row > xlsx::kMaxRows || column > xlsx::kMaxColumns) return std::nullopt;
  ref.row = static_cast<int>(row);
  ref.column = column;
  return ref;
}

// Visits every formula cell of every sheet in workbook order, rows from the top and cells
// from the left, with its formula text.
template <class Visit>
void for_each_formula_cell(xlsx::Workbook& workbook, Visit visit) {
  // Only formula cells whose value reads as text are visited, and that text is handed on as the
  // formula.
  for (std::size_t s = 0; s < workbook.sheet_count(); ++s) {
    xlsx::Worksheet& sheet = workbook.sheet_at(s);
    const int rows = sheet.max_row();
    const int columns = sheet.max_column();
    for (int row = 1; row <= rows; ++row) {
      for (int column = 1; column <= columns; ++column) {
        if (!sheet.has_formula(row, column)) continue;
        const CellValue value = sheet.value(row, column);
        if (is_text(value)) visit(sheet, row, column, text_of(value));
      }
    }
  }
}

}  // namespace

void freeze_simple_cross_sheet_formulas(xlsx::Workbook& workbook) {
  for_each_formula_cell(workbook, [&](xlsx::Worksheet& sheet, int row, int column,
                                      const std::string& formula) {
    const auto ref = parse_simple_reference(formula);
    if (!ref) return;
    xlsx::Worksheet* target = workbook.find_sheet(ref->sheet);
    // A reference to a sheet the workbook lacks, or a formula cell covered by a merge, is left as
    // it is.
    if (target == nullptr || sheet.is_covered(row, column)) return;
    // A formula moves as a formula; text stays text even when it begins with "=".
    const CellValue value = target->value(ref->row, ref->column);
    if (target->has_formula(ref->row, ref->column)) {
      sheet.set_value(row, column, value);
    } else {
      set_source_value(CellAt(sheet, row, column), value);
    }
  });
}

void clear_broken_formula_references(xlsx::Workbook& workbook) {
  for_each_formula_cell(workbook, [](xlsx::Worksheet& sheet, int row, int column,
                                     const std::string& formula) {
    // Any formula mentioning "#REF!" is cleared whole, not only the broken part.
    if (formula.find("#REF!") != std::string::npos) sheet.clear_value(row, column);
  });
}

std::vector<xlsx::UnevaluatedFormula> finish_workbook(xlsx::Workbook& workbook,
                                                      const std::filesystem::path& draft) {
  // Freezing comes first, so a copied formula holding "#REF!" is cleared by the next step; both
  // run before cached values are written so the evaluator sees the final formulas.
  freeze_simple_cross_sheet_formulas(workbook);
  clear_broken_formula_references(workbook);
  std::vector<xlsx::UnevaluatedFormula> unevaluated = xlsx::write_cached_values(workbook);
  // Set after the cached values are written, so a spreadsheet application recalculates on opening
  // rather than trusting them alone.
  workbook.set_full_calc_on_load(true);
  workbook.save(draft);
  return unevaluated;
}

std::vector<Warning> unevaluated_formula_warnings(
    const std::vector<xlsx::UnevaluatedFormula>& unevaluated) {
  Warnings warnings;
  for (const xlsx::UnevaluatedFormula& f : unevaluated) {
    // Cycle and Dependency have their own wording; any other reason gets the out-of-range message.
    const char* why = f.reason == xlsx::UnevaluatedFormula::Reason::Cycle ? "公式循环引用"
                      : f.reason == xlsx::UnevaluatedFormula::Reason::Dependency
                          ? "公式引用了无法计算的单元格"
                          : "公式超出本程序能计算的范围";
    warnings.add_output(f.sheet, f.row, f.column,
                        "输出工作表「" + f.sheet + "」单元格 " + xlsx::column_letter(f.column) +
                            std::to_string(f.row) + " 的公式 " + f.formula + " 无法预先计算（" +
                            why + "），未写入结果值；请在 Excel 中打开并核对该单元格");
  }
  return warnings.take();
}

CellValue today_date() { return DateTime::today_local(); }

// build_output_name may raise ValueError here, so an over-long title fails the whole result.
PopulateResult build_populate_result(const PreparedItems& prepared, std::string_view title,
                                     const std::vector<std::pair<std::string, int>>& total_rows) {
  PopulateResult result;
  result.items = prepared.items.size();
  result.output_name = build_output_name(prepared.items, title);
  result.total_rows = total_rows;
  result.missing_record_skus = missing_record_skus(prepared.items, prepared.records);
  result.missing_price_skus = missing_price_skus(prepared.items);
  result.invalid_text_replaced = prepared.invalid_text;
  for (const PreparedItem& item : prepared.items) {
    if (!item.price_missing) continue;
    // The item's own description is shown when present, else the one from the merge summary.
    const std::string& name = item.description.empty() ? item.merge_description : item.description;
    result.missing_price_items.push_back({item.sku, name, item.order_no});
  }
  result.warnings = prepared.warnings;
  return result;
}

}  // namespace tarnwick::gen
