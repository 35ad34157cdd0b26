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

SourceFileRef resolve_source_file(const Json& config, std::string_view source_id, std::string_view key,
                                  const Json& item) {
  std::string library_id = text_field(item, "libraryFileId");
  if (!library_id.empty()) {
    Json manifest = load_library_file(config, library_id);
    if (text_field(manifest, "kind") != key) throw ValueError("已上传文件类型不匹配：" + std::string(key));
    fs::path path = library_file_path(config, manifest);
    return SourceFileRef{std::move(path), std::move(manifest)};
  }
  fs::path files = source_files_root(config, source_id);
  std::string relative = text_field(item, "encryptedPath");
  if (relative.empty()) throw ValueError("共享数据源文件记录缺少加密文件路径：" + std::string(key));
  fs::path p = path_from_utf8(relative);
  if (!p.is_absolute()) p = files / p;
  return SourceFileRef{ensure_inside(files, p), item};
}

fs::path resolve_source_file_path(const Json& config, std::string_view source_id, std::string_view key,
                                  const Json& item) {
  return resolve_source_file(config, source_id, key, item).path;
}

void check_container_matches(const Json& metadata, const Json& record, std::string_view key) {
  const SourceKind* kind = find_source_kind(key);
  const std::string label = kind ? std::string(kind->label) : std::string(key);
  const std::string name = text_field(record, "originalName");
  auto differs = [&](std::string_view field_name) {
    const Json& expected = field(record, field_name);
    if (expected.is_null()) return false;  // older records lack some fields
    return json_as_text(field(metadata, field_name)) != json_as_text(expected);
  };
  const bool kind_differs = text_field(metadata, "kind") != key;
  if (kind_differs || differs("size") || differs("contentSha256"))
    throw ValueError(label + "「" + name + "」的存储文件与记录不符，请重新上传该文件");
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

std::string user_error_text(const std::exception& error) {
  if (dynamic_cast<const ValueError*>(&error) || dynamic_cast<const NotFoundError*>(&error))
    return error.what();
  if (auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
    std::string text = "文件读写失败";
    const fs::path& where = fs_error->path1();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    const std::string where_text = path_to_utf8(where);
    if (!where.empty() && (ec || !where_text.starts_with(path_to_utf8(temp))))
      text += "：" + where_text;
    return text + "（" + fs_error->code().message() + "）";
  }
  return "操作未能完成，详细信息已记入诊断日志";
}

void write_error_log(const fs::path& folder, std::string_view stage, const std::exception& error) {
  try {
    std::string nl = platform_newline();
    std::string text = "time: " + utc_now() + nl + "stage: " + std::string(stage) + nl +
                       "error type: " + error_kind_name(error) + nl + "error: " + error.what() + nl;
    if (auto* shown = dynamic_cast<const UserFacingError*>(&error))
      text += "detail: " + shown->detail() + nl;
    platform::create_private_directories(folder);
    write_whole_file(folder / "error.log", text);
  } catch (const std::exception&) {
    // The diagnostic file is best effort; the caller still reports the failure.
  }
}

}  // namespace tarnwick
