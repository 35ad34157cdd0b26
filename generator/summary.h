#pragma once
// Validation summary of a produced workbook: data rows, quantities and values of the main
// sheets, and every cell holding a spreadsheet error token.
#include <filesystem>

#include "common/cell_value.h"
#include "common/json_text.h"

namespace tarnwick::gen {

// {"sheets": {name: {"dataRows", "totalRow", "totalQty", "totalValue"}}, "formulaErrors": [...]}
// Formulas are read as their text; the file is not changed.
Json summarize_workbook(const std::filesystem::path& path);

// as_number of the value when that is a number, else Empty.
CellValue normalize_number(const CellValue& value);

}  // namespace tarnwick::gen
