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
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::platform {

// Creates one private folder; returns false (changing nothing) when it already exists. The
// parent must exist. Other failures throw std::filesystem::filesystem_error.
bool create_private_directory(const std::filesystem::path& dir);

// Creates every missing folder of the chain as a private folder; existing ones stay as they
// are.
void create_private_directories(const std::filesystem::path& dir);

enum class WriteMode {
  truncate,    // create or replace the contents
  append,      // create or add at the end (each call one append)
  create_new,  // create a new file; fails when the name exists (a file left there by anyone,
               // with whatever access list, is never reused)
};

// How long a read or replace that meets another process's lock on the file (a sharing
// violation: an antivirus, indexer or backup holding it) keeps retrying.
inline constexpr int SHARING_RETRY_MS = 5000;

// Reads a whole file, sharing read, write and delete with everyone else, so that this read
// never holds up another writer's atomic replace. Nothing when the file does not exist;
// other failures throw std::filesystem::filesystem_error (is_access_denied tells a refusal
// by the access list apart).
std::optional<std::string> read_shared_file(const std::filesystem::path& path);

// Whether an error is the system's "access denied" (Windows ERROR_ACCESS_DENIED, POSIX EACCES
// or EPERM).
bool is_access_denied(const std::error_code& code);

// Makes an existing file or folder private (see above) when it is not: on Windows a protected
// access list for the current user, SYSTEM and Administrators; on POSIX mode 0700/0600.
// Returns true when something had to be repaired. Throws filesystem_error when the object is
// open to others and cannot be repaired (for example because another account owns it).
bool ensure_private(const std::filesystem::path& path);

// Why a path cannot serve as a data directory on Windows, as a Chinese sentence for the user,
// or nothing when it can: not absolute (drive letter and root, or \\server\share); a folder
// name that ends with a dot or a space; a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
// CONIN$, CONOUT$, with or without an extension); characters Windows refuses in names.
// The rules are Windows's, checked on any platform; data_dir_problem applies them on Windows.
std::optional<std::string> windows_path_problem(std::string_view path_utf8);
std::optional<std::string> data_dir_problem(std::string_view path_utf8);

// Writes `data` to a file, creating it private when it does not exist. With `sync` the bytes
// reach the disk before the call returns.
void write_private_file(const std::filesystem::path& path, std::string_view data, WriteMode mode,
                        bool sync = false);

// Moves `source` onto `target` in one atomic step, replacing it. On Windows the move is written
// through and retried for up to SHARING_RETRY_MS while another process holds the target open.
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
