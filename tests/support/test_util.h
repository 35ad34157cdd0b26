#pragma once
// Small helpers shared by the library tests.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "tests/support/scratch_dir.h"

namespace tarnwick {
namespace test {

// A configuration record with a data directory and a random file master key.
Json test_config(const std::filesystem::path& data_dir);

}  // namespace test

// Writes bytes to a file (creating its folder) and returns the path.
std::filesystem::path write_temp_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tarnwick
