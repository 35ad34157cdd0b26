/*
 * Wraps the platform's private temporary folder and removes a TempDir's folder with everything in
 * it, ignoring removal errors; clearing the path makes any later remove, such as the destructor's,
 * do nothing.
 */
#include "library/temp_dir.h"

#include <system_error>

#include "platform/files.h"

namespace tarnwick {
namespace fs = std::filesystem;

fs::path make_private_temp_dir(std::string_view prefix) {
  return platform::make_private_temp_dir(prefix);
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tarnwick
