/*
 * Builds the map from SKU to packing-list remark used when filling the output.
 * load_template_values prefers an existing JSON file at the given path and otherwise reads rows 24
 * to 79 of the base template's "装箱单" sheet; a path that is given but does not exist falls back to
 * the template without an error.
 */
#include "generator/template_values.h"

#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/path_text.h"
#include "generator/catalogue.h"
#include "xlsx/workbook.h"

namespace tarnwick::gen {

namespace {

constexpr int kSnapshotFirstRow = 24;
constexpr int kSnapshotLastRow = 79;
constexpr int kSkuColumn = 2;
constexpr int kRemarkColumn = 13;

TemplateValues values_from_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Raised when the file exists but cannot be opened; a missing file never reaches here because
  // the caller checks existence first.
  if (!in) throw NotFoundError("cannot read " + path_to_utf8(path));
  std::ostringstream text;
  text << in.rdbuf();
  const Json document = json_parse(text.str());
  TemplateValues values;
  // A document that is not an object, or has no object "remarks", yields an empty map rather than
  // an error.
  if (!document.is_object()) return values;
  const auto remarks = document.find("remarks");
  if (remarks == document.end() || !remarks->is_object()) return values;
  for (const auto& [name, value] : remarks->items()) {
    const std::string sku = as_text(CellValue{name});
    if (sku.empty()) continue;
    values[sku] = json_to_cell(value);
  }
  return values;
}

}  // namespace

TemplateValues snapshot_template_values(xlsx::Workbook& workbook) {
  xlsx::Worksheet& packing = workbook.sheet("装箱单");
  TemplateValues values;
  for (int row = kSnapshotFirstRow; row <= kSnapshotLastRow; ++row) {
    const std::string sku = as_text(packing.value(row, kSkuColumn));
    // Blank SKU cells are skipped, and a SKU repeated further down overwrites the remark of its
    // earlier row.
    if (!sku.empty()) values[sku] = packing.value(row, kRemarkColumn);
  }
  return values;
}

TemplateValues load_template_values(const std::optional<std::filesystem::path>& values_path) {
  if (values_path && std::filesystem::exists(*values_path)) {
    return values_from_json_file(*values_path);
  }
  xlsx::Workbook base = xlsx::Workbook::open(base_template_path(), xlsx::OpenMode::DataOnly);
  return snapshot_template_values(base);
}

}  // namespace tarnwick::gen
