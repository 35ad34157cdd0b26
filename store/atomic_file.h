#pragma once
// Whole-file reads and writes, and the one helper through which every file that must never be
// seen half-written is replaced.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

// Every file written here is created private to the account running the program (see
// platform/files.h) before any byte is written.

// Writes `data` to `temp_path` (which must lie in the target's folder), flushes it to the
// disk and moves it onto `target` in one atomic replace. The target's folder must exist. On
// failure the target is untouched; the temporary file may remain.
void atomic_write_file(const std::filesystem::path& target, std::string_view data,
                       const std::filesystem::path& temp_path);

// The temporary name that appends ".tmp" to the target's whole file name
// (manifest.json -> manifest.json.tmp).
std::filesystem::path appended_temp_path(const std::filesystem::path& target);

// Reads a whole file as bytes; throws NotFoundError when it does not exist and
// std::runtime_error with the system's text on other failures.
std::string read_whole_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` directly (no temporary file). When the write
// fails the file is removed, so that no partial file is left.
void write_whole_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path`, creating it if needed.
void append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tarnwick
