/*
 * Opens a produced workbook and reduces its main sheets to SheetSummary figures: rows that carry
 * data, the quantity total, for sheets with prices the sum of quantity times price, and the row
 * holding the sheet's own total. summarize_sheet reads fixed columns chosen from the sheet's name,
 * while summarize_table reads the columns a SheetFill maps and finds the total row through the
 * table's label. Both read from the first data row down to just above the total row, or to row 120
 * when none is found. Separately, collect_errors walks every cell of the scanned sheets and
 * records text holding a spreadsheet error token.
 */
#include "generator/summary.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/utf8.h"
#include "generator/sheet_fill.h"
#include "xlsx/cellref.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {
namespace {

// The order here is the order of the summaries and of the error entries in scanned_sheets;
// is_layout_sheet also treats exactly these three names as sheets whose data starts at row 24.
constexpr std::array<std::string_view, 3> kPreferredSheets = {"装箱单", "发票", "合同"};
constexpr std::size_t kFallbackSheetCount = 5;
constexpr int kMarkerColumns = 4;
constexpr int kDataColumns = 8;
constexpr int kLastDataRowCap = 120;
constexpr int kLayoutFirstDataRow = 24;
constexpr std::array<std::string_view, 5> kErrorTokens = {"#REF!", "#DIV/0!", "#VALUE!",
                                                          "#NAME?", "#N/A"};

bool is_layout_sheet(std::string_view name) {
  return std::find(kPreferredSheets.begin(), kPreferredSheets.end(), name) !=
         kPreferredSheets.end();
}

// Joins the texts of columns A to D with spaces and tests the upper-cased ASCII form, so "Total:"
// in column C matches as well; the Chinese markers are matched as stored. The first matching row
// from the top wins, and nullopt means no marker anywhere.
std::optional<int> find_total_row(const xlsx::Worksheet& sheet) {
  const int last_row = sheet.max_row();
  const int columns = std::min(sheet.max_column(), kMarkerColumns);
  for (int row = 1; row <= last_row; ++row) {
    std::string marker;
    for (int column = 1; column <= columns; ++column) {
      if (column > 1) marker += ' ';
      marker += as_text(sheet.value(row, column));
    }
    if (utf8::upper_ascii(marker).find("TOTAL") != std::string::npos ||
        marker.find("总计") != std::string::npos || marker.find("总值") != std::string::npos) {
      return row;
    }
  }
  return std::nullopt;
}

SheetSummary summarize_sheet(const xlsx::Worksheet& sheet) {
  const std::string& name = sheet.name();
  const int last_row = sheet.max_row();
  const int last_column = sheet.max_column();
  const std::optional<int> total_row = find_total_row(sheet);
  const int first = is_layout_sheet(name) ? kLayoutFirstDataRow : 1;
  // With a total row at 40 the data rows are those up to 39; with none and max_row 500 the scan
  // stops at row 120 instead.
  const int last = total_row ? *total_row - 1 : std::min(last_row, kLastDataRowCap);
  const bool packing = name == "装箱单";
  int qty_column = 5;
  if (packing) qty_column = 9;
  else if (!is_layout_sheet(name) && last_column < 5) qty_column = 1;
  // A row counts as data when any of its first eight columns (fewer on a narrow sheet) holds a
  // value.
  const int data_columns = std::min(last_column, kDataColumns);

  std::int64_t data_rows = 0;
  CellValue total_qty = std::int64_t{0};
  CellValue total_value = std::int64_t{0};
  for (int row = first; row <= last; ++row) {
    bool data = false;
    for (int column = 1; column <= data_columns && !data; ++column) {
      data = is_present(sheet.value(row, column));
    }
    if (data) ++data_rows;
    const CellValue qty = sheet.value(row, qty_column);
    if (is_present(qty)) {
      const CellValue n = normalize_number(qty);
      if (is_number(n)) total_qty = add_numbers(total_qty, n);
    }
    // The value is E times G on data rows only, skipping any row where either cell is not a
    // number; the packing list gets no value at all.
    if (!packing && data) {
      const CellValue q = normalize_number(sheet.value(row, 5));
      const CellValue p = normalize_number(sheet.value(row, 7));
      if (is_number(q) && is_number(p)) total_value = add_numbers(total_value, multiply_numbers(q, p));
    }
  }
  SheetSummary summary;
  summary.data_rows = data_rows;
  summary.total_row = total_row;
  summary.total_qty = whole_to_int(total_qty);
  if (!packing) summary.total_value = whole_to_int(total_value);
  return summary;
}

// The filled total row of an item table: the first row from the first data row on whose label
// cell reads as the table's label, else the first row marked as a total.
std::optional<int> filled_total_row(const xlsx::Worksheet& sheet, const SheetFill& table) {
  // The label cell must equal the trimmed label exactly as text; an empty label skips straight to
  // the marker search.
  if (!table.label.empty()) {
    for (int row = table.first_data_row; row <= sheet.max_row(); ++row) {
      if (as_text(sheet.value(row, table.label_column)) == utf8::trim(table.label)) return row;
    }
  }
  const std::optional<int> marked = find_total_row(sheet);
  // A marked total above the table's first data row belongs to something else and is ignored.
  if (marked && *marked >= table.first_data_row) return marked;
  return std::nullopt;
}

SheetSummary summarize_table(const xlsx::Worksheet& sheet, const SheetFill& table) {
  const std::optional<int> total_row = filled_total_row(sheet, table);
  const int first = table.first_data_row;
  const int last = total_row ? *total_row - 1 : std::min(sheet.max_row(), kLastDataRowCap);
  const std::optional<int> qty_column = table.column_of(Field::Qty);
  const std::optional<int> price_column = table.column_of(Field::Price);

  std::int64_t data_rows = 0;
  CellValue total_qty = std::int64_t{0};
  CellValue total_value = std::int64_t{0};
  for (int row = first; row <= last; ++row) {
    bool data = false;
    for (const auto& [column, field] : table.mapping) {
      // The numbering column is left out, so a row holding only its index is not counted and adds
      // nothing.
      if (field != Field::Index && is_present(sheet.value(row, column))) {
        data = true;
        break;
      }
    }
    if (!data) continue;
    ++data_rows;
    // Without a mapped quantity column, qty stays Empty, so both totals stay zero while rows are
    // still counted.
    const CellValue qty = qty_column ? normalize_number(sheet.value(row, *qty_column)) : Empty{};
    if (is_number(qty)) total_qty = add_numbers(total_qty, qty);
    if (price_column) {
      const CellValue price = normalize_number(sheet.value(row, *price_column));
      if (is_number(qty) && is_number(price)) {
        total_value = add_numbers(total_value, multiply_numbers(qty, price));
      }
    }
  }
  SheetSummary summary;
  summary.data_rows = data_rows;
  summary.total_row = total_row;
  summary.total_qty = whole_to_int(total_qty);
  // Left unset for a table with no price column, which is how a table without prices is told apart
  // from a zero value.
  if (price_column) summary.total_value = whole_to_int(total_value);
  return summary;
}

// Only text cells are tested, and the cheap "#" check drops most of them before the token loop; a
// cell is recorded once, as "Sheet!B5:text", however many tokens it holds.
void collect_errors(const xlsx::Worksheet& sheet, std::vector<std::string>& errors) {
  const int last_row = sheet.max_row();
  const int last_column = sheet.max_column();
  for (int row = 1; row <= last_row; ++row) {
    for (int column = 1; column <= last_column; ++column) {
      const CellValue v = sheet.value(row, column);
      if (!is_text(v)) continue;
      const std::string& text = text_of(v);
      if (text.find('#') == std::string::npos) continue;
      for (std::string_view token : kErrorTokens) {
        if (text.find(token) != std::string::npos) {
          errors.push_back(sheet.name() + "!" + xlsx::cell_ref(row, column) + ":" + text);
          break;
        }
      }
    }
  }
}

}  // namespace

CellValue normalize_number(const CellValue& value) { return number_or_empty(value); }

namespace {

// The sheets of the error scan: the packing list, invoice and contract when the workbook has
// any of them, else its first five sheets.
std::vector<xlsx::Worksheet*> scanned_sheets(xlsx::Workbook& workbook) {
  // Only the preferred sheets the workbook has are taken, in their fixed order; the first five
  // sheets are used only when none of the three exists.
  std::vector<xlsx::Worksheet*> chosen;
  for (std::string_view name : kPreferredSheets) {
    if (xlsx::Worksheet* sheet = workbook.find_sheet(name)) chosen.push_back(sheet);
  }
  if (chosen.empty()) {
    const std::size_t count = std::min(workbook.sheet_count(), kFallbackSheetCount);
    for (std::size_t i = 0; i < count; ++i) chosen.push_back(&workbook.sheet_at(i));
  }
  return chosen;
}

}  // namespace

ValidationSummary summarize_workbook(const std::filesystem::path& path) {
  // The workbook is never saved here, so the edit mode leaves the file as it was.
  xlsx::Workbook workbook = xlsx::Workbook::open(path, xlsx::OpenMode::Edit);
  ValidationSummary summary;
  for (xlsx::Worksheet* sheet : scanned_sheets(workbook)) {
    summary.sheets.emplace_back(sheet->name(), summarize_sheet(*sheet));
    collect_errors(*sheet, summary.formula_errors);
  }
  return summary;
}

ValidationSummary summarize_workbook(const std::filesystem::path& path, const RegionFill& layout) {
  xlsx::Workbook workbook = xlsx::Workbook::open(path, xlsx::OpenMode::Edit);
  ValidationSummary summary;
  for (const SheetFill& table : layout.sheets) {
    // A table whose sheet is missing from the workbook is left out of the summary without an
    // error.
    if (const xlsx::Worksheet* sheet = workbook.find_sheet(table.name)) {
      summary.sheets.emplace_back(table.name, summarize_table(*sheet, table));
    }
  }
  // The error scan does not follow the layout's tables; it uses the same sheet choice as the
  // single-argument overload.
  for (xlsx::Worksheet* sheet : scanned_sheets(workbook)) collect_errors(*sheet, summary.formula_errors);
  return summary;
}

}  // namespace tarnwick::gen
