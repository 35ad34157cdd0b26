/*
 * Converts column numbers to letters and back, and A1 text to row and column numbers or rectangles
 * and back. Anything beyond kMaxColumns or kMaxRows is rejected with std::invalid_argument.
 */
#include "xlsx/cellref.h"

#include <algorithm>
#include <stdexcept>

namespace tarnwick::xlsx {

std::string column_letter(int column) {
  if (column < 1 || column > kMaxColumns) {
    throw std::invalid_argument("column out of range: " + std::to_string(column));
  }
  std::string out;
  while (column > 0) {
    // Column letters are bijective base 26 with no zero digit, built least significant letter
    // first, hence the reverse. For 28: rem 1 gives 'B', then column 1 gives 'A', so the result is
    // "AB".
    int rem = (column - 1) % 26;
    out.push_back(static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Parses letters at the front of s (at most three); returns the column or 0 when there are
// none or the column is out of range. Advances pos past the letters.
int scan_letters(std::string_view s, std::size_t& pos) {
  int col = 0;
  std::size_t start = pos;
  while (pos < s.size()) {
    char c = s[pos];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A' + 1;
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 1;
    else break;
    // A fourth letter fails the whole scan, since no valid column has more than three.
    if (pos - start >= 3) return 0;
    // Letters accumulate in base 26 with A as 1: "XFD" is 24*676 + 6*26 + 4 = 16384.
    col = col * 26 + v;
    ++pos;
  }
  if (pos == start || col > kMaxColumns) return 0;
  return col;
}

int scan_digits(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  long long row = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Seven digits cover kMaxRows; an eighth digit makes the row invalid, which also keeps row far
    // from overflowing.
    if (pos - start >= 7) return 0;
    row = row * 10 + (s[pos] - '0');
    ++pos;
  }
  // Text that is all zeros, such as "0", fails, while "007" reads as 7.
  if (pos == start || row < 1 || row > kMaxRows) return 0;
  return static_cast<int>(row);
}

[[noreturn]] void bad_ref(std::string_view ref) {
  throw std::invalid_argument("invalid cell reference: \"" + std::string(ref) + "\"");
}

}  // namespace

int column_index(std::string_view letters) {
  std::size_t pos = 0;
  int col = scan_letters(letters, pos);
  if (col == 0 || pos != letters.size()) {
    throw std::invalid_argument("invalid column letters: \"" + std::string(letters) + "\"");
  }
  return col;
}

CellRef parse_cell_ref(std::string_view ref) {
  std::size_t pos = 0;
  // '$' marks an absolute part. It is allowed once before the letters and once before the digits,
  // and it does not change the result.
  if (pos < ref.size() && ref[pos] == '$') ++pos;
  int col = scan_letters(ref, pos);
  if (col == 0) bad_ref(ref);
  if (pos < ref.size() && ref[pos] == '$') ++pos;
  int row = scan_digits(ref, pos);
  // Anything after the digits, such as a range's ":B2", makes the reference invalid.
  if (row == 0 || pos != ref.size()) bad_ref(ref);
  return {row, col};
}

std::string cell_ref(int row, int column) {
  if (row < 1 || row > kMaxRows) {
    throw std::invalid_argument("row out of range: " + std::to_string(row));
  }
  return column_letter(column) + std::to_string(row);
}

CellRange parse_range(std::string_view ref) {
  auto colon = ref.find(':');
  if (colon == std::string_view::npos) {
    CellRef c = parse_cell_ref(ref);
    // A single cell becomes a one-by-one range.
    return {c.row, c.column, c.row, c.column};
  }
  CellRef a = parse_cell_ref(ref.substr(0, colon));
  CellRef b = parse_cell_ref(ref.substr(colon + 1));
  // A range written bottom-right first still covers the same rectangle.
  return {std::min(a.row, b.row), std::min(a.column, b.column), std::max(a.row, b.row),
          std::max(a.column, b.column)};
}

std::string range_ref(const CellRange& r) {
  std::string first = cell_ref(r.first_row, r.first_column);
  // A one-cell range prints without the colon, so range_ref(parse_range("B2")) gives back "B2".
  if (r.first_row == r.last_row && r.first_column == r.last_column) return first;
  return first + ":" + cell_ref(r.last_row, r.last_column);
}

}  // namespace tarnwick::xlsx
