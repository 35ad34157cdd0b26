#pragma once
// Column letters and A1 cell references.
#include <string>
#include <string_view>

namespace tarnwick::xlsx {

constexpr int kMaxColumns = 16384;     // XFD
constexpr int kMaxRows = 1048576;

// 1 -> "A", 27 -> "AA"; throws std::invalid_argument outside 1..16384.
std::string column_letter(int column);
// "A" -> 1, "aa" -> 27; throws std::invalid_argument for anything else.
int column_index(std::string_view letters);

struct CellRef {
  int row = 0;
  int column = 0;
  bool operator==(const CellRef&) const = default;
};
// "B12" -> {12, 2}; "$B$12" accepted; throws std::invalid_argument with the bad text.
CellRef parse_cell_ref(std::string_view ref);
std::string cell_ref(int row, int column);  // {12, 2} -> "B12"

struct CellRange {
  int first_row = 0, first_column = 0, last_row = 0, last_column = 0;
  bool contains(int row, int column) const {
    return row >= first_row && row <= last_row && column >= first_column && column <= last_column;
  }
  bool operator==(const CellRange&) const = default;
};
CellRange parse_range(std::string_view ref);  // "A1:C3" or "B2"
std::string range_ref(const CellRange& r);    // "A1:C3", single cell as "B2"

}  // namespace tarnwick::xlsx
