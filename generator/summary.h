#pragma once
// Validation summary of a produced workbook: data rows, quantities and values of the main
// sheets, and every cell holding a spreadsheet error token.
#include <filesystem>

#include "common/cell_value.h"
#include "generator/results.h"

namespace tarnwick::gen {

struct RegionFill;

// The sheets' figures and the formula errors (the pipeline adds the missing prices and the
// warnings). Formulas are read as their text; the file is not changed.
ValidationSummary summarize_workbook(const std::filesystem::path& path);
// The same, with the figures of each item table of the layout (the template the workbook was
// filled from): data rows with an item, the filled total row, the quantity total and, where
// the table has prices, the value (quantity x price over priced rows; null otherwise). The
// error scan is the one above.
ValidationSummary summarize_workbook(const std::filesystem::path& path, const RegionFill& layout);

// as_number of the value when that is a number, else Empty.
CellValue normalize_number(const CellValue& value);

}  // namespace tarnwick::gen
