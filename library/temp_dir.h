#pragma once
// Private temporary folders: created owner-only in the platform's temporary directory and
// removed with their contents.
#include <filesystem>
#include <string_view>

namespace tarnwick {

// A new folder "{prefix}<unique suffix>" readable only by the current account.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// Removes its folder (and everything in it) when told to or when destroyed; never throws.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(make_private_temp_dir(prefix)) {}
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick
