#pragma once
// Whole-file reads and writes, and the one helper through which every file that must never be
// seen half-written is replaced.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

// Writes `data` to `temp_path` (which must lie in the target's folder), flushes it to the
// disk and renames it onto `target` in one atomic replace. With `owner_only` the temporary
// file is created readable and writable only by the current account before any byte is
// written. The target's folder must exist. On failure the target is untouched; the temporary
// file may remain.
void atomic_write_file(const std::filesystem::path& target, std::string_view data,
                       const std::filesystem::path& temp_path, bool owner_only = false);

// The temporary name that appends ".tmp" to the target's whole file name
// (manifest.json -> manifest.json.tmp).
std::filesystem::path appended_temp_path(const std::filesystem::path& target);

// Reads a whole file as bytes; throws NotFoundError when it does not exist and
// std::runtime_error with the system's text on other failures.
std::string read_whole_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` directly (no temporary file).
void write_whole_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path`, creating it if needed.
void append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tarnwick
