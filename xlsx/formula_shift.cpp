#include "xlsx/formula_shift.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/utf8.h"
#include "xlsx/cellref.h"

namespace tarnwick::xlsx::formula {

namespace {

bool is_word_char(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '\\' || c == '?' || c >= 0x80;
}

std::size_t word_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_word_char(s[i])) ++i;
  return i;
}

// One end of a reference: a cell, a column or a row.
struct Part {
  enum class Kind { Cell, Column, Row } kind = Kind::Cell;
  int row = 0, col = 0;
  bool row_abs = false, col_abs = false;
};

std::optional<Part> parse_part(std::string_view w) {
  Part p;
  std::size_t i = 0;
  bool first_abs = false;
  if (i < w.size() && w[i] == '$') {
    first_abs = true;
    ++i;
  }
  std::size_t letters_start = i;
  int col = 0;
  while (i < w.size() && std::isalpha(static_cast<unsigned char>(w[i]))) {
    if (i - letters_start >= 3) return std::nullopt;
    col = col * 26 + (std::toupper(static_cast<unsigned char>(w[i])) - 'A' + 1);
    ++i;
  }
  bool has_letters = i > letters_start;
  if (has_letters && col > kMaxColumns) return std::nullopt;
  bool second_abs = false;
  if (has_letters && i < w.size() && w[i] == '$') {
    second_abs = true;
    ++i;
  }
  std::size_t digits_start = i;
  long long row = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) {
    if (i - digits_start >= 7) return std::nullopt;
    row = row * 10 + (w[i] - '0');
    ++i;
  }
  bool has_digits = i > digits_start;
  if (i != w.size()) return std::nullopt;
  if (has_digits && (row < 1 || row > kMaxRows)) return std::nullopt;
  if (has_letters && has_digits) {
    p.kind = Part::Kind::Cell;
    p.col = col;
    p.col_abs = first_abs;
    p.row = static_cast<int>(row);
    p.row_abs = second_abs;
  } else if (has_letters) {
    if (second_abs) return std::nullopt;
    p.kind = Part::Kind::Column;
    p.col = col;
    p.col_abs = first_abs;
  } else if (has_digits) {
    p.kind = Part::Kind::Row;
    p.row = static_cast<int>(row);
    p.row_abs = first_abs;
  } else {
    return std::nullopt;
  }
  return p;
}

// After a reference none of these may follow, or it was a name, a function or a prefix.
bool ends_reference(std::string_view s, std::size_t j) {
  if (j >= s.size()) return true;
  char c = s[j];
  return !(is_word_char(c) || c == '(' || c == '[' || c == '!' || c == '\'');
}

// Parses a reference starting at i; on success sets `end` past it.
std::optional<Ref> parse_ref(std::string_view s, std::size_t i, std::size_t& end) {
  std::size_t j = word_end(s, i);
  auto a = parse_part(s.substr(i, j - i));
  if (!a) return std::nullopt;
  if (j < s.size() && s[j] == ':') {
    std::size_t k = word_end(s, j + 1);
    auto b = parse_part(s.substr(j + 1, k - j - 1));
    if (b && b->kind == a->kind && ends_reference(s, k)) {
      Ref r;
      r.kind = a->kind == Part::Kind::Cell     ? Ref::Kind::Area
               : a->kind == Part::Kind::Row ? Ref::Kind::Rows
                                               : Ref::Kind::Columns;
      r.row1 = a->row;
      r.col1 = a->col;
      r.row1_abs = a->row_abs;
      r.col1_abs = a->col_abs;
      r.row2 = b->row;
      r.col2 = b->col;
      r.row2_abs = b->row_abs;
      r.col2_abs = b->col_abs;
      end = k;
      return r;
    }
  }
  if (a->kind != Part::Kind::Cell) return std::nullopt;
  // A cell followed by ':' and something that is not a cell (A1:INDEX(...)) is still a cell.
  if (!(ends_reference(s, j) || s[j] == ':')) return std::nullopt;
  Ref r;
  r.kind = Ref::Kind::Cell;
  r.row1 = r.row2 = a->row;
  r.col1 = r.col2 = a->col;
  r.row1_abs = r.row2_abs = a->row_abs;
  r.col1_abs = r.col2_abs = a->col_abs;
  end = j;
  return r;
}

void append_col(std::string& out, int col, bool abs) {
  if (abs) out += '$';
  out += column_letter(col);
}
void append_row(std::string& out, int row, bool abs) {
  if (abs) out += '$';
  out += std::to_string(row);
}

std::string ref_text(const Ref& r) {
  std::string out;
  switch (r.kind) {
    case Ref::Kind::Cell:
      append_col(out, r.col1, r.col1_abs);
      append_row(out, r.row1, r.row1_abs);
      break;
    case Ref::Kind::Area:
      append_col(out, r.col1, r.col1_abs);
      append_row(out, r.row1, r.row1_abs);
      out += ':';
      append_col(out, r.col2, r.col2_abs);
      append_row(out, r.row2, r.row2_abs);
      break;
    case Ref::Kind::Rows:
      append_row(out, r.row1, r.row1_abs);
      out += ':';
      append_row(out, r.row2, r.row2_abs);
      break;
    case Ref::Kind::Columns:
      append_col(out, r.col1, r.col1_abs);
      out += ':';
      append_col(out, r.col2, r.col2_abs);
      break;
  }
  return out;
}

// Copies a delimited run (string literal or quoted name) where the delimiter doubles as its
// own escape; returns the index past the closing delimiter (or the end of the text).
std::size_t quoted_end(std::string_view s, std::size_t i, char q) {
  std::size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return s.size();
}

std::size_t bracket_end(std::string_view s, std::size_t i) {
  int depth = 0;
  std::size_t j = i;
  while (j < s.size()) {
    if (s[j] == '[') ++depth;
    else if (s[j] == ']') {
      --depth;
      if (depth == 0) return j + 1;
    } else if (s[j] == '\'' && j + 1 < s.size()) {
      ++j;  // an apostrophe escapes the next character inside structured references
    }
    ++j;
  }
  return s.size();
}

std::string unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == '\'' && i + 2 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  return out;
}

void emit(std::string& out, Ref r, const std::function<bool(Ref&)>& change) {
  if (change(r)) out += ref_text(r);
  else out += "#REF!";
}

}  // namespace

bool same_sheet_name(std::string_view a, std::string_view b) { return utf8::iequals_ascii(a, b); }

std::string rewrite_refs(std::string_view s, const std::function<bool(Ref&)>& change) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  bool after_book = false;  // just copied "[n]": the next prefix names another workbook
  while (i < s.size()) {
    char c = s[i];
    bool foreign_prefix = after_book;
    after_book = false;
    if (c == '"') {
      std::size_t j = quoted_end(s, i, '"');
      out.append(s.substr(i, j - i));
      i = j;
    } else if (c == '\'') {
      std::size_t j = quoted_end(s, i, '\'');
      out.append(s.substr(i, j - i));
      if (j < s.size() && s[j] == '!') {
        std::string name = unquote(s.substr(i, j - i));
        out += '!';
        std::size_t end = 0;
        auto r = parse_ref(s, j + 1, end);
        if (r) {
          r->sheet = name;
          r->foreign = foreign_prefix || name.find(':') != std::string::npos ||
                       (!name.empty() && name.front() == '[');
          emit(out, *r, change);
          i = end;
        } else {
          i = j + 1;
        }
      } else {
        i = j;
      }
    } else if (c == '[') {
      std::size_t j = bracket_end(s, i);
      out.append(s.substr(i, j - i));
      i = j;
      after_book = true;
    } else if (c == '#') {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '/' ||
                              s[j] == '_')) {
        ++j;
      }
      if (j < s.size() && (s[j] == '!' || s[j] == '?')) ++j;
      out.append(s.substr(i, j - i));
      i = j;
    } else if (is_word_char(c)) {
      std::size_t j = word_end(s, i);
      std::string_view word = s.substr(i, j - i);
      if (j < s.size() && s[j] == '(') {
        out.append(word);
        i = j;
      } else if (j < s.size() && s[j] == '[') {
        std::size_t k = bracket_end(s, j);
        out.append(s.substr(i, k - i));
        i = k;
      } else if (j < s.size() && s[j] == '!') {
        out.append(s.substr(i, j + 1 - i));
        std::size_t end = 0;
        auto r = parse_ref(s, j + 1, end);
        if (r) {
          r->sheet = std::string(word);
          r->foreign = foreign_prefix;
          emit(out, *r, change);
          i = end;
        } else {
          i = j + 1;
        }
      } else {
        // Sheet1:Sheet3!A1 (a 3D prefix) or an unqualified reference.
        bool three_d = false;
        if (j < s.size() && s[j] == ':') {
          std::size_t k = word_end(s, j + 1);
          if (k > j + 1 && k < s.size() && s[k] == '!') {
            three_d = true;
            out.append(s.substr(i, k + 1 - i));
            std::size_t end = 0;
            auto r = parse_ref(s, k + 1, end);
            if (r) {
              r->sheet = std::string(s.substr(i, k - i));
              r->foreign = true;
              emit(out, *r, change);
              i = end;
            } else {
              i = k + 1;
            }
          }
        }
        if (!three_d) {
          std::size_t end = 0;
          auto r = parse_ref(s, i, end);
          if (r) {
            r->foreign = foreign_prefix;
            emit(out, *r, change);
            i = end;
          } else {
            out.append(word);
            i = j;
          }
        }
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// Moves the row ends at or below `row` down by count; an area spanning `row` grows.
bool insert_shift(Ref& r, int row, int count) {
  if (r.kind == Ref::Kind::Columns) return true;
  bool top_first = r.row1 <= r.row2;
  int& top = top_first ? r.row1 : r.row2;
  int& bottom = top_first ? r.row2 : r.row1;
  if (top >= row) top += count;
  if (bottom >= row) bottom += count;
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
