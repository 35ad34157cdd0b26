#pragma once
// Worksheet editing toolkit shared by the regional populations: making room for the items,
// unmerging and clearing the data area, writing item fields with the right kind of value,
// total-row sums, missing-price marks, order-number texts, the output name and the finishing
// sequence that saves the draft.
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cell_value.h"
#include "common/json_text.h"
#include "generator/catalogue.h"
#include "generator/items.h"
#include "generator/results.h"
#include "xlsx/formula_eval.h"

namespace tarnwick::xlsx {
class Workbook;
class Worksheet;
}  // namespace tarnwick::xlsx

namespace tarnwick::gen {

// Light red solid fill of the price, amount and total amount cells of items without a price.
inline constexpr std::string_view MISSING_PRICE_FILL = "FFFFC7CE";

// Fields written as text with number format "@" (keeps leading zeros of codes).
bool is_text_field(Field field);

// One cell of a sheet.
struct CellAt {
  xlsx::Worksheet* sheet;
  int row;
  int column;
  CellAt(xlsx::Worksheet& s, int r, int c) : sheet(&s), row(r), column(c) {}
};

// Ordered (column, field) pairs of an item row; Field::Index stands for the running index.
using FieldMapping = std::vector<std::pair<int, Field>>;

// Makes room for item_count rows between first_data_row and the total row by inserting rows
// before the template total row; inserted rows take the format of the last template data row.
// Returns the total row's number afterwards.
int ensure_capacity(xlsx::Worksheet& sheet, int first_data_row, int template_total_row,
                    int item_count, int first_column, int last_column);
// Height and per-column style of source_row onto target_row; values are not copied and
// covered target cells are skipped.
void copy_row_format(xlsx::Worksheet& sheet, int source_row, int target_row, int first_column,
                     int last_column);
// Unmerges, whole, every merged range that overlaps the rectangle.
void unmerge_intersecting(xlsx::Worksheet& sheet, int first_row, int last_row, int first_column,
                          int last_column);
// Removes the values of the rectangle; styles, covered cells and skipped columns stay.
void clear_rows(xlsx::Worksheet& sheet, int first_row, int row_count, int first_column,
                int last_column, const std::set<int>& skip_columns = {});

// Number format "@" and the text form of the value (empty text leaves the cell blank); the
// text is stored as text even when it begins with "=".
void set_text(const CellAt& cell, const CellValue& value);
// A value from the sources, the catalogue or the template values: text is stored as text,
// never as a formula; numbers, dates and Empty as set_value stores them.
void set_source_value(const CellAt& cell, const CellValue& value);
// Makes the row tall enough for the wrapped texts of the given columns (an estimate from each
// text and its column's width); a row is never made lower.
void fit_row_height(xlsx::Worksheet& sheet, int row, const std::vector<int>& columns);
// Writes a source value (see set_source_value) unless the cell is covered by a merged range.
void set_if_writable(const CellAt& cell, const CellValue& value);
void set_row_fields(xlsx::Worksheet& sheet, int row, const PreparedItem& item, int index,
                    const FieldMapping& mapping);
// The item's price (blank when missing) with the missing-price mark.
void set_price_cell(const CellAt& cell, const PreparedItem& item);
// "=SUM({col}{first}:{col}{last})" at (row, column).
void set_sum(xlsx::Worksheet& sheet, int row, int column, int first_row, int last_row);

void mark_price_cells(std::initializer_list<CellAt> cells);
void mark_price_cells(const std::vector<CellAt>& cells);
void mark_missing_price_cells(const PreparedItem& item, std::initializer_list<CellAt> cells);
void mark_missing_price_totals(const std::vector<PreparedItem>& items,
                               const std::vector<CellAt>& cells);
std::vector<std::string> missing_price_skus(const std::vector<PreparedItem>& items);
std::vector<std::string> missing_record_skus(const std::vector<PreparedItem>& items,
                                             const RecordLookup& records);

// First row at or below first_row whose column A text contains "TOTAL".
// Throws ValueError "TOTAL row not found in {sheet}".
int find_total_row(xlsx::Worksheet& sheet, int first_row);

// First-seen order; empty values and repeats dropped.
std::vector<std::string> ordered_unique(const std::vector<std::string>& values);
// Distinct order numbers of the items, each order_no split at "&".
std::vector<std::string> order_number_list(const std::vector<PreparedItem>& items);
std::string build_order_numbers(const std::vector<PreparedItem>& items);
std::string build_order_header(const std::vector<PreparedItem>& items);
// Longest output file name, in UTF-8 bytes (Linux) and in UTF-16 units (Windows) alike.
inline constexpr std::size_t MAX_OUTPUT_NAME_UNITS = 255;

// "BIP{orders}-{title}.xlsx" (or "报关模板-{title}.xlsx"), with characters a file name cannot
// hold replaced by "_". Past 150 characters the order part keeps the first eight orders and
// "&等{n}单"; it keeps fewer until the name fits MAX_OUTPUT_NAME_UNITS. Throws ValueError when
// the title alone leaves no room.
std::string build_output_name(const std::vector<PreparedItem>& items,
                              std::string_view title = DEFAULT_TEMPLATE_TITLE);

// "='Sheet'!A1" and "=Sheet!A1" on an existing sheet become the referenced cell's content.
void freeze_simple_cross_sheet_formulas(xlsx::Workbook& workbook);
// Empties every formula that contains "#REF!".
void clear_broken_formula_references(xlsx::Workbook& workbook);
// Freeze, clear broken references, evaluate every formula into its cached value, ask for a
// full recalculation on load, save to draft. Returns the formula cells that could not be
// evaluated (saved without a cached value).
std::vector<xlsx::UnevaluatedFormula> finish_workbook(xlsx::Workbook& workbook,
                                                      const std::filesystem::path& draft);
// One "output" warning per formula that finish_workbook could not evaluate.
std::vector<Warning> unevaluated_formula_warnings(
    const std::vector<xlsx::UnevaluatedFormula>& unevaluated);

// Throws ValueError naming the sheet, its capacity and the item count when a sheet of a fixed
// size holds fewer item rows than there are items.
void check_capacity(std::string_view sheet, int capacity, int item_count);

// Today's local calendar date as a date value.
CellValue today_date();

// The PopulateResult of the prepared items, with the given total rows in order.
PopulateResult build_populate_result(const PreparedItems& prepared, std::string_view title,
                           const std::vector<std::pair<std::string, int>>& total_rows);

}  // namespace tarnwick::gen
