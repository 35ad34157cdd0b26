#pragma once
// The lexical grammar of formula text, shared by the reference rewriting (row insertion,
// shared formulas) and the evaluator: string literals, numbers, references with their sheet
// prefixes, error literals, function names, names, bracketed runs and single characters.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::xlsx::formula {

// One reference found in a formula. Cells use both corners equal. Row ranges ("3:5") have
// columns 0; column ranges ("A:C") have rows 0.
struct Ref {
  enum class Kind { Cell, Area, Rows, Columns };
  Kind kind = Kind::Cell;
  // Sheet named by a prefix (quotes removed); empty when unqualified.
  std::optional<std::string> sheet;
  // True for 3D references (Sheet1:Sheet3!A1) and references into other workbooks ([1]Sheet!A1).
  bool foreign = false;
  int row1 = 0, col1 = 0, row2 = 0, col2 = 0;
  bool row1_abs = false, col1_abs = false, row2_abs = false, col2_abs = false;
};

struct Token {
  enum class Kind {
    String,     // "text" with its quotes, "" inside standing for one quote
    Number,     // 12, 1.05, 1.5E+5
    Reference,  // a reference, with the sheet prefix that names its sheet
    Error,      // #REF!, #DIV/0!, #N/A
    Function,   // the name before "(" (the parenthesis is a Char token of its own)
    Name,       // any other word: TRUE, FALSE, a defined name
    Bracketed,  // a structured reference (Table1[Col]) or a workbook index ([1])
    Prefix,     // a sheet prefix ('Sheet'! or Sheet!) not followed by a reference
    Char,       // one character: an operator, a parenthesis, a comma, a space
  };
  Kind kind = Kind::Char;
  // The token's source text; the texts of all tokens put together give back the formula.
  std::string_view text;
  // For Reference: the sheet prefix of `text` with its "!" (empty when unqualified); the
  // rest of `text` is the reference itself.
  std::string_view prefix;
  Ref ref;  // for Reference
};

// Calls `visit` for every token of the formula, left to right.
void for_each_token(std::string_view formula, const std::function<void(const Token&)>& visit);

// The text of a reference without its sheet prefix ("$A$1", "B2:C5", "3:5", "A:C").
std::string ref_text(const Ref& ref);

// The value of a String token's text (quotes removed, doubled quotes made single).
std::string string_literal(std::string_view token_text);

}  // namespace tarnwick::xlsx::formula
