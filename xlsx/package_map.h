#pragma once
// Where things are in a workbook package: the workbook part, its sheets in workbook order
// with their parts, the shared strings, styles and calculation chain, and the date system.
// Read the same way by the streaming reader and the editable workbook.
#include <filesystem>
#include <string>
#include <vector>

#include "xlsx/package.h"

namespace tarnwick::xlsx::detail {

struct SheetEntry {
  std::string name;
  std::string part;    // empty when the workbook's relationships lack the sheet's id
  std::string rel_id;
};

struct PackageMap {
  std::string workbook_part;
  // Sheets in workbook order; a <sheet> without a relationship id is left out.
  std::vector<SheetEntry> sheets;
  std::string shared_strings_part;  // empty when none is related (the part may still be absent)
  std::string styles_part;
  std::string calc_chain_part;
  bool date1904 = false;

  // Throws PackageError when the package has no workbook part or it is malformed.
  static PackageMap read(const Package& package);
};

// The error for reading a sheet whose part is missing (or not related at all).
PackageError missing_sheet_part(const Package& package, const SheetEntry& sheet);

// Sheet names read from the workbook part "xl/workbook.xml" alone, counting only elements of
// the SpreadsheetML main namespace; an empty list on any failure.
std::vector<std::string> quick_sheet_names(const std::filesystem::path& path);

}  // namespace tarnwick::xlsx::detail
