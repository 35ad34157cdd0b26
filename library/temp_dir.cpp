#include "library/temp_dir.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "store/crypto.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace tarnwick {
namespace fs = std::filesystem;

fs::path make_private_temp_dir(std::string_view prefix) {
  fs::path base = fs::temp_directory_path();
#ifndef _WIN32
  std::string pattern = (base / (std::string(prefix) + "XXXXXXXX")).string();
  if (!::mkdtemp(pattern.data()))  // mkdtemp creates the folder with mode 0700
    throw fs::filesystem_error("cannot create temporary directory", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  return fs::path(pattern);
#else
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (std::string(prefix) + hex_encode(random_bytes(6)));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // The user's own temporary directory is private to the account on Windows.
      return candidate;
    }
    if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("cannot create temporary directory", candidate, ec);
  }
  throw fs::filesystem_error("cannot create temporary directory", base,
                             std::make_error_code(std::errc::file_exists));
#endif
}

void TempDir::release() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tarnwick
