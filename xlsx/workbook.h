#pragma once
// Editable workbook. Parts we change (worksheets, workbook, styles, shared strings, content
// types and relationships as needed) are edited as XML in place; every other part of the
// package is copied unchanged on save. calcChain.xml is dropped with its relationship and
// content-type entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/cell_value.h"
#include "xlsx/cellref.h"
#include "xlsx/package.h"

namespace tarnwick::xlsx {

// Writing a value into a cell covered by a merged range (not its top-left anchor).
class CoveredCellError : public std::runtime_error {
 public:
  explicit CoveredCellError(const std::string& message) : std::runtime_error(message) {}
};

enum class OpenMode {
  Edit,      // formulas read as their text ("=SUM(A1:A3)"), shared formulas expanded per cell
  DataOnly,  // formula cells read as their cached results (read-only use)
};

class Workbook;

class Worksheet {
 public:
  const std::string& name() const;

  // Used range: the last row and column holding a cell element (value or style); 0 when empty.
  int max_row() const;
  int max_column() const;

  // Calls fn(row, column) for every cell element, rows and then columns ascending.
  void for_each_cell(const std::function<void(int row, int column)>& fn) const;
  // Calls fn(row, column, formula) for every cell that holds a formula (its text without "=",
  // empty for a formula element without text), rows and then columns ascending.
  void for_each_formula(
      const std::function<void(int row, int column, std::string_view formula)>& fn) const;
  // The same as for_each_cell for the cell elements inside a range.
  void for_each_cell_in(const CellRange& range,
                        const std::function<void(int row, int column)>& fn) const;

  // Whether the cell's value (in Edit mode: a cell without a formula) is an error such as
  // "#N/A", which value() reads as its text.
  bool is_error(int row, int column) const;

  // Value of a cell; Empty when the cell does not exist. In Edit mode a formula cell reads as
  // its formula text with a leading "=".
  CellValue value(int row, int column) const;
  // Text starting with "=" is stored as a formula without a cached value; an empty text or
  // Empty removes the value; a DateTime is stored as a serial number and, unless the cell's
  // number format is already a date format, gets the format "yyyy-mm-dd".
  // Throws CoveredCellError for a covered cell.
  void set_value(int row, int column, const CellValue& value);
  // Stores text as a text cell, also when it begins with "=" (never a formula); an empty
  // text removes the value. Throws CoveredCellError for a covered cell.
  void set_text(int row, int column, const std::string& text);
  // Whether the cell holds a formula (in Edit mode value() reads it as "=" + formula).
  bool has_formula(int row, int column) const;
  // Removes the value and keeps the style (no check for covered cells).
  void clear_value(int row, int column);
  // The cached result of a formula cell, as a spreadsheet application stores it after
  // calculating: a number, text (t="str"), a boolean (t="b") or, with `error`, the error code
  // given as text (t="e", "#DIV/0!"). Empty leaves the formula without a cached result. The
  // formula stays; a cell without a formula is left as it is.
  void set_formula_result(int row, int column, const CellValue& value, bool error = false);

  // Styles. A cell's style is an index into cellXfs. A cell has a style of its own when its
  // element carries a non-default style index; a row's or column's default style does not
  // count, but a cell created in such a row or column starts with that style, and
  // style_index of a missing cell reports it.
  bool has_own_style(int row, int column) const;
  std::uint32_t style_index(int row, int column) const;
  void set_style_index(int row, int column, std::uint32_t xf);
  std::string number_format(int row, int column) const;
  // These append (or reuse) an xf that differs from the cell's current one in that part only;
  // an xf shared with other cells is never changed.
  void set_number_format(int row, int column, std::string_view format_code);
  void set_solid_fill(int row, int column, std::string_view argb);  // "FFFFC7CE"
  // Number format, font, fill, border and alignment of the target become the source's.
  void copy_format(int source_row, int source_column, int target_row, int target_column);
  // Ids of the style parts, for comparisons in tests and checks.
  std::uint32_t font_id(int row, int column) const;
  std::uint32_t fill_id(int row, int column) const;
  std::uint32_t border_id(int row, int column) const;
  std::optional<std::string> fill_argb(int row, int column) const;  // solid fill colour

  std::optional<double> row_height(int row) const;
  void set_row_height(int row, std::optional<double> height);
  // The width the sheet sets for a column (<cols>, in character units), if any.
  std::optional<double> column_width(int column) const;
  // Hides or shows a row (on screen and in print).
  void set_row_hidden(int row, bool hidden);

  // Merged ranges.
  std::vector<CellRange> merged_ranges() const;
  void unmerge(const CellRange& range);
  void merge(const CellRange& range);
  bool is_covered(int row, int column) const;

  // Inserts `count` empty rows before `row`, as a spreadsheet application does: cells, row
  // heights, merged ranges, formulas on every sheet, defined names, conditional formatting,
  // data validations and the dimension all move.
  void insert_rows(int row, int count);

 private:
  friend class Workbook;
  struct Impl;
  explicit Worksheet(std::unique_ptr<Impl> impl);
  void write_value(int row, int column, const CellValue& value, bool text_formulas);
  std::unique_ptr<Impl> impl_;

 public:
  ~Worksheet();
  Worksheet(Worksheet&&) noexcept;
};

class Workbook {
 public:
  // Throws PackageError with a clear message (bad zip, bad XML,
  // missing part, bad cell reference).
  static Workbook open(const std::filesystem::path& path, OpenMode mode = OpenMode::Edit);
  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  std::vector<std::string> sheet_names() const;
  std::size_t sheet_count() const;
  Worksheet& sheet_at(std::size_t index);
  Worksheet* find_sheet(std::string_view name);
  // Throws std::out_of_range "Worksheet {name} does not exist.".
  Worksheet& sheet(std::string_view name);

  bool date1904() const;
  // calcPr fullCalcOnLoad and forceFullCalc.
  void set_full_calc_on_load(bool on = true);

  // Saves to path (through a temporary file, then a replace); the path may be the one opened.
  void save(const std::filesystem::path& path);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Worksheet;
};

// True when a number format code shows a date or time (built-in ids 14-22, 27-36, 45-47,
// 50-58 and custom codes with date/time tokens outside quotes and brackets).
bool is_date_format(std::uint32_t num_fmt_id, std::string_view format_code);

// The text a whole, non-negative number shows under a number format that pads codes with
// zeros ("0000000000", "0"#, "000-0000"... digit placeholders and literal text only, the
// display differing from the plain digits); nullopt for any other format or number.
std::optional<std::string> zero_padded_text(std::string_view format_code, double value);
// Whether a format code is such a padding format (any whole number may then show padded).
bool is_zero_padding_format(std::string_view format_code);

}  // namespace tarnwick::xlsx
