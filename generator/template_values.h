#pragma once
// Remarks of the Shanghai packing list (column M per SKU): read from a template-values JSON
// file, or taken from the base template workbook when no such file is found.
#include <filesystem>
#include <optional>

#include "generator/population.h"

namespace tarnwick::xlsx {
class Workbook;
}

namespace tarnwick::gen {

// With a path naming an existing file: its "remarks" object (SKU names trimmed with as_text,
// empty names dropped, the later of two equal names wins; values unchanged). Otherwise the
// snapshot of the base template workbook's stored values. Malformed JSON or a missing base
// template fails with the reader's error.
TemplateValues load_template_values(const std::optional<std::filesystem::path>& values_path);

// Rows 24 to 79 of "装箱单": SKU from column B (as_text), remark from column M as stored.
// Throws when the workbook has no sheet "装箱单".
TemplateValues snapshot_template_values(xlsx::Workbook& workbook);

}  // namespace tarnwick::gen
