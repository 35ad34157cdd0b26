#include "library/uploads.h"
#include "platform/files.h"

#include <algorithm>

#include "common/errors.h"
#include "common/utf8.h"
#include "store/atomic_file.h"
#include "store/container.h"
#include "store/crypto.h"
#include "store/datastore.h"
#include "common/json_fields.h"
#include "library/source_kinds.h"

namespace tarnwick {
namespace {

constexpr const char* kContainerName = "file.enc";
constexpr const char* kManifestName = "manifest.json";

std::string allowed_extensions_text(const SourceKind& kind) {
  std::vector<std::string> exts(kind.extensions.begin(), kind.extensions.end());
  std::sort(exts.begin(), exts.end());
  std::string out;
  for (const auto& e : exts) {
    if (!out.empty()) out += "/";
    out += e;
  }
  return out;
}

}  // namespace

std::string file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return utf8::to_lower(name.substr(dot));
}

std::pair<Json, std::string> save_library_file_bytes(const Json& config, std::string_view kind_key,
                                                     std::string_view original_name,
                                                     std::span<char> data, std::string_view actor) {
  const SourceKind* kind = find_source_kind(kind_key);
  if (!kind) throw ValueError("invalid source file kind");
  std::string name = sanitize_filename(original_name);
  std::string extension = file_extension(name);
  if (std::find(kind->extensions.begin(), kind->extensions.end(), extension) == kind->extensions.end())
    throw ValueError(std::string(kind->label) + "需上传 " + allowed_extensions_text(*kind) + "：" + name);

  std::string digest = sha256_hex(std::string_view(data.data(), data.size()));
  auto size = static_cast<std::int64_t>(data.size());
  Json existing = find_library_file_by_hash(config, kind->key, digest, size);
  if (!existing.is_null()) return {existing, "deduped"};

  std::string key = encryption_key(config);
  std::string file_id = make_job_id();
  fs::path folder = upload_root(config, file_id);
  platform::create_private_directories(folder);
  std::string now = utc_now();

  Json metadata = Json::object();
  metadata["kind"] = std::string(kind->key);
  metadata["originalName"] = name;
  metadata["extension"] = extension;
  metadata["size"] = size;
  metadata["contentSha256"] = digest;
  metadata["encryptedAt"] = now;
  write_encrypted_in_place(folder / kContainerName, data, key, metadata);

  Json manifest = Json::object();
  manifest["fileId"] = file_id;
  manifest["kind"] = std::string(kind->key);
  manifest["originalName"] = name;
  manifest["extension"] = extension;
  manifest["size"] = size;
  manifest["contentSha256"] = digest;
  manifest["uploadedAt"] = now;
  manifest["uploadedBy"] = std::string(actor);
  manifest["encryptedPath"] = kContainerName;
  manifest["storage"] = "encrypted-library";
  write_json_file(folder / kManifestName, manifest);
  return {manifest, "uploaded"};
}

fs::path library_file_path(const Json& config, const Json& manifest) {
  fs::path folder = upload_root(config, text_field(manifest, "fileId"));
  std::string relative = text_field(manifest, "encryptedPath");
  if (relative.empty()) relative = kContainerName;
  fs::path p = path_from_utf8(relative);
  if (!p.is_absolute()) p = folder / p;
  return ensure_inside(folder, p);
}

Json load_library_file(const Json& config, std::string_view file_id) {
  fs::path folder = upload_root(config, file_id);
  Json manifest = read_json_file(folder / kManifestName);
  if (is_falsy(manifest)) throw NotFoundError("已上传文件不存在");
  if (!manifest.is_object()) throw ValueError("invalid upload manifest");
  if (text_field(manifest, "fileId").empty()) manifest["fileId"] = std::string(file_id);
  std::error_code ec;
  if (!fs::exists(library_file_path(config, manifest), ec)) throw NotFoundError("已上传文件内容不存在");
  return manifest;
}

std::vector<Json> iter_library_files(const Json& config) {
  ensure_data_dirs(config);
  std::vector<Json> out;
  std::error_code ec;
  for (fs::directory_iterator it(uploads_root(config), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    try {
      out.push_back(load_library_file(config, path_to_utf8(it->path().filename())));
    } catch (const std::exception&) {
      // Folders that are no complete entry (interrupted stores, foreign folders) are skipped.
    }
  }
  if (ec) throw fs::filesystem_error("cannot list upload library", uploads_root(config), ec);
  return out;
}

Json find_library_file_by_hash(const Json& config, std::string_view kind,
                               std::string_view content_sha256, std::int64_t size) {
  for (auto& manifest : iter_library_files(config)) {
    if (text_field(manifest, "kind") == kind && text_field(manifest, "contentSha256") == content_sha256 &&
        integer_field(manifest, "size").value_or(0) == size)
      return manifest;
  }
  return nullptr;
}

Json public_library_item(const Json& manifest) {
  Json item = Json::object();
  item["fileId"] = field(manifest, "fileId");
  item["kind"] = field(manifest, "kind");
  const SourceKind* kind = find_source_kind(text_field(manifest, "kind"));
  item["label"] = kind ? Json(std::string(kind->label)) : Json(nullptr);
  for (const char* key : {"originalName", "extension", "size", "uploadedAt", "uploadedBy"})
    item[key] = field(manifest, key);
  return item;
}

Json list_file_library(const Json& config) {
  std::vector<Json> items;
  for (const auto& manifest : iter_library_files(config)) items.push_back(public_library_item(manifest));
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    std::string ta = text_field(a, "uploadedAt"), tb = text_field(b, "uploadedAt");
    if (ta != tb) return ta > tb;
    return text_field(a, "fileId") > text_field(b, "fileId");
  });
  Json listing = Json::object();
  listing["items"] = Json::array();
  Json by_kind = Json::object();
  for (const auto& kind : REQUIRED_FILES) by_kind[std::string(kind.key)] = Json::array();
  for (const auto& item : items) {
    std::string kind = text_field(item, "kind");
    if (find_source_kind(kind)) by_kind[kind].push_back(item);
    listing["items"].push_back(item);
  }
  listing["byKind"] = std::move(by_kind);
  return listing;
}

}  // namespace tarnwick
