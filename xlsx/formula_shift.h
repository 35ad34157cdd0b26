#pragma once
// Rewriting of cell references inside formula text: shifting for row insertion, relative
// shifting for shared formulas, and the same for sqref lists (conditional formatting, data
// validation). The shared formula tokenizer keeps string literals, quoted sheet names,
// function names, structured references and error literals intact.
#include <functional>
#include <string>
#include <string_view>

#include "xlsx/formula_tokens.h"

namespace tarnwick::xlsx::formula {

// Calls `change` for every reference in the formula; it edits the Ref in place and returns
// false to turn the reference into #REF!. Text outside references is copied unchanged.
std::string rewrite_refs(std::string_view formula, const std::function<bool(Ref&)>& change);

// Row insertion of `count` rows before `row` on sheet `sheet`: references to cells at or below
// `row` move down, an area spanning `row` grows, whole-column references stay, references
// pushed past the last row become #REF!. Unqualified references count as references to
// `sheet` only when `on_sheet` is true (the formula lives on that sheet).
std::string shift_rows(std::string_view formula, std::string_view sheet, bool on_sheet, int row,
                       int count);

// Relative parts of every reference move by (rows, columns): a shared formula's text from its
// master cell to another cell of its range.
std::string shift_relative(std::string_view formula, int rows, int columns);

// Space-separated range list ("A1:B3 D5") after a row insertion; ranges pushed off the sheet
// are dropped, so the result may be empty.
std::string shift_sqref(std::string_view sqref, int row, int count);

// Excel compares sheet names without regard to ASCII letter case.
bool same_sheet_name(std::string_view a, std::string_view b);

}  // namespace tarnwick::xlsx::formula
