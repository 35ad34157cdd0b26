#pragma once
// What the readers see in a workbook: one compact JSON object per line for every cell that
// holds a value, sheet by sheet in workbook order, rows and columns ascending:
//   {"sheet":NAME,"cell":"B7","type":T,"value":V}
// T is "text", "number" (integers written as integers), "bool", "date" or "error" (V is the
// error text); dates are "YYYY-MM-DDTHH:MM:SS" with ".ffffff" only when there is a
// fraction. Formula cells show their cached value. A sheet that cannot be
// read gives {"sheet":NAME,"error":MESSAGE} and the next sheet follows; a workbook that
// cannot be opened gives {"error":MESSAGE}.
#include <filesystem>
#include <ostream>

namespace tarnwick::xlsx {

enum class DumpReader { Streaming, Editable };

// Returns 0, 1 when a sheet failed, 2 when the workbook could not be opened.
int dump_workbook(const std::filesystem::path& path, DumpReader reader, std::ostream& out);

}  // namespace tarnwick::xlsx
