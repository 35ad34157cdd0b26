#pragma once
// The data directory: its folder layout, the containment rule that keeps computed paths in
// their folder, identifiers, timestamps, upload-name cleaning and JSON file I/O.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/path_text.h"

namespace tarnwick {

namespace fs = std::filesystem;

// The data directory of a host ("dataDir" of its configuration); every path below it is named
// by the functions here.
struct DataDir {
  fs::path root;
};

// Eight digits, hyphen, six digits, hyphen, eight lower-case hex digits, matched in full.
bool matches_job_id_pattern(std::string_view id);

// Plain joins below the data directory (not resolved).
fs::path jobs_root(const DataDir& dir);
fs::path sources_root(const DataDir& dir);
fs::path uploads_root(const DataDir& dir);
fs::path audit_root(const DataDir& dir);
fs::path operation_log_file(const DataDir& dir);
fs::path current_source_file(const DataDir& dir);

// Checked folders: absolute and resolved. Throw ValueError "invalid job id",
// "invalid upload file id" or "invalid path".
fs::path job_root(const DataDir& dir, std::string_view job_id);
fs::path job_progress_file(const DataDir& dir, std::string_view job_id);

// The files of a job folder jobs/{jobId}/: its progress record, its result, the record of its
// inputs, and the encrypted output in the outputs folder.
inline constexpr const char* JOB_PROGRESS_FILE = "progress.json";
inline constexpr const char* JOB_RESULT_FILE = "result.json";
inline constexpr const char* JOB_INPUTS_FILE = "inputs.json";
inline constexpr const char* JOB_OUTPUTS_DIR = "outputs";
inline constexpr const char* OUTPUT_CONTAINER_NAME = "generated-output.enc";
inline constexpr const char* JOB_ERROR_LOG = "error.log";
fs::path upload_root(const DataDir& dir, std::string_view file_id);
fs::path source_root(const DataDir& dir, std::string_view source_id);
fs::path source_files_root(const DataDir& dir, std::string_view source_id);

// Creates root, jobs, sources, uploads and audit (with parents); returns the root.
// File-system errors (std::filesystem::filesystem_error) reach the caller.
fs::path ensure_data_dirs(const DataDir& dir);

// Resolves both paths (absolute, symbolic links followed, "." and ".." removed; they need not
// exist) and returns the resolved path when it is the base or lies below it, component by
// component. Otherwise throws ValueError "invalid path".
fs::path ensure_inside(const fs::path& base, const fs::path& path);

// Current time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now();

// A new identifier of a job, source or upload entry: YYYYMMDD-HHMMSS-xxxxxxxx (local time,
// 8 random hex digits).
std::string make_identifier();
// The identifier of a new job.
inline std::string make_job_id() { return make_identifier(); }

// A safe file name for an uploaded file: last Windows path component, reserved and control
// characters replaced by "_", bidi controls and zero-width characters dropped (they could make
// one name look like another), at most 180 code points, "upload.xlsx" when nothing is left.
std::string sanitize_filename(std::string_view name);

// Whether a name of one path component is kept as given on both Windows and POSIX: valid
// UTF-8, not empty, "." or "..", without reserved or control characters, without a trailing
// dot or space, and no device name such as "nul.txt".
bool is_portable_name(std::string_view name);

// Parsed JSON content, or null when the file does not exist. Read and parse errors throw.
Json read_json_file(const fs::path& path);

// Writes the record in the indented file form through "<name>.tmp" and an atomic rename,
// creating the folder chain first.
void write_json_file(const fs::path& path, const Json& payload);

}  // namespace tarnwick
