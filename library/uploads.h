#pragma once
// The encrypted upload library: uploads/{fileId}/manifest.json and file.enc, one entry per
// distinct (kind, SHA-256, size), never changed once written.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace tarnwick {

// Stores `data` as kind `kind`. Returns the entry's manifest and "uploaded", or the manifest of
// an entry that already holds the same bytes and "deduped". Throws ValueError for an unknown
// kind ("invalid source file kind") or a refused extension.
// A new entry is encrypted in place: `data` holds ciphertext once it is stored (and may on a
// failed write); it stays as it was when deduped or refused.
std::pair<Json, std::string> save_library_file_bytes(const Json& config, std::string_view kind,
                                                     std::string_view original_name,
                                                     std::span<char> data, std::string_view actor);

// The manifest of one entry with "fileId" filled in. Throws ValueError ("invalid upload file
// id", "invalid path") or NotFoundError ("已上传文件不存在", "已上传文件内容不存在").
Json load_library_file(const Json& config, std::string_view file_id);

// Absolute path of the entry's container (inside uploads/{fileId}).
std::filesystem::path library_file_path(const Json& config, const Json& manifest);

// Manifests of every loadable entry, in directory order; other folders are skipped.
std::vector<Json> iter_library_files(const Json& config);

// First entry with this kind, hash and size, or null.
Json find_library_file_by_hash(const Json& config, std::string_view kind,
                               std::string_view content_sha256, std::int64_t size);

// {fileId, kind, label, originalName, extension, size, uploadedAt, uploadedBy}.
Json public_library_item(const Json& manifest);

// {"items": newest first, "byKind": {"merge": [...], "record": [...], "purchase": [...]}}.
Json list_file_library(const Json& config);

// The lower-cased extension of a (sanitized) name, "" when the last dot is first or last.
std::string file_extension(std::string_view name);

}  // namespace tarnwick
