/*
 * Stores uploaded source files in the encrypted library, one folder per entry under uploads/
 * holding file.enc, manifest.json and, once hidden, hidden.json. save_library_file_bytes checks
 * the kind and extension, returns a visible entry with the same kind, SHA-256 and size if there is
 * one, and otherwise encrypts the bytes and writes a new entry. Loading, listing and deduplication
 * all go through load_library_file, which needs both the manifest and the container. Hiding leaves
 * the entry's files in place and keeps the entry out of listings and deduplication.
 */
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
constexpr const char* kHiddenName = "hidden.json";

// An error while checking counts as not hidden.
bool is_hidden(const DataDir& dir, const LibraryManifest& manifest) {
  std::error_code ec;
  return fs::exists(upload_root(dir, manifest.file_id) / kHiddenName, ec);
}

// Extensions are sorted and joined with "/"; {".xlsx"} gives ".xlsx".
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

// Returns the lowercased last extension with its dot: "Report.XLSX" gives ".xlsx", while ".xlsx",
// "a." and "notes" give "".
std::string file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return utf8::to_lower(name.substr(dot));
}

std::pair<LibraryManifest, std::string> save_library_file_bytes(const HostConfig& config, std::string_view kind_key,
                                                                std::string_view original_name,
                                                                std::span<char> data, std::string_view actor) {
  const SourceKind* kind = find_source_kind(kind_key);
  if (!kind) throw ValueError("invalid source file kind");
  std::string name = sanitize_filename(original_name);
  // The extension comes from the sanitised name, the same name the manifest stores.
  std::string extension = file_extension(name);
  if (std::find(kind->extensions.begin(), kind->extensions.end(), extension) == kind->extensions.end())
    throw ValueError(std::string(kind->label) + "需上传 " + allowed_extensions_text(*kind) + "：" + name);

  const DataDir dir = config.data_dir();
  // Hash and size are taken before write_encrypted_in_place, which overwrites these bytes.
  std::string digest = sha256_hex(std::string_view(data.data(), data.size()));
  auto size = static_cast<std::int64_t>(data.size());
  // A duplicate reuses the existing entry and creates no folder.
  if (auto existing = find_library_file_by_hash(dir, kind->key, digest, size)) return {*existing, "deduped"};

  std::string key = encryption_key(config);
  LibraryManifest manifest;
  manifest.file_id = make_identifier();
  manifest.kind = std::string(kind->key);
  manifest.original_name = name;
  manifest.extension = extension;
  manifest.size = size;
  manifest.content_sha256 = digest;
  manifest.uploaded_at = utc_now();
  manifest.uploaded_by = std::string(actor);
  manifest.encrypted_path = kContainerName;
  fs::path folder = upload_root(dir, manifest.file_id);
  platform::create_private_directories(folder);

  // The container carries its own kind, size and hash, which check_container_matches later
  // compares with the records.
  Json metadata = Json::object();
  metadata["kind"] = manifest.kind;
  metadata["originalName"] = name;
  metadata["extension"] = extension;
  metadata["size"] = size;
  metadata["contentSha256"] = digest;
  metadata["encryptedAt"] = manifest.uploaded_at;
  try {
    write_encrypted_in_place(folder / kContainerName, data, key, metadata);
    // The manifest follows the container; load_library_file needs both, so an interrupted store
    // never shows up as an entry.
    write_json_file(folder / kManifestName, manifest.to_json());
  } catch (...) {
    // A store that failed (a full disk) leaves no entry folder behind.
    std::error_code ignored;
    // Removal errors are ignored so that the original exception is the one rethrown.
    fs::remove_all(folder, ignored);
    throw;
  }
  return {manifest, "uploaded"};
}

fs::path library_file_path(const DataDir& dir, const LibraryManifest& manifest) {
  fs::path folder = upload_root(dir, manifest.file_id);
  // An empty encryptedPath means "file.enc"; ensure_inside keeps any stored path within the
  // entry's folder.
  fs::path p = path_from_utf8(manifest.encrypted_path.empty() ? kContainerName : manifest.encrypted_path);
  if (!p.is_absolute()) p = folder / p;
  return ensure_inside(folder, p);
}

LibraryManifest load_library_file(const DataDir& dir, std::string_view file_id) {
  fs::path folder = upload_root(dir, file_id);
  Json stored = read_json_file(folder / kManifestName);
  // An empty manifest means no entry; one that is not an object is refused as invalid.
  if (is_falsy(stored)) throw NotFoundError("已上传文件不存在");
  if (!stored.is_object()) throw ValueError("invalid upload manifest");
  LibraryManifest manifest = LibraryManifest::from_json(stored);
  // A manifest without a fileId takes the folder's name as its id.
  if (manifest.file_id.empty()) manifest.file_id = std::string(file_id);
  std::error_code ec;
  // An entry whose container has gone counts as not found, even with its manifest in place.
  if (!fs::exists(library_file_path(dir, manifest), ec)) throw NotFoundError("已上传文件内容不存在");
  return manifest;
}

std::vector<LibraryManifest> iter_library_files(const DataDir& dir) {
  ensure_data_dirs(dir);
  std::vector<LibraryManifest> out;
  std::error_code ec;
  // An error while listing ends the loop, and the entries gathered so far are discarded by the
  // throw below.
  for (fs::directory_iterator it(uploads_root(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    try {
      // The folder name is the file id.
      out.push_back(load_library_file(dir, path_to_utf8(it->path().filename())));
    } catch (const std::exception&) {
      // Folders that are no complete entry (interrupted stores, foreign folders) are skipped.
    }
  }
  if (ec) throw fs::filesystem_error("cannot list upload library", uploads_root(dir), ec);
  return out;
}

std::optional<LibraryManifest> find_library_file_by_hash(const DataDir& dir, std::string_view kind,
                                                         std::string_view content_sha256, std::int64_t size) {
  // Each call loads every entry's manifest and returns the first match in directory order; hidden
  // entries never match, so a hidden file uploaded again gets a new entry.
  for (auto& manifest : iter_library_files(dir)) {
    if (manifest.kind == kind && manifest.content_sha256 == content_sha256 && manifest.size == size &&
        !is_hidden(dir, manifest))
      return std::move(manifest);
  }
  return std::nullopt;
}

LibraryListing list_file_library(const DataDir& dir) {
  LibraryListing listing;
  for (const auto& manifest : iter_library_files(dir)) {
    if (!is_hidden(dir, manifest)) listing.items.push_back(LibraryItem::of(manifest));
  }
  // Upload times are compared as text, newest first, and ties fall to the larger file id.
  std::stable_sort(listing.items.begin(), listing.items.end(), [](const LibraryItem& a, const LibraryItem& b) {
    if (a.uploaded_at != b.uploaded_at) return a.uploaded_at > b.uploaded_at;
    return a.file_id > b.file_id;
  });
  return listing;
}

bool hide_library_file(const DataDir& dir, std::string_view file_id, std::string_view actor) {
  const LibraryManifest manifest = load_library_file(dir, file_id);
  // Hiding twice writes no second marker; the first marker's time and user stay, and the call
  // returns false.
  if (is_hidden(dir, manifest)) return false;
  Json marker = Json::object();
  marker["hiddenAt"] = utc_now();
  marker["hiddenBy"] = std::string(actor);
  write_json_file(upload_root(dir, file_id) / kHiddenName, marker);
  return true;
}

}  // namespace tarnwick
