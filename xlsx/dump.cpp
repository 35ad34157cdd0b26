/*
 * Prints every cell value of a workbook as one JSON line. It reads through either the streaming
 * reader or the editable Workbook opened with OpenMode::DataOnly. Both paths feed print_cell,
 * which skips empty values and picks the type from the error flag first, then from the value's
 * kind. The streaming path sorts a sheet itself only when its rows are not strictly ascending.
 * Errors are caught per sheet, so a sheet that fails ends with an error line and the following
 * sheets still print.
 */
#include "xlsx/dump.h"

#include <cstdio>
#include <map>
#include <set>

#include "common/json_text.h"
#include "xlsx/cellref.h"
#include "xlsx/reader.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

std::string date_text(const DateTime& dt) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day,
                dt.hour, dt.minute, dt.second);
  std::string out = buf;
  // Fractional seconds appear only when nonzero, always as six digits: 250000 microseconds prints
  // ".250000".
  if (dt.microsecond) {
    std::snprintf(buf, sizeof buf, ".%06d", dt.microsecond);
    out += buf;
  }
  return out;
}

void print_cell(std::ostream& out, const std::string& sheet, int row, int column,
                const CellValue& v, bool error) {
  if (is_empty(v)) return;
  Json line;
  line["sheet"] = sheet;
  line["cell"] = cell_ref(row, column);
  // The error flag wins over the value's kind, so an error cell's text prints with type "error".
  if (error) {
    line["type"] = "error";
    line["value"] = text_of(v);
  } else if (is_text(v)) {
    line["type"] = "text";
    line["value"] = text_of(v);
  } else if (is_int(v)) {
    line["type"] = "number";
    line["value"] = std::get<std::int64_t>(v);
  } else if (is_double(v)) {
    line["type"] = "number";
    line["value"] = std::get<double>(v);
  } else if (is_bool(v)) {
    line["type"] = "bool";
    line["value"] = std::get<bool>(v);
  } else if (is_datetime(v)) {
    line["type"] = "date";
    line["value"] = date_text(std::get<DateTime>(v));
  }
  out << json_compact(line) << '\n';
}

void print_error(std::ostream& out, const std::string* sheet, const std::string& message) {
  Json line;
  if (sheet) line["sheet"] = *sheet;
  line["error"] = message;
  out << json_compact(line) << '\n';
}

void print_row(std::ostream& out, const std::string& sheet, const Row& row) {
  auto error = [&](int column) {
    for (int c : row.error_columns) {
      if (c == column) return true;
    }
    return false;
  };
  // values[i] holds column i + 1; row.far carries further (column, value) pairs held apart from
  // that array.
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    int column = static_cast<int>(i) + 1;
    print_cell(out, sheet, row.number, column, row.values[i], error(column));
  }
  for (const auto& [column, value] : row.far) {
    print_cell(out, sheet, row.number, column, value, error(column));
  }
}

// Rows come in document order, which is nearly always ascending; a sheet whose rows are
// out of order or repeated is gathered first and printed in order.
void dump_streaming_sheet(const StreamReader& reader, std::size_t index, std::ostream& out) {
  const std::string& sheet = reader.sheet_names()[index];
  bool ordered = true;
  int last = 0;
  reader.for_each_row(index, [&](const Row& row) {
    // Ascending means strictly greater, so a repeated row number also counts as out of order.
    // Returning false ends this scan at the first such row.
    ordered = row.number > last;
    last = row.number;
    return ordered;
  }, ReadOptions{.columns = {1}});
  ReadOptions options;
  options.mark_errors = true;
  if (ordered) {
    reader.for_each_row(index, [&](const Row& row) {
      print_row(out, sheet, row);
      return true;
    }, options);
    return;
  }
  // std::map keeps rows, then columns, in ascending order. A cell given twice keeps its later
  // value.
  std::map<int, std::map<int, std::pair<CellValue, bool>>> cells;
  reader.for_each_row(index, [&](const Row& row) {
    auto& target = cells[row.number];
    std::set<int> errors(row.error_columns.begin(), row.error_columns.end());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      int column = static_cast<int>(i) + 1;
      if (!is_empty(row.values[i])) target[column] = {row.values[i], errors.count(column) > 0};
    }
    for (const auto& [column, value] : row.far) target[column] = {value, errors.count(column) > 0};
    return true;
  }, options);
  for (const auto& [r, columns] : cells) {
    for (const auto& [c, cell] : columns) print_cell(out, sheet, r, c, cell.first, cell.second);
  }
}

}  // namespace

int dump_workbook(const std::filesystem::path& path, DumpReader reader, std::ostream& out) {
  int status = 0;
  if (reader == DumpReader::Streaming) {
    std::optional<StreamReader> book;
    try {
      book.emplace(path);
    } catch (const std::exception& e) {
      print_error(out, nullptr, e.what());
      // A workbook that cannot be opened prints one error line without a sheet name and returns 2.
      return 2;
    }
    for (std::size_t i = 0; i < book->sheet_names().size(); ++i) {
      try {
        dump_streaming_sheet(*book, i, out);
      } catch (const std::exception& e) {
        // Lines already printed for the failed sheet stay, followed by its error line. The status
        // becomes 1, and the next sheet still runs.
        print_error(out, &book->sheet_names()[i], e.what());
        status = 1;
      }
    }
    return status;
  }
  std::optional<Workbook> book;
  try {
    book.emplace(Workbook::open(path, OpenMode::DataOnly));
  } catch (const std::exception& e) {
    print_error(out, nullptr, e.what());
    return 2;
  }
  const std::vector<std::string> names = book->sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      const Worksheet& sheet = book->sheet_at(i);
      // A cell that cannot be read ends its sheet with the error line.
      sheet.for_each_cell([&](int row, int column) {
        print_cell(out, names[i], row, column, sheet.value(row, column), sheet.is_error(row, column));
      });
    } catch (const std::exception& e) {
      print_error(out, &names[i], e.what());
      status = 1;
    }
  }
  return status;
}

}  // namespace tarnwick::xlsx
