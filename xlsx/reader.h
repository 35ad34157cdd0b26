#pragma once
// Streaming row reader over a workbook's stored (cached) values. Used for source workbooks,
// which may be tens of megabytes: rows are parsed as the sheet part inflates, only the
// requested columns are decoded, and the caller can stop at any row.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/cell_value.h"
#include "xlsx/package.h"

namespace tarnwick::xlsx {

struct ReadOptions {
  int first_row = 1;             // rows above are skipped without decoding their cells
  std::vector<int> columns;      // 1-based columns to decode; empty means every column
  bool mark_errors = false;      // list the columns of error values in Row::error_columns
  // Columns of codes: a whole number whose number format pads with zeros reads as the text
  // the format shows ("0062639305123"), not as the number.
  std::vector<int> code_columns;
  // When given, receives the sheet's hidden columns (<cols><col hidden="1">) as 1-based
  // inclusive spans, in the sheet's order. The column records precede the rows, so the spans
  // are complete before the first row is reported.
  std::vector<std::pair<int, int>>* hidden_columns = nullptr;
};

// Whether `column` lies in one of the spans that ReadOptions::hidden_columns received.
bool in_spans(const std::vector<std::pair<int, int>>& spans, int column);

// One row. Cells close together from column 1 on are in `values` (values[c - 1] is column
// c); cells far to the right of those (a sparse row) are in `far`, in column order. at()
// reads either, and empty beyond the row's end.
struct Row {
  int number = 0;
  std::vector<CellValue> values;
  std::vector<std::pair<int, CellValue>> far;
  // With ReadOptions::mark_errors: the columns whose value is an error ("#N/A" ...), which
  // otherwise reads as its text.
  std::vector<int> error_columns;
  // The requested columns holding a formula without a stored result (a file written by a
  // program that does not calculate); such a cell reads as empty.
  std::vector<int> uncached_formulas;
  const CellValue& at(int column) const;
};

// Return false to stop reading.
using RowCallback = std::function<bool(const Row& row)>;

class StreamReader {
 public:
  explicit StreamReader(const std::filesystem::path& path, PackageLimits limits = {});
  explicit StreamReader(Package package);
  ~StreamReader();
  StreamReader(StreamReader&&) noexcept;

  // Sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;
  bool has_sheet(std::string_view name) const;

  // Rows in document order; rows without cells are not reported (callers use Row::number).
  void for_each_row(std::size_t sheet_index, const RowCallback& callback,
                    const ReadOptions& options = {}) const;
  void for_each_row(std::string_view sheet_name, const RowCallback& callback,
                    const ReadOptions& options = {}) const;

  // Rows 1 to `max_rows` of a sheet, every column: a look at its headers. Unless a full read
  // has loaded them, only the shared strings these rows use are read (the table up to the
  // highest index they name), so a look into a large workbook inflates little of it.
  std::vector<Row> first_rows(std::size_t sheet_index, int max_rows) const;

  // The shared string table, loaded with the first sheet read (0 before): items and the
  // bytes they hold in memory.
  std::size_t shared_string_count() const;
  std::size_t shared_string_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sheet names read from xl/workbook.xml alone; an empty list on any failure.
std::vector<std::string> fast_xlsx_sheet_names(const std::filesystem::path& path);

}  // namespace tarnwick::xlsx
