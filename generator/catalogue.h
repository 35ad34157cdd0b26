#pragma once
// The export-template catalogue: which regional templates exist, how an id resolves to a
// template workbook, title and population, and where the shipped assets live.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "generator/results.h"

namespace tarnwick::gen {

inline constexpr std::string_view DEFAULT_TEMPLATE_ID = "shanghai";
inline constexpr std::string_view DEFAULT_TEMPLATE_TITLE = "发票箱单合同-上海";
inline constexpr std::string_view EXPORT_TEMPLATES_FILE = "export-templates.json";
inline constexpr std::string_view BASE_TEMPLATE_FILE = "base-template.xlsx";
inline constexpr std::string_view BASE_TEMPLATE_VALUES_FILE = "template-values.json";

// Folder of the running generator's own files (the executable's directory).
std::filesystem::path resource_base_dir();
std::filesystem::path resource_path(const std::filesystem::path& relative);
// resource_path("assets") joined with a file name (sub-folders kept).
std::filesystem::path asset_path(const std::string& name);
// Two levels above the resource base directory.
std::filesystem::path tool_root();

std::filesystem::path export_templates_path();
std::filesystem::path base_template_path();
std::filesystem::path base_template_values_path();
// tool root / "outputs" / "tarnwick" / "manual"
std::filesystem::path default_output_dir();

// A resolved template.
struct TemplateInfo {
  std::string id;
  std::string label;
  std::string title;
  std::string population;
  std::filesystem::path template_path;
  std::optional<std::filesystem::path> values_path;
  Json entry;  // the catalogue entry as written, with the fields above set
};

// The catalogue file's object, or the fallback catalogue when the file is absent or lists no
// templates. Read afresh on every call.
Json load_export_template_manifest();
Json default_template_manifest();
// [{"id", "label", "title", "isDefault"}, ...] for entries with a non-empty id.
Json available_export_templates();
// Throws ValueError "未知导出模板：{id}".
TemplateInfo resolve_export_template(const std::optional<std::string>& template_id);
// {"id", "label", "title", "population"}
TemplatePayload public_template_payload(const TemplateInfo& info);

// Replaces the resource base directory (tests run the catalogue against a temporary layout);
// nullopt restores the executable's folder.
void set_resource_base_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace tarnwick::gen
