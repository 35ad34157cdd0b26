/*
 * Splits formula text into tokens in one left-to-right scan, where each token is a view of a
 * contiguous run of the input, so the token texts joined in order give back the formula. Words are
 * classified by what follows them: "(" makes a function name, "[" a structured reference, "!" a
 * sheet prefix, and otherwise parse_ref decides between a reference, a number and a name.
 * Reference tokens carry a parsed Ref with its sheet, absolute flags and a foreign flag, and
 * ref_text writes a Ref back as text. A bracketed run sets a one-token flag so that the following
 * prefix counts as another workbook's.
 */
#include "xlsx/formula_tokens.h"

#include <cctype>

#include "xlsx/cellref.h"

namespace tarnwick::xlsx::formula {

namespace {

// '$' keeps an absolute reference one word, and bytes from 0x80 keep UTF-8 sheet names and other
// names whole.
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

// Reads "$B$12" as a cell with both parts absolute, "C" as a column and "$5" as an absolute row; a
// leading '$' before digits marks the row because no letters precede it.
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
    // At most three letters and seven digits are read, so the column and row values cannot
    // overflow before their range checks.
    if (i - letters_start >= 3) return std::nullopt;
    // Letters count in bijective base 26: "AB" is 1*26+2 = 28.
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
  // Any character left over, as in "A1B", means the word is no reference.
  if (i != w.size()) return std::nullopt;
  if (has_digits && (row < 1 || row > kMaxRows)) return std::nullopt;
  if (has_letters && has_digits) {
    p.kind = Part::Kind::Cell;
    p.col = col;
    p.col_abs = first_abs;
    p.row = static_cast<int>(row);
    p.row_abs = second_abs;
  } else if (has_letters) {
    // A column end like "A$" has a dollar sign with no row to mark.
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
    // Both ends must be of one kind, so "A:B" gives columns and "1:3" rows; with mismatched ends,
    // as in "A1:B", the first end is tried alone as a cell.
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
  // A lone column or row word ("A", "12") is left to be a name or a number, not a reference.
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

// Copies a delimited run (string literal or quoted name) where the delimiter doubles as its
// own escape; returns the index past the closing delimiter (or the end of the text).
std::size_t quoted_end(std::string_view s, std::size_t i, char q) {
  std::size_t j = i + 1;
  while (j < s.size()) {
    // A doubled delimiter, as in "a""b", is an escaped one and does not close the run.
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
  // Depth counts nested brackets, so Table1[[#Headers],[Col]] ends after its last ']'.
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

// Drops the outer apostrophes and halves doubled ones: 'Q1''s' gives Q1's.
std::string unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == '\'' && i + 2 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word that is not a reference: a number when it reads as one. "1.5E" followed by "+5"
// is one number with its exponent.
bool numeric_word(std::string_view w) {
  if (w.empty() || !(is_digit(w[0]) || w[0] == '.')) return false;
  bool digits = false;
  std::size_t i = 0;
  while (i < w.size() && is_digit(w[i])) digits = true, ++i;
  if (i < w.size() && w[i] == '.') {
    ++i;
    while (i < w.size() && is_digit(w[i])) digits = true, ++i;
  }
  if (!digits) return false;
  if (i < w.size() && (w[i] == 'E' || w[i] == 'e')) {
    ++i;
    if (i == w.size()) return true;  // the exponent's sign and digits follow the word
    std::size_t exp_start = i;
    while (i < w.size() && is_digit(w[i])) ++i;
    return i > exp_start && i == w.size();
  }
  return i == w.size();
}

}  // namespace

// Writes a Ref back as text, with '$' before each absolute part; row and column references write
// only their rows or only their columns.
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


// Strips the quotes of a string literal token and halves doubled quotes, so "say ""hi""" gives say
// "hi".
std::string string_literal(std::string_view t) {
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    out += t[i];
    if (t[i] == '"' && t[i + 1] == '"') ++i;
  }
  return out;
}

void for_each_token(std::string_view s, const std::function<void(const Token&)>& visit) {
  auto plain = [&](Token::Kind kind, std::size_t from, std::size_t to) {
    Token t;
    t.kind = kind;
    t.text = s.substr(from, to - from);
    visit(t);
  };
  // The token's text spans the prefix too, and `prefix` holds just the part before the reference.
  auto reference = [&](std::size_t from, std::size_t ref_start, std::size_t to, Ref r) {
    Token t;
    t.kind = Token::Kind::Reference;
    t.text = s.substr(from, to - from);
    t.prefix = s.substr(from, ref_start - from);
    t.ref = std::move(r);
    visit(t);
  };
  // A sheet prefix from `from` to the "!" at `bang`: a reference token when a reference
  // follows, else a prefix token. Returns where the next token starts.
  auto prefixed = [&](std::size_t from, std::size_t bang, std::string sheet, bool foreign) {
    std::size_t end = 0;
    auto r = parse_ref(s, bang + 1, end);
    // A prefix followed by no reference, as in Sheet1!Total, becomes a prefix token and the scan
    // resumes after the '!'.
    if (!r) {
      plain(Token::Kind::Prefix, from, bang + 1);
      return bang + 1;
    }
    r->sheet = std::move(sheet);
    r->foreign = foreign;
    reference(from, bang + 1, end, std::move(*r));
    return end;
  };
  std::size_t i = 0;
  bool after_book = false;  // just read "[n]": the next prefix names another workbook
  while (i < s.size()) {
    char c = s[i];
    // The workbook flag applies only to the token right after the bracketed run and is cleared for
    // every other one.
    bool foreign_prefix = after_book;
    after_book = false;
    if (c == '"') {
      std::size_t j = quoted_end(s, i, '"');
      plain(Token::Kind::String, i, j);
      i = j;
    } else if (c == '\'') {
      std::size_t j = quoted_end(s, i, '\'');
      if (j < s.size() && s[j] == '!') {
        std::string name = unquote(s.substr(i, j - i));
        // A quoted prefix holding ':' spans several sheets and one starting with '[' names another
        // workbook; both count as foreign.
        const bool foreign = foreign_prefix || name.find(':') != std::string::npos ||
                             (!name.empty() && name.front() == '[');
        i = prefixed(i, j, std::move(name), foreign);
      } else {
        plain(Token::Kind::Name, i, j);  // a quoted name that prefixes nothing
        i = j;
      }
    } else if (c == '[') {
      std::size_t j = bracket_end(s, i);
      plain(Token::Kind::Bracketed, i, j);
      i = j;
      // As in [1]Sheet1!A1, where the prefix that follows names another workbook.
      after_book = true;
    } else if (c == '#') {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '/' ||
                              s[j] == '_')) {
        ++j;
      }
      // The closing '!' or '?' belongs to the literal, as in #REF! or #NAME?.
      if (j < s.size() && (s[j] == '!' || s[j] == '?')) ++j;
      plain(Token::Kind::Error, i, j);
      i = j;
    } else if (is_word_char(c)) {
      std::size_t j = word_end(s, i);
      std::string_view word = s.substr(i, j - i);
      // A word before '(' is a function name even when it reads as a reference.
      if (j < s.size() && s[j] == '(') {
        plain(Token::Kind::Function, i, j);
        i = j;
      } else if (j < s.size() && s[j] == '[') {
        std::size_t k = bracket_end(s, j);
        plain(Token::Kind::Bracketed, i, k);
        i = k;
      } else if (j < s.size() && s[j] == '!') {
        i = prefixed(i, j, std::string(word), foreign_prefix);
      } else {
        // Sheet1:Sheet3!A1 (a 3D prefix) or an unqualified reference.
        bool three_d = false;
        if (j < s.size() && s[j] == ':') {
          std::size_t k = word_end(s, j + 1);
          if (k > j + 1 && k < s.size() && s[k] == '!') {
            three_d = true;
            // A 3D prefix spans several sheets and is marked foreign.
            i = prefixed(i, k, std::string(s.substr(i, k - i)), true);
          }
        }
        if (!three_d) {
          std::size_t end = 0;
          auto r = parse_ref(s, i, end);
          if (r) {
            // An unqualified reference right after a bracketed run points into another workbook.
            r->foreign = foreign_prefix;
            reference(i, i, end, std::move(*r));
            i = end;
          } else if (numeric_word(word)) {
            std::size_t k = j;
            char last = word.back();
            // Extends "1.5E" over a following "+5"; the sign is not a word character, so the word
            // stopped before it.
            if ((last == 'E' || last == 'e') && k + 1 < s.size() && (s[k] == '+' || s[k] == '-') &&
                is_digit(s[k + 1])) {
              k += 1;
              while (k < s.size() && is_digit(s[k])) ++k;
            }
            plain(Token::Kind::Number, i, k);
            i = k;
          } else {
            // Anything else, such as TRUE or a defined name, is a name token.
            plain(Token::Kind::Name, i, j);
            i = j;
          }
        }
      }
    } else {
      // Operators, spaces, commas and parentheses each become a one-character token.
      plain(Token::Kind::Char, i, i + 1);
      ++i;
    }
  }
}

}  // namespace tarnwick::xlsx::formula
