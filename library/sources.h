#pragma once
// The shared data source: source records sources/{sourceId}/manifest.json naming one library
// entry per kind, and the pointer sources/current.json to the current one.
#include <filesystem>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <map>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "library/records.h"
#include "store/host_config.h"

namespace tarnwick {

// Serialises writes of "current.json" within the process (they share one temporary name).
extern std::mutex CURRENT_SOURCE_LOCK;

// The answer to a "current.json" or source manifest that does not parse.
inline constexpr const char* MSG_SOURCE_RECORD_DAMAGED = "共享数据源记录已损坏，请重新保存共享数据源";

// The current source's manifest, or nullopt when there is none. Throws ValueError "invalid
// path" for a pointer that leads outside sources/, DamagedDataError for a record that does not
// parse, and read errors.
std::optional<SourceManifest> load_current_source(const DataDir& dir);

// The public record of the current source, or nullopt.
std::optional<PublicSource> public_source_manifest(const DataDir& dir);

// A public source as it is answered: the record, or null.
Json public_source_json(const std::optional<PublicSource>& source);

// The kinds of REQUIRED_FILES that a source manifest lacks, in order.
std::vector<std::string> missing_source_kinds(const SourceManifest& manifest);

// What a stored container must hold to be the file that a record names: its kind, and its
// size and SHA-256 where the record has them.
struct ExpectedContent {
  std::string kind;
  std::string original_name;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_sha256;
};

// The encrypted file of kind `kind` in source `source_id` with what it must hold; not checked
// for existence.
struct SourceFileRef {
  std::filesystem::path path;
  ExpectedContent expected;
};
SourceFileRef resolve_source_file(const DataDir& dir, std::string_view source_id, std::string_view kind,
                                  const SourceFileEntry& item);

// Absolute path of the encrypted file of kind `kind` in source `source_id`.
std::filesystem::path resolve_source_file_path(const DataDir& dir, std::string_view source_id,
                                               std::string_view kind, const SourceFileEntry& item);

// Checks the metadata of a decrypted container against what its record expects. Throws
// ValueError naming the kind and the file.
void check_container_matches(const Json& metadata, const ExpectedContent& expected);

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
  SourceManifest manifest;  // the manifest written
  Json files_log;           // kind -> {"action", "fileId", "extension", "size"}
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
SavedSource save_source(const HostConfig& config, std::string_view source_id, const SourceSaveRequest& request,
                        std::string_view user);

// Writes "current.json" for a saved manifest, under CURRENT_SOURCE_LOCK.
void write_current_source_pointer(const DataDir& dir, const SourceManifest& manifest);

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
