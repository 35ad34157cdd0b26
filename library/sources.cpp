/*
 * Reads and writes the shared data source: the current.json pointer, the source manifest it names,
 * and, for each kind, the encrypted file an entry leads to together with what that file must hold.
 * save_source builds a manifest from each kind's upload or library selection, writes the manifest,
 * and writes the pointer only after it. check_container_matches compares a decrypted container's
 * metadata with the ExpectedContent that resolve_source_file produced. The error helpers turn
 * exceptions into the text users see and into a diagnostic error.log.
 */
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

namespace {

// A record of the shared source; one that does not parse is damaged data.
Json read_source_record(const fs::path& file) {
  // Only a parse failure (ValueError) becomes DamagedDataError, with the file's path in its
  // detail; other read errors pass through unchanged.
  try {
    return read_json_file(file);
  } catch (const ValueError& e) {
    throw DamagedDataError(MSG_SOURCE_RECORD_DAMAGED, path_to_utf8(file) + ": " + e.what());
  }
}

}  // namespace

std::optional<SourceManifest> load_current_source(const DataDir& dir) {
  Json pointer = read_source_record(current_source_file(dir));
  // A pointer that is empty (null, {}, "") means there is no current source.
  if (is_falsy(pointer)) return std::nullopt;
  std::string source_id = CurrentSourcePointer::from_json(pointer).source_id;
  // A pointer without a sourceId also counts as no current source.
  if (source_id.empty()) return std::nullopt;
  fs::path folder = source_root(dir, source_id);
  Json manifest = read_source_record(folder / "manifest.json");
  if (is_falsy(manifest)) return std::nullopt;
  return SourceManifest::from_json(manifest);
}

std::optional<PublicSource> public_source_manifest(const DataDir& dir) {
  auto manifest = load_current_source(dir);
  if (!manifest) return std::nullopt;
  return PublicSource::of(*manifest);
}

Json public_source_json(const std::optional<PublicSource>& source) {
  return source ? source->to_json() : Json(nullptr);
}

std::vector<std::string> missing_source_kinds(const SourceManifest& manifest) {
  std::vector<std::string> missing;
  // Kinds come in REQUIRED_FILES order; a manifest holding only "merge" gives ["record",
  // "purchase"].
  for (const auto& kind : REQUIRED_FILES)
    if (!manifest.file(kind.key)) missing.emplace_back(kind.key);
  return missing;
}

SourceFileRef resolve_source_file(const DataDir& dir, std::string_view source_id, std::string_view kind,
                                  const SourceFileEntry& item) {
  // Library form: the library manifest must have the same kind, and its size and SHA-256 become
  // what the container must hold.
  if (item.library_file_id && !item.library_file_id->empty()) {
    LibraryManifest manifest = load_library_file(dir, *item.library_file_id);
    if (manifest.kind != kind) throw ValueError("已上传文件类型不匹配：" + std::string(kind));
    return SourceFileRef{library_file_path(dir, manifest),
                         ExpectedContent{manifest.kind, manifest.original_name, manifest.size, manifest.content_sha256}};
  }
  // Per-source form: the entry must carry encryptedPath; a relative path is taken under the
  // source's files folder, and ensure_inside keeps the result within that folder.
  fs::path files = source_files_root(dir, source_id);
  if (!item.encrypted_path || item.encrypted_path->empty())
    throw ValueError("共享数据源文件记录缺少加密文件路径：" + std::string(kind));
  fs::path p = path_from_utf8(*item.encrypted_path);
  if (!p.is_absolute()) p = files / p;
  // This form has no SHA-256, so check_container_matches compares only the kind and, where the
  // record has it, the size.
  return SourceFileRef{ensure_inside(files, p),
                       ExpectedContent{std::string(kind), item.original_name.value_or(""), item.size, std::nullopt}};
}

fs::path resolve_source_file_path(const DataDir& dir, std::string_view source_id, std::string_view kind,
                                  const SourceFileEntry& item) {
  return resolve_source_file(dir, source_id, kind, item).path;
}

void check_container_matches(const Json& metadata, const ExpectedContent& expected) {
  const SourceKind* kind = find_source_kind(expected.kind);
  // A kind outside REQUIRED_FILES is named by its key in the message.
  const std::string label = kind ? std::string(kind->label) : expected.kind;
  const bool kind_differs = text_field(metadata, "kind") != expected.kind;
  // Size and hash count only when the record has them; for example, an expected size of 1024
  // against metadata size 1000 refuses the container.
  const bool size_differs = expected.size && integer_field(metadata, "size") != expected.size;
  const bool hash_differs = expected.content_sha256 && text_field(metadata, "contentSha256") != *expected.content_sha256;
  if (kind_differs || size_differs || hash_differs)
    throw ValueError(label + "「" + expected.original_name + "」的存储文件与记录不符，请重新上传该文件");
}

void write_current_source_pointer(const DataDir& dir, const SourceManifest& manifest) {
  // The pointer takes the manifest's upload time and user as its updatedAt and updatedBy.
  const CurrentSourcePointer pointer{manifest.source_id, manifest.uploaded_at, manifest.uploaded_by};
  // The lock covers only the write, so concurrent saves in this process cannot both write the
  // pointer's temporary file at once.
  std::lock_guard<std::mutex> lock(CURRENT_SOURCE_LOCK);
  write_json_file(current_source_file(dir), pointer.to_json());
}

SavedSource save_source(const HostConfig& config, std::string_view source_id, const SourceSaveRequest& request,
                        std::string_view user) {
  const DataDir dir = config.data_dir();
  SavedSource saved;
  saved.files_log = Json::object();
  // Kinds go in REQUIRED_FILES order. The first failure throws before the source manifest or the
  // pointer is written, but uploads of earlier kinds stay stored in the library.
  for (const auto& kind : REQUIRED_FILES) {
    std::string key(kind.key);
    auto upload = request.uploads.find(key);
    LibraryManifest library_manifest;
    std::string action;
    // An upload takes precedence over a selection for the same kind; an upload with an empty file
    // name counts as none.
    if (upload != request.uploads.end() && !upload->second.filename.empty()) {
      std::tie(library_manifest, action) =
          save_library_file_bytes(config, key, upload->second.filename, upload->second.data, user);
    } else {
      auto selection = request.selections.find(key);
      // The selected id is trimmed, so a blank selection raises the "choose or upload" error.
      std::string file_id = selection != request.selections.end() ? utf8::trim(selection->second) : std::string();
      if (file_id.empty()) throw ValueError("请选择或上传：" + std::string(kind.label));
      library_manifest = load_library_file(dir, file_id);
      // A library entry of another kind is refused even when it exists.
      if (library_manifest.kind != key) throw ValueError(std::string(kind.label) + "选择了错误类型的已上传文件");
      action = "selected";
    }
    // Any action other than "uploaded" or "deduped" counts as selected.
    if (action == "uploaded") ++saved.uploaded;
    else if (action == "deduped") ++saved.deduped;
    else ++saved.selected;
    // The total counts every kind's size, including files that were deduplicated or selected and
    // not newly stored.
    saved.total_bytes += library_manifest.size;
    Json log_entry = Json::object();
    log_entry["action"] = action;
    log_entry["fileId"] = library_manifest.file_id;
    log_entry["extension"] = library_manifest.extension;
    log_entry["size"] = library_manifest.size;
    saved.files_log[key] = std::move(log_entry);
    saved.manifest.files.emplace_back(key, SourceFileEntry::of(library_manifest));
  }

  saved.manifest.source_id = std::string(source_id);
  saved.manifest.uploaded_at = utc_now();
  saved.manifest.uploaded_by = std::string(user);
  // The manifest is written before the pointer, so the pointer is written only after the manifest
  // it names.
  write_json_file(source_root(dir, source_id) / "manifest.json", saved.manifest.to_json());
  write_current_source_pointer(dir, saved.manifest);
  return saved;
}

// The first matching cast wins; UserFacingError derives from ValueError and so reports
// "ValueError".
std::string error_kind_name(const std::exception& error) {
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  if (dynamic_cast<const NotFoundError*>(&error)) return "NotFoundError";
  if (dynamic_cast<const DecryptionError*>(&error)) return "DecryptionError";
  if (dynamic_cast<const DamagedDataError*>(&error)) return "DamagedDataError";
  if (dynamic_cast<const fs::filesystem_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "Error";
}

// The host's error types pass their message through; UserFacingError, being a ValueError, shows
// its message while its detail stays out.
std::string user_error_text(const std::exception& error) {
  if (dynamic_cast<const ValueError*>(&error) || dynamic_cast<const NotFoundError*>(&error) ||
      dynamic_cast<const DamagedDataError*>(&error))
    return error.what();
  if (auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
    std::string text = "文件读写失败";
    const fs::path& where = fs_error->path1();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    const std::string where_text = path_to_utf8(where);
    // The path is shown unless it lies under the temporary directory, compared as a text prefix;
    // when the temporary directory cannot be found, any non-empty path is shown.
    if (!where.empty() && (ec || !where_text.starts_with(path_to_utf8(temp))))
      text += "：" + where_text;
    return text + "（" + fs_error->code().message() + "）";
  }
  return "操作未能完成，详细信息已记入诊断日志";
}

void write_error_log(const fs::path& folder, std::string_view stage, const std::exception& error) {
  // Everything below, the folder creation included, sits inside the try, so no failure leaves this
  // function.
  try {
    std::string nl = platform_newline();
    std::string text = "time: " + utc_now() + nl + "stage: " + std::string(stage) + nl +
                       "error type: " + error_kind_name(error) + nl + "error: " + error.what() + nl;
    // UserFacingError adds its technical detail, which user_error_text never shows.
    if (auto* shown = dynamic_cast<const UserFacingError*>(&error))
      text += "detail: " + shown->detail() + nl;
    if (auto* damaged = dynamic_cast<const DamagedDataError*>(&error))
      text += "detail: " + damaged->detail() + nl;
    // The folder is created first, since the failure may have arisen before it existed.
    platform::create_private_directories(folder);
    write_whole_file(folder / "error.log", text);
  } catch (const std::exception&) {
    // The diagnostic file is best effort; the caller still reports the failure.
  }
}

}  // namespace tarnwick
