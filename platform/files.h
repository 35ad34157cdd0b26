#pragma once
// Files and folders that only the account running the program can open, the atomic replace
// of one file by another, private temporary folders, and paths compared and resolved the
// way the operating system does.
//
// "Private" means mode 0700 for folders and 0600 for files on POSIX, and on Windows a
// protected access list (nothing inherited from above) that admits only the current user,
// SYSTEM and Administrators, inherited by everything created inside a private folder. Either
// is set when the object is created, never afterwards.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

// Creates one private folder; returns false (changing nothing) when it already exists. The
// parent must exist. Other failures throw std::filesystem::filesystem_error.
bool create_private_directory(const std::filesystem::path& dir);

// Creates every missing folder of the chain as a private folder; existing ones stay as they
// are.
void create_private_directories(const std::filesystem::path& dir);

enum class WriteMode {
  truncate,  // create or replace the contents
  append,    // create or add at the end (each call one append)
};

// Writes `data` to a file, creating it private when it does not exist. With `sync` the bytes
// reach the disk before the call returns.
void write_private_file(const std::filesystem::path& path, std::string_view data, WriteMode mode,
                        bool sync = false);

// Moves `source` onto `target` in one atomic step, replacing it. On Windows the move is written
// through and retried for about two seconds while another process holds the target open.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// A new private folder "{prefix}<random suffix>" in the account's temporary directory.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// The absolute path with "." and ".." removed and every existing part resolved to what it
// finally names (symbolic links and junctions followed; on Windows long names for 8.3 short
// names, the file system's own spelling, and no "\\?\" prefix). Missing trailing parts are
// kept as given.
std::filesystem::path final_path(const std::filesystem::path& path);

// Whether two names of one path component name the same entry: case-insensitively on
// Windows, byte for byte elsewhere.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// The machine-wide application-data folder that Windows reports (FOLDERID_ProgramData);
// nothing elsewhere or when Windows cannot tell.
std::optional<std::filesystem::path> known_program_data_folder();

}  // namespace tarnwick::platform
