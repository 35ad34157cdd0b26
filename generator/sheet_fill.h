#pragma once
// The standard sheet fill: one engine that fills the item tables of a regional template from a
// declarative description of each sheet (geometry, column mapping, amount formula, total row).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "generator/items.h"
#include "generator/population.h"
#include "generator/toolkit.h"

namespace tarnwick::xlsx {
class Workbook;
class Worksheet;
}  // namespace tarnwick::xlsx

namespace tarnwick::gen {

// A per-row formula such as "=F{row}*G{row}" written into `column` after the mapped fields;
// it carries the missing-price mark of its item.
struct AmountFormula {
  int column = 0;
  std::string pattern;
};

// One item table of a template: where its items go, what each column holds and what the total
// row sums. The populations fill by it, the template authoring builds the table from it and the
// validation summary reads the output by it.
struct SheetFill {
  std::string name;
  std::string result_key;  // PopulateResult key of the sheet's total row
  int first_data_row = 0;
  int template_total_row = 0;
  int first_column = 0;
  int last_column = 0;
  FieldMapping mapping;
  std::optional<AmountFormula> amount;
  int label_column = 1;
  std::string label;
  std::vector<int> sum_columns;
  std::optional<int> total_amount_column;  // marked when any item lacks its price
  // Rows are inserted before the total row for items beyond the template's rows; a sheet that
  // does not grow holds at most template_total_row - first_data_row items.
  bool grows = true;

  int template_capacity() const { return template_total_row - first_data_row; }
  // The column of a field in the item rows, if the sheet has it.
  std::optional<int> column_of(Field field) const;
  // Whether the item rows write the column (a mapped field or the amount formula).
  bool writes_column(int column) const;
};

using HeaderWriter =
    std::function<void(xlsx::Workbook& workbook, const std::vector<PreparedItem>& items)>;

struct RegionFill {
  std::string default_title;
  std::vector<SheetFill> sheets;  // in the region's sheet order
  HeaderWriter headers_before_rows;      // header cells written before any row is inserted
  HeaderWriter headers_after_clearing;   // header cells written once the data areas are ready
};

// The layout of a population's template, by population key (read from the region table).
// Throws ValueError for an unknown key.
const RegionFill& region_layout(std::string_view population);
const RegionFill& shanghai_layout();
const RegionFill& ningbo_layout();
const RegionFill& zhengzhou_layout();
const RegionFill& qingbaijiang_layout();
const RegionFill& huangpu_layout();

// "=F{row}*G{row}" with row 12 -> "=F12*G12".
std::string expand_row_pattern(const std::string& pattern, int row);

// The columns of the sheet's item rows whose texts wrap: every mapped text field but the codes
// (SKU, barcode, HS code, item number), which shrink to fit instead.
std::vector<int> wrapped_columns(const SheetFill& fill);

// One item row: the mapped fields, then the amount formula with its missing-price mark; the
// row grows to show its wrapped texts whole.
void write_item_row(xlsx::Worksheet& sheet, const SheetFill& fill, int row,
                    const PreparedItem& item, int index);

// Capacity, unmerging and clearing of every sheet (in that order, each over all sheets).
// Returns the total row of each sheet after insertion.
std::vector<int> prepare_data_areas(const std::vector<xlsx::Worksheet*>& sheets,
                                    const std::vector<SheetFill>& fills, int item_count);
// Item rows, total-row labels and sums, and the marks of the total amount cells.
void write_data_areas(const std::vector<xlsx::Worksheet*>& sheets,
                      const std::vector<SheetFill>& fills, const std::vector<PreparedItem>& items,
                      const std::vector<int>& total_rows);

// Sum columns of the total rows that no item row writes (neither a mapped field nor the amount),
// such as a carton count the sources do not hold: their totals are 0 whatever was shipped, and
// so is every text built on them. One warning per such total, naming the cells that use it.
std::vector<Warning> unfilled_total_warnings(const std::vector<xlsx::Worksheet*>& sheets,
                                             const std::vector<SheetFill>& fills,
                                             const std::vector<int>& total_rows);

// The whole population of a table-driven region: prepares the items, opens the draft, fills it
// by the description, runs the finishing sequence and returns the PopulateResult.
PopulateResult populate_region(const PopulateArgs& args, const RegionFill& region);

}  // namespace tarnwick::gen
