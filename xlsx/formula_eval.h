#pragma once
// Formula evaluation: computes every formula cell of a workbook, in the order of their
// dependencies across sheets, and stores each result as the cell's cached value, so that
// readers of cached values see what a recalculating spreadsheet shows.
//
// Covered: numbers, text, TRUE/FALSE, error literals; references and ranges on the same and
// other sheets (quoted names too); unary + and -, %, ^, * /, + -, "&", comparisons; the
// functions SUM, ROUND, IF and TEXT. Empty cells are 0 in arithmetic and "" in text; errors
// propagate as in Excel. A formula outside this (another function, a defined name, a range
// used as one value, a reference to a missing sheet or another workbook), a formula in a
// cycle and a formula that depends on one of those is not evaluated.
#include <string>
#include <vector>

namespace tarnwick::xlsx {

class Workbook;

struct UnevaluatedFormula {
  enum class Reason {
    Unsupported,  // outside what the evaluator covers
    Cycle,        // part of a circular reference
    Dependency,   // refers to a formula cell that was not evaluated
  };
  std::string sheet;
  int row = 0;
  int column = 0;
  std::string formula;  // with its leading "="
  Reason reason = Reason::Unsupported;
};

// Evaluates every formula cell and writes its cached value; a formula that is not evaluated
// keeps no cached value. Returns those formulas in workbook order (sheets, rows, columns).
std::vector<UnevaluatedFormula> write_cached_values(Workbook& workbook);

}  // namespace tarnwick::xlsx
