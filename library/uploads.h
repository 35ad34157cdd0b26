#pragma once
// The encrypted upload library: uploads/{fileId}/manifest.json and file.enc, one entry per
// distinct (kind, SHA-256, size), never changed once written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/records.h"
#include "store/host_config.h"

namespace tarnwick {

// Stores `data` as kind `kind`. Returns the entry's manifest and "uploaded", or the manifest of
// an entry that already holds the same bytes and "deduped". Throws ValueError for an unknown
// kind ("invalid source file kind") or a refused extension.
// A new entry is encrypted in place: `data` holds ciphertext once it is stored (and may on a
// failed write); it stays as it was when deduped or refused.
std::pair<LibraryManifest, std::string> save_library_file_bytes(const HostConfig& config, std::string_view kind,
                                                                std::string_view original_name,
                                                                std::span<char> data, std::string_view actor);

// The manifest of one entry with its fileId filled in. Throws ValueError ("invalid upload file
// id", "invalid path", "invalid upload manifest") or NotFoundError ("已上传文件不存在",
// "已上传文件内容不存在").
LibraryManifest load_library_file(const DataDir& dir, std::string_view file_id);

// Absolute path of the entry's container (inside uploads/{fileId}).
std::filesystem::path library_file_path(const DataDir& dir, const LibraryManifest& manifest);

// Manifests of every loadable entry, in directory order; other folders are skipped.
std::vector<LibraryManifest> iter_library_files(const DataDir& dir);

// First entry with this kind, hash and size that is not hidden.
std::optional<LibraryManifest> find_library_file_by_hash(const DataDir& dir, std::string_view kind,
                                                         std::string_view content_sha256, std::int64_t size);

// Every entry that is not hidden, newest first.
LibraryListing list_file_library(const DataDir& dir);

// Hides an entry from the listings by writing "hidden.json" ({"hiddenAt", "hiddenBy"}) beside
// its manifest. The entry stays in the data directory and loads by its id as before (a source
// that names it still exports); deduplication no longer returns it, so the same bytes uploaded
// again make a new, listed entry. Returns false when the entry was hidden already. Throws as
// load_library_file.
bool hide_library_file(const DataDir& dir, std::string_view file_id, std::string_view actor);

// The lower-cased extension of a (sanitized) name, "" when the last dot is first or last.
std::string file_extension(std::string_view name);

}  // namespace tarnwick
