/*
 * Rewrites formula text by passing each reference token from for_each_token through a callback
 * that edits the Ref in place or rejects it, and copies all other text unchanged. Row insertion,
 * for formulas and for space-separated range lists, moves row bounds through insert_shift, while
 * shift_relative moves only the non-absolute coordinates.
 */
#include "xlsx/formula_shift.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/utf8.h"
#include "xlsx/cellref.h"

namespace tarnwick::xlsx::formula {

namespace {

// The token's sheet prefix is already in `out`, so a rejected reference keeps it, as in
// Sheet2!#REF!.
void emit(std::string& out, Ref r, const std::function<bool(Ref&)>& change) {
  if (change(r)) out += ref_text(r);
  else out += "#REF!";
}

}  // namespace

bool same_sheet_name(std::string_view a, std::string_view b) { return utf8::iequals_ascii(a, b); }

std::string rewrite_refs(std::string_view s, const std::function<bool(Ref&)>& change) {
  std::string out;
  out.reserve(s.size() + 8);
  for_each_token(s, [&](const Token& t) {
    if (t.kind == Token::Kind::Reference) {
      out.append(t.prefix);
      emit(out, t.ref, change);
    } else {
      out.append(t.text);
    }
  });
  return out;
}

namespace {

// Moves the row ends at or below `row` down by count; an area spanning `row` grows.
bool insert_shift(Ref& r, int row, int count) {
  if (r.kind == Ref::Kind::Columns) return true;
  // An area may be written bottom-first (A5:A2), so its ends are picked by value; inserting 2 rows
  // at 3 into A2:A5 leaves 2 and moves 5 to 7.
  bool top_first = r.row1 <= r.row2;
  int& top = top_first ? r.row1 : r.row2;
  int& bottom = top_first ? r.row2 : r.row1;
  if (top >= row) top += count;
  if (bottom >= row) bottom += count;
  // A reference whose top leaves the sheet fails; when only the bottom does, a cell fails but the
  // other kinds are clipped to the last row.
  if (top > kMaxRows) return false;
  if (bottom > kMaxRows) {
    if (r.kind == Ref::Kind::Cell) return false;
    bottom = kMaxRows;
  }
  return true;
}

}  // namespace

std::string shift_rows(std::string_view f, std::string_view sheet, bool on_sheet, int row,
                       int count) {
  return rewrite_refs(f, [&](Ref& r) {
    if (r.foreign) return true;
    bool hits = r.sheet ? same_sheet_name(*r.sheet, sheet) : on_sheet;
    if (!hits) return true;
    return insert_shift(r, row, count);
  });
}

std::string shift_relative(std::string_view f, int rows, int columns) {
  return rewrite_refs(f, [&](Ref& r) {
    auto move = [](int& v, bool abs, int by, int max) {
      // Zero marks a part the reference lacks (the row of a column reference, the column of a row
      // reference), and absolute parts never move.
      if (v == 0 || abs) return true;
      v += by;
      return v >= 1 && v <= max;
    };
    return move(r.row1, r.row1_abs, rows, kMaxRows) && move(r.row2, r.row2_abs, rows, kMaxRows) &&
           move(r.col1, r.col1_abs, columns, kMaxColumns) &&
           move(r.col2, r.col2_abs, columns, kMaxColumns);
  });
}

std::string shift_sqref(std::string_view sqref, int row, int count) {
  std::string out;
  std::size_t i = 0;
  while (i < sqref.size()) {
    while (i < sqref.size() && sqref[i] == ' ') ++i;
    std::size_t j = i;
    while (j < sqref.size() && sqref[j] != ' ') ++j;
    if (j > i) {
      std::string piece(sqref.substr(i, j - i));
      CellRange range = parse_range(piece);
      Ref r;
      r.kind = Ref::Kind::Area;
      r.row1 = range.first_row;
      r.row2 = range.last_row;
      r.col1 = range.first_column;
      r.col2 = range.last_column;
      if (insert_shift(r, row, count)) {
        if (!out.empty()) out += ' ';
        out += range_ref({r.row1, r.col1, r.row2, r.col2});
      }
    }
    i = j;
  }
  return out;
}

}  // namespace tarnwick::xlsx::formula
