#pragma once
// The generation pipeline: template -> draft -> population -> final workbook -> summary.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "generator/results.h"

namespace tarnwick::gen {

inline constexpr std::string_view DRAFT_FILE_NAME = "_draft.xlsx";

// Copies the template byte for byte to the draft path (folders created, an old draft
// removed first). Throws ValueError "已封装的导出模板需为 .xlsx" for an .xls template.
std::filesystem::path convert_template_to_xlsx(const std::filesystem::path& template_path,
                                               const std::filesystem::path& draft_path);

// Summarises the final workbook; the default is summarize_workbook.
using ValidationHook = std::function<ValidationSummary(const std::filesystem::path& final_path)>;

// Errors of every step propagate unchanged.
GenerationResult generate_from_files(const std::filesystem::path& merge_path,
                         const std::filesystem::path& record_path,
                         const std::optional<std::filesystem::path>& purchase_path,
                         const std::filesystem::path& output_dir,
                         const std::optional<std::string>& template_id = std::nullopt,
                         const ValidationHook& validate = {});

}  // namespace tarnwick::gen
