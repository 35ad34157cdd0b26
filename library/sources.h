#pragma once
// The shared data source: source records sources/{sourceId}/manifest.json naming one library
// entry per kind, and the pointer sources/current.json to the current one.
#include <filesystem>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include <map>

#include "common/errors.h"

namespace tarnwick {

// Serialises writes of "current.json" within the process (they share one temporary name).
extern std::mutex CURRENT_SOURCE_LOCK;

// The current source's manifest as stored, or null. Throws ValueError "invalid path" for a
// pointer that leads outside sources/, and read or parse errors.
Json load_current_source(const Json& config);

// {sourceId, uploadedAt, uploadedBy, files: kind -> {originalName, size, extension,
// libraryFileId}}, or null for a null manifest.
Json public_source_from_manifest(const Json& manifest);
Json public_source_manifest(const Json& config);

// The library-form entry of a source record for a library manifest.
Json source_file_entry_from_library(const Json& library_manifest);

// Absolute path of the encrypted file of kind `key` in source `source_id`; not checked for
// existence.
std::filesystem::path resolve_source_file_path(const Json& config, std::string_view source_id,
                                               std::string_view key, const Json& item);

// The same with the record that names the file: the library manifest for a library entry
// (kind, size, contentSha256), else the source entry itself.
struct SourceFileRef {
  std::filesystem::path path;
  Json record;
};
SourceFileRef resolve_source_file(const Json& config, std::string_view source_id, std::string_view key,
                                  const Json& item);

// Checks the metadata of a decrypted container against the record that named it: kind, size
// and SHA-256 where the record has them. Throws ValueError naming the kind and the file.
void check_container_matches(const Json& metadata, const Json& record, std::string_view key);

// An error whose message is for users while its technical text goes only to error.log.
class UserFacingError : public ValueError {
 public:
  UserFacingError(const std::string& message, std::string detail)
      : ValueError(message), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Per-kind outcome of a save, for the operation log.
struct SavedSource {
  Json manifest;       // the SourceManifest written
  Json files_log;      // kind -> {"action", "fileId", "extension", "size"}
  int uploaded = 0, deduped = 0, selected = 0;
  std::int64_t total_bytes = 0;
};

// What a source save asks for, per kind: a new file (uploaded name and bytes) or the id of a
// library entry. The bytes are not owned; they must outlive the save, which encrypts a new
// file's bytes in place (see save_library_file_bytes).
struct SourceFileUpload {
  std::string filename;
  std::span<char> data;
};
struct SourceSaveRequest {
  std::map<std::string, SourceFileUpload, std::less<>> uploads;  // kind -> new file
  std::map<std::string, std::string, std::less<>> selections;    // kind -> library file id
};

// Steps of a source save: each kind from its upload (stored in the library) or its
// selection, then the manifest and the pointer. The folder sources/{source_id} must exist.
// Throws with the user-facing message on the first failure.
SavedSource save_source(const Json& config, std::string_view source_id, const SourceSaveRequest& request,
                        std::string_view user);

// Writes "current.json" for a saved manifest, under CURRENT_SOURCE_LOCK.
void write_current_source_pointer(const Json& config, const Json& manifest);

// Writes a diagnostic "error.log" (UTF-8) into `folder`: time, where the failure arose, the
// kind of error and its text. Never throws.
void write_error_log(const std::filesystem::path& folder, std::string_view stage,
                     const std::exception& error);

// The text users see for an error: the host's own errors (ValueError, NotFoundError) as they
// are; a file-system error as a Chinese sentence with the path outside temporary folders and
// the system's reason; anything else as a general sentence. Library exception texts and
// temporary paths stay in the diagnostics.
std::string user_error_text(const std::exception& error);

// A short name of an error's kind for diagnostics ("ValueError", "FileSystemError", ...).
std::string error_kind_name(const std::exception& error);

}  // namespace tarnwick
