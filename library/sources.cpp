#include "library/sources.h"
#include "platform/files.h"

#include "common/errors.h"
#include "common/utf8.h"
#include "store/atomic_file.h"
#include "store/container.h"
#include "store/datastore.h"
#include "common/json_fields.h"
#include "library/source_kinds.h"
#include "library/uploads.h"

namespace tarnwick {

std::mutex CURRENT_SOURCE_LOCK;

Json load_current_source(const Json& config) {
  Json pointer = read_json_file(current_source_file(config));
  if (is_falsy(pointer)) return nullptr;
  std::string source_id = text_field(pointer, "sourceId");
  if (source_id.empty()) return nullptr;
  fs::path folder = source_root(config, source_id);
  Json manifest = read_json_file(folder / "manifest.json");
  if (is_falsy(manifest)) return nullptr;
  return manifest;
}

Json public_source_from_manifest(const Json& manifest) {
  if (manifest.is_null()) return nullptr;
  Json out = Json::object();
  out["sourceId"] = field(manifest, "sourceId");
  out["uploadedAt"] = field(manifest, "uploadedAt");
  out["uploadedBy"] = field(manifest, "uploadedBy");
  Json files = Json::object();
  const Json& stored = field(manifest, "files");
  if (stored.is_object()) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (!find_source_kind(it.key())) continue;
      Json entry = Json::object();
      entry["originalName"] = field(it.value(), "originalName");
      entry["size"] = field(it.value(), "size");
      entry["extension"] = field(it.value(), "extension");
      entry["libraryFileId"] = field(it.value(), "libraryFileId");
      files[it.key()] = std::move(entry);
    }
  }
  out["files"] = std::move(files);
  return out;
}

Json public_source_manifest(const Json& config) { return public_source_from_manifest(load_current_source(config)); }

Json source_file_entry_from_library(const Json& m) {
  Json entry = Json::object();
  entry["originalName"] = field(m, "originalName");
  entry["extension"] = field(m, "extension");
  entry["size"] = field(m, "size");
  entry["libraryFileId"] = field(m, "fileId");
  entry["libraryUploadedAt"] = field(m, "uploadedAt");
  entry["libraryUploadedBy"] = field(m, "uploadedBy");
  entry["storage"] = "encrypted-library";
  return entry;
}

fs::path resolve_source_file_path(const Json& config, std::string_view source_id, std::string_view key,
                                  const Json& item) {
  std::string library_id = text_field(item, "libraryFileId");
  if (!library_id.empty()) {
    Json manifest = load_library_file(config, library_id);
    if (text_field(manifest, "kind") != key) throw ValueError("已上传文件类型不匹配：" + std::string(key));
    return library_file_path(config, manifest);
  }
  fs::path files = source_files_root(config, source_id);
  std::string relative = text_field(item, "encryptedPath");
  if (relative.empty()) throw ValueError("共享数据源文件记录缺少加密文件路径：" + std::string(key));
  fs::path p = path_from_utf8(relative);
  if (!p.is_absolute()) p = files / p;
  return ensure_inside(files, p);
}

void write_current_source_pointer(const Json& config, const Json& manifest) {
  Json pointer = Json::object();
  pointer["sourceId"] = field(manifest, "sourceId");
  pointer["updatedAt"] = field(manifest, "uploadedAt");
  pointer["updatedBy"] = field(manifest, "uploadedBy");
  std::lock_guard<std::mutex> lock(CURRENT_SOURCE_LOCK);
  write_json_file(current_source_file(config), pointer);
}

SavedSource save_source(const Json& config, std::string_view source_id, const SourceSaveRequest& request,
                        std::string_view user) {
  SavedSource saved;
  saved.files_log = Json::object();
  Json files = Json::object();
  for (const auto& kind : REQUIRED_FILES) {
    std::string key(kind.key);
    auto upload = request.uploads.find(key);
    Json library_manifest;
    std::string action;
    if (upload != request.uploads.end() && !upload->second.filename.empty()) {
      auto [manifest, how] = save_library_file_bytes(config, key, upload->second.filename, upload->second.data, user);
      library_manifest = std::move(manifest);
      action = how;
    } else {
      auto selection = request.selections.find(key);
      std::string file_id = selection != request.selections.end() ? utf8::trim(selection->second) : std::string();
      if (file_id.empty()) throw ValueError("请选择或上传：" + std::string(kind.label));
      library_manifest = load_library_file(config, file_id);
      if (text_field(library_manifest, "kind") != key)
        throw ValueError(std::string(kind.label) + "选择了错误类型的已上传文件");
      action = "selected";
    }
    if (action == "uploaded") ++saved.uploaded;
    else if (action == "deduped") ++saved.deduped;
    else ++saved.selected;
    saved.total_bytes += integer_field(library_manifest, "size").value_or(0);
    Json log_entry = Json::object();
    log_entry["action"] = action;
    log_entry["fileId"] = field(library_manifest, "fileId");
    log_entry["extension"] = field(library_manifest, "extension");
    log_entry["size"] = field(library_manifest, "size");
    saved.files_log[key] = std::move(log_entry);
    files[key] = source_file_entry_from_library(library_manifest);
  }

  Json manifest = Json::object();
  manifest["sourceId"] = std::string(source_id);
  manifest["uploadedAt"] = utc_now();
  manifest["uploadedBy"] = std::string(user);
  manifest["files"] = std::move(files);
  write_json_file(source_root(config, source_id) / "manifest.json", manifest);
  write_current_source_pointer(config, manifest);
  saved.manifest = std::move(manifest);
  return saved;
}

std::string error_kind_name(const std::exception& error) {
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  if (dynamic_cast<const NotFoundError*>(&error)) return "NotFoundError";
  if (dynamic_cast<const DecryptionError*>(&error)) return "DecryptionError";
  if (dynamic_cast<const fs::filesystem_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "Error";
}

void write_error_log(const fs::path& folder, std::string_view stage, const std::exception& error) {
  try {
    std::string nl = platform_newline();
    std::string text = "time: " + utc_now() + nl + "stage: " + std::string(stage) + nl +
                       "error type: " + error_kind_name(error) + nl + "error: " + error.what() + nl;
    platform::create_private_directories(folder);
    write_whole_file(folder / "error.log", text);
  } catch (const std::exception&) {
    // The diagnostic file is best effort; the caller still reports the failure.
  }
}

}  // namespace tarnwick
