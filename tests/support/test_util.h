#pragma once
// Small helpers shared by the library tests.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "store/host_config.h"
#include "tests/support/scratch_dir.h"

namespace tarnwick {
namespace test {

// What makes a file or folder readable beyond the account running the tests (mode bits for
// group or others on POSIX; on Windows an unprotected access list or an entry for anyone but
// the account, SYSTEM and Administrators), or "" when it is private.
std::string access_problem(const std::filesystem::path& path);

// A configuration with a data directory and random secrets.
HostConfig test_config(const std::filesystem::path& data_dir);

}  // namespace test

// Writes bytes to a file (creating its folder) and returns the path.
std::filesystem::path write_temp_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tarnwick
