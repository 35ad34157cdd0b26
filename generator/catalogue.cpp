/*
 * Finds and reads the export-template catalogue and turns template ids into asset paths. Every
 * path starts from resource_base_dir, which is the executable's folder unless an override, guarded
 * by a mutex, replaces it; assets sit in its "assets" folder and the tool root is two levels up.
 * load_export_template_manifest reads the catalogue JSON afresh on each call and falls back to a
 * built-in one-entry catalogue when the file is missing or its "templates" is empty.
 * available_export_templates and resolve_export_template both start from that manifest and need
 * "templates" to be a list; entry fields are read as text, so non-string values are converted
 * rather than rejected.
 */
#include "generator/catalogue.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/path_text.h"
#include "common/cell_value.h"
#include "common/errors.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace tarnwick::gen {
namespace {

// The override and its mutex are function-local statics, created on first use and shared by every
// caller in the process.
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& base_dir_override() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

// Yields "" for a non-object entry or a missing key; any other value goes through json_to_cell and
// as_text, so a non-string id is matched and shown by its cell-text form.
std::string entry_text(const Json& entry, const char* key) {
  if (!entry.is_object()) return "";
  auto it = entry.find(key);
  if (it == entry.end()) return "";
  return as_text(json_to_cell(*it));
}

// A missing, null or empty "default" falls back to DEFAULT_TEMPLATE_ID. A non-string default is
// compared by its compact JSON text, so a default of 5 only matches an entry whose id reads as
// "5".
std::string default_id_of(const Json& manifest) {
  auto it = manifest.find("default");
  if (it == manifest.end() || it->is_null()) return std::string(DEFAULT_TEMPLATE_ID);
  std::string id = it->is_string() ? it->get<std::string>() : json_compact(*it);
  return id.empty() ? std::string(DEFAULT_TEMPLATE_ID) : id;
}

// A present, non-null "templates" counts unless it is an empty array, object or string. A number
// or true counts here, and templates_of refuses it afterwards because it is not a list.
bool has_templates(const Json& manifest) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find("templates");
  if (it == manifest.end() || it->is_null()) return false;
  if (it->is_array() || it->is_object() || it->is_string()) return !it->empty();
  return true;
}

// Only reached after has_templates has accepted the manifest, so the key exists. Anything but an
// array is a ValueError that names the catalogue file.
const Json& templates_of(const Json& manifest) {
  const Json& list = manifest.at("templates");
  if (!list.is_array()) {
    throw ValueError(std::string(EXPORT_TEMPLATES_FILE) + ": \"templates\" must be a list");
  }
  return list;
}

// A file that cannot be opened gives std::runtime_error, not ValueError. The whole file is read in
// binary, so a byte-order mark stays in the text for the caller to see.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path_to_utf8(path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void set_resource_base_dir_override(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(override_mutex());
  base_dir_override() = std::move(dir);
}

// The lock is held only while the override is copied; the executable path is looked up outside it.
std::filesystem::path resource_base_dir() {
  {
    std::lock_guard lock(override_mutex());
    if (base_dir_override()) return *base_dir_override();
  }
  return platform::executable_path().parent_path();
}

std::filesystem::path resource_path(const std::filesystem::path& relative) {
  return resource_base_dir() / relative;
}

std::filesystem::path asset_path(const std::string& name) {
  return resource_path("assets") / path_from_utf8(name);
}

// For example, a base directory of "/t/dist/bin" gives "/t".
std::filesystem::path tool_root() { return resource_base_dir().parent_path().parent_path(); }

std::filesystem::path export_templates_path() {
  return asset_path(std::string(EXPORT_TEMPLATES_FILE));
}
std::filesystem::path base_template_path() { return asset_path(std::string(BASE_TEMPLATE_FILE)); }
std::filesystem::path base_template_values_path() {
  return asset_path(std::string(BASE_TEMPLATE_VALUES_FILE));
}
std::filesystem::path default_output_dir() {
  return tool_root() / "outputs" / "tarnwick" / "manual";
}

// A single entry pointing at the shipped base template and its values file, which is also the
// default.
Json default_template_manifest() {
  Json entry = Json::object();
  entry["id"] = DEFAULT_TEMPLATE_ID;
  entry["label"] = "上海";
  entry["title"] = DEFAULT_TEMPLATE_TITLE;
  entry["file"] = BASE_TEMPLATE_FILE;
  entry["values"] = BASE_TEMPLATE_VALUES_FILE;
  entry["population"] = "shanghai";
  Json manifest = Json::object();
  manifest["default"] = DEFAULT_TEMPLATE_ID;
  manifest["templates"] = Json::array({entry});
  return manifest;
}

// The rfind at position 0 tests for a prefix. A catalogue that begins with a UTF-8 BOM is refused
// with ValueError instead of being parsed, and parse errors from json_parse propagate to the
// caller.
Json load_export_template_manifest() {
  const std::filesystem::path path = export_templates_path();
  if (!std::filesystem::exists(path)) return default_template_manifest();
  const std::string text = read_file(path);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  Json manifest = json_parse(text);
  if (!has_templates(manifest)) return default_template_manifest();
  return manifest;
}

Json available_export_templates() {
  const Json manifest = load_export_template_manifest();
  const std::string default_id = default_id_of(manifest);
  Json list = Json::array();
  // Entries with an empty id are skipped and duplicates are not merged, so an id listed twice
  // appears twice. isDefault may be true for several entries, or for none when the default id is
  // not listed.
  for (const Json& entry : templates_of(manifest)) {
    const std::string id = entry_text(entry, "id");
    if (id.empty()) continue;
    std::string label = entry_text(entry, "label");
    std::string title = entry_text(entry, "title");
    Json listing = Json::object();
    listing["id"] = id;
    listing["label"] = label.empty() ? id : label;
    listing["title"] = title.empty() ? std::string(DEFAULT_TEMPLATE_TITLE) : title;
    listing["isDefault"] = id == default_id;
    list.push_back(std::move(listing));
  }
  return list;
}

TemplateInfo resolve_export_template(const std::optional<std::string>& template_id) {
  const Json manifest = load_export_template_manifest();
  const std::string default_id = default_id_of(manifest);
  // A whitespace-only id trims to empty and is treated like no id, so the catalogue default is
  // used.
  const std::string asked = template_id ? utf8::trim(*template_id) : std::string();
  const std::string wanted = asked.empty() ? default_id : asked;

  const Json* chosen = nullptr;
  for (const Json& entry : templates_of(manifest)) {
    const std::string id = entry_text(entry, "id");
    if (!id.empty() && id == wanted) chosen = &entry;  // the later entry wins
  }
  // This is also thrown when the default id itself names no entry.
  if (!chosen) throw ValueError("未知导出模板：" + wanted);

  TemplateInfo info;
  info.id = wanted;
  const std::string label = entry_text(*chosen, "label");
  info.label = label.empty() ? wanted : label;
  const std::string title = entry_text(*chosen, "title");
  info.title = title.empty() ? std::string(DEFAULT_TEMPLATE_TITLE) : title;
  const std::string population = entry_text(*chosen, "population");
  info.population = population.empty() ? std::string("shanghai") : population;
  info.template_path = asset_path(entry_text(*chosen, "file"));
  const std::string values = entry_text(*chosen, "values");
  if (!values.empty()) info.values_path = asset_path(values);

  // Extra fields of the chosen entry are kept, while id, label, title and population are
  // overwritten with the resolved values. valuesPath is JSON null when the entry has no "values".
  info.entry = chosen->is_object() ? *chosen : Json::object();
  info.entry["id"] = info.id;
  info.entry["label"] = info.label;
  info.entry["title"] = info.title;
  info.entry["population"] = info.population;
  info.entry["templatePath"] = path_to_utf8(info.template_path);
  info.entry["valuesPath"] = info.values_path ? Json(path_to_utf8(*info.values_path)) : Json();
  return info;
}

// Only the four descriptive fields are exposed; the template paths and the raw entry stay out.
TemplatePayload public_template_payload(const TemplateInfo& info) {
  return TemplatePayload{.id = info.id, .label = info.label, .title = info.title,
                         .population = info.population};
}

}  // namespace tarnwick::gen
