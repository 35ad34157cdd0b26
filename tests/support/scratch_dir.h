#pragma once
// A fresh folder below the system's temporary directory, removed with everything in it when
// the owner goes away; and a test fixture that gives each test one.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <cstdlib>
#include <string>

namespace tarnwick::test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "tarnwick-test") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       (prefix + "-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        path_ = std::filesystem::canonical(candidate);
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~ScratchDir() {
    std::error_code ec;
    // A test may have taken the owner's rights away to provoke a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Fixture: `dir_` is a fresh scratch folder for every test.
class ScratchDirTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  ScratchDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
};

// Tests that need an independent tool (openpyxl, LibreOffice, python3-cryptography) skip
// without it on a developer's machine, and fail in CI, where the install script must have
// brought it.
#define TARNWICK_REQUIRE_TOOL(available, what)                                    \
  do {                                                                            \
    if (!(available)) {                                                           \
      if (std::getenv("CI")) FAIL() << "missing in CI: " << (what);             \
      GTEST_SKIP() << "missing: " << (what);                                      \
    }                                                                             \
  } while (0)

}  // namespace tarnwick::test
