#include "store/atomic_file.h"

#include <system_error>

#include "common/errors.h"
#include "common/path_text.h"

#include "platform/files.h"

namespace tarnwick {
namespace fs = std::filesystem;

fs::path appended_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp += ".tmp";
  return temp;
}

void atomic_write_file(const fs::path& target, std::string_view data, const fs::path& temp_path) {
  // A temporary file left behind (by a crash, or by another account with its own access
  // list) is removed, never written into: the new one is created fresh and private.
  std::error_code ignored;
  fs::remove(temp_path, ignored);
  platform::write_private_file(temp_path, data, platform::WriteMode::create_new, /*sync=*/true);
  platform::replace_file(temp_path, target);
}

std::string read_whole_file(const fs::path& path) {
  auto data = platform::read_shared_file(path);
  if (!data) throw NotFoundError("file not found: " + path_to_utf8(path));
  return std::move(*data);
}

void write_whole_file(const fs::path& path, std::string_view data) {
  try {
    platform::write_private_file(path, data, platform::WriteMode::truncate);
  } catch (...) {
    // A full disk leaves no partial file behind.
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
}

void append_to_file(const fs::path& path, std::string_view data) {
  platform::write_private_file(path, data, platform::WriteMode::append);
}

}  // namespace tarnwick
