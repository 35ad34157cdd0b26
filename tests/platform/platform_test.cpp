// Unicode paths and environment, private files and folders, atomic replace, final paths and
// name comparison, and the application-data folder, on the platform the tests run on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/path_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/test_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes exactly as stored; binary mode keeps Windows from translating line
// endings, so the comparisons below are byte for byte.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every folder and file name here is Chinese text and the first folder holds a space, so each
// platform call must carry non-ASCII names to the file system intact.
TEST(Platform, ChineseNamesThroughEveryFileCall) {
  test::ScratchDir dir("platform-unicode");
  const fs::path folder = dir.path() / path_from_utf8("报关 数据") / path_from_utf8("二级");
  platform::create_private_directories(folder);
  ASSERT_TRUE(fs::is_directory(folder));
  const fs::path file = folder / path_from_utf8("合并汇总单.json");
  platform::write_private_file(file, "甲", platform::WriteMode::truncate);
  platform::write_private_file(file, "乙", platform::WriteMode::append);
  EXPECT_EQ(slurp(file), "甲乙");
  const fs::path temp = folder / path_from_utf8("临时.tmp");
  platform::write_private_file(temp, "丙", platform::WriteMode::truncate, /*sync=*/true);
  platform::replace_file(temp, file);
  EXPECT_EQ(slurp(file), "丙");
  EXPECT_FALSE(fs::exists(temp));
  // The text of the path survives the round trip through UTF-8.
  EXPECT_EQ(path_to_utf8(file.filename()), "合并汇总单.json");
  // Converting the whole path to UTF-8 and back must give an equal path, not only for the final
  // name.
  EXPECT_EQ(path_from_utf8(path_to_utf8(file)), file);
}

// The variables are set through each platform's native API, wide characters on Windows, so
// environment_variable is checked for returning UTF-8 text.
TEST(Platform, EnvironmentAsUtf8) {
  const std::string value = "C:\\数据\\Tarnwick";
#ifdef _WIN32
  SetEnvironmentVariableW(L"TARNWICK_TEST_VALUE", path_from_utf8(value).c_str());
  SetEnvironmentVariableW(L"TARNWICK_TEST_EMPTY", L"");
#else
  setenv("TARNWICK_TEST_VALUE", value.c_str(), 1);
  setenv("TARNWICK_TEST_EMPTY", "", 1);
#endif
  EXPECT_EQ(platform::environment_variable("TARNWICK_TEST_VALUE"), value);
  // A variable that is set but empty must come back as an empty string, kept apart from an unset
  // one, which gives nullopt.
  EXPECT_EQ(platform::environment_variable("TARNWICK_TEST_EMPTY"), "");
  EXPECT_EQ(platform::environment_variable("TARNWICK_TEST_UNSET_VARIABLE"), std::nullopt);
}

TEST(Platform, PrivateFoldersFilesAndTemporaryFolders) {
  test::ScratchDir dir("platform-private");
  const fs::path chain = dir.path() / "a" / "b";
  platform::create_private_directories(chain);
  EXPECT_FALSE(platform::create_private_directory(chain));  // exists: left as it is
  const fs::path file = dir.path() / "a" / "f.txt";
  platform::write_private_file(file, "x", platform::WriteMode::append);
  const fs::path temp = platform::make_private_temp_dir("tarnwick-platform-");
  const fs::path in_temp = temp / "inside";
  platform::write_private_file(in_temp, "y", platform::WriteMode::truncate);
  // An empty text from access_problem is required for each path: both folder levels, the file
  // written in append mode, and the temporary folder with its content.
  for (const fs::path& p : {dir.path() / "a", chain, file, temp, in_temp}) {
    EXPECT_EQ(test::access_problem(p), "") << path_to_utf8(p);
  }
  // Both sides go through final_path, so a temporary folder reached through a link or another
  // spelling still compares equal to the parent of the new folder.
  EXPECT_EQ(platform::final_path(temp.parent_path()), platform::final_path(fs::temp_directory_path()));
  // rfind at position 0 can only match at the start, so a result of 0 means the name begins with
  // the given prefix.
  EXPECT_EQ(path_to_utf8(temp.filename()).rfind("tarnwick-platform-", 0), 0u);
  EXPECT_NE(platform::make_private_temp_dir("tarnwick-platform-"), temp);
  fs::remove_all(temp);
  // A plain file in the way is the file system's error.
  EXPECT_THROW(platform::create_private_directories(file / "below"), fs::filesystem_error);
  EXPECT_THROW(platform::write_private_file(dir.path() / "missing" / "f", "", platform::WriteMode::truncate),
               fs::filesystem_error);
}

TEST(Platform, NamesComparedTheWayTheFileSystemDoes) {
  struct Case { const char* a; const char* b; bool windows; bool posix; };
  const Case cases[] = {
      {"jobs", "jobs", true, true},   {"Jobs", "jOBS", true, false},
      {"数据", "数据", true, true},   {"jobs", "jobs2", false, false},
      {"Ä", "ä", true, false},        {"jobs", "jobs.", false, false},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Windows compares names without case, also for non-ASCII letters such as Ä and ä, while POSIX
    // compares them exactly; a trailing dot makes a different name on both.
    const bool expected = c.windows;
#else
    const bool expected = c.posix;
#endif
    EXPECT_EQ(platform::same_name(path_from_utf8(c.a), path_from_utf8(c.b)), expected) << c.a << " " << c.b;
  }
}

TEST(Platform, FinalPathResolvesExistingPartsKeepsTheRest) {
  test::ScratchDir dir("platform-final");
  fs::create_directories(dir.path() / "Data" / "Jobs");
  // The scratch folder is resolved first, so the expectations use the spelling final_path gives
  // for it.
  const fs::path base = platform::final_path(dir.path() / "Data");
  // The . and .. parts collapse to Data/Jobs, which exists, and the parts new and x, which do not,
  // are appended unchanged.
  EXPECT_EQ(platform::final_path(dir.path() / "Data" / "." / "Jobs" / ".." / "Jobs" / "new" / "x"),
            base / "Jobs" / "new" / "x");
  EXPECT_TRUE(platform::final_path("relative-name").is_absolute());
#ifdef _WIN32
  // The file system's own spelling comes back, whatever the case or form of the input.
  std::wstring text = (dir.path() / "data" / "JOBS").native();
  // Upper-casing the whole path, drive included, gives a spelling that exists only when case is
  // ignored.
  for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
  EXPECT_EQ(platform::final_path(fs::path(text)), base / "Jobs");
  EXPECT_EQ(platform::final_path(fs::path(L"\\\\?\\" + (dir.path() / "Data").native())), base);
  // Existing parts take the on-disk case, while the missing last part keeps the case it was given.
  EXPECT_EQ(platform::final_path(dir.path() / "data" / "jobs" / "NEW"), base / "Jobs" / "NEW");
  EXPECT_EQ(base.native().rfind(L"\\\\?\\", 0), std::wstring::npos);
#endif
}

TEST(Platform, ReplaceFileSwapsWholeContent) {
  test::ScratchDir dir("platform-replace");
  const fs::path target = dir.path() / "progress.json";
  const fs::path temp = dir.path() / "progress.json.tmp";
  platform::write_private_file(target, "old", platform::WriteMode::truncate);
  platform::write_private_file(temp, "new", platform::WriteMode::truncate);
  platform::replace_file(temp, target);
  EXPECT_EQ(slurp(target), "new");
  // A missing source throws, and the next check shows the target keeps its earlier content.
  EXPECT_THROW(platform::replace_file(dir.path() / "missing", target), fs::filesystem_error);
  EXPECT_EQ(slurp(target), "new");
}

#ifdef _WIN32
// Opens a file the way a reader that does not allow deletion holds it.
HANDLE hold_open(const fs::path& path) {
  // Sharing read and write but not delete blocks a rename over this file while the handle is open.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(Platform, ReplaceFileWaitsForAReaderToLetGo) {
  test::ScratchDir dir("platform-busy");
  const fs::path target = dir.path() / "current.json";
  const fs::path temp = dir.path() / "current.json.tmp";
  platform::write_private_file(target, "old", platform::WriteMode::truncate);
  platform::write_private_file(temp, "new", platform::WriteMode::truncate);
  HANDLE reader = hold_open(target);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // This probes whether a replace over the held file fails at all; where the system allows it, the
  // waiting cannot be tested.
  if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    CloseHandle(reader);
    GTEST_SKIP() << "this system replaces files that are held open";
  }
  // The handle is closed after 300 ms on another thread, so replace_file succeeds only if it
  // retries past that delay.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(reader);
  });
  EXPECT_NO_THROW(platform::replace_file(temp, target));
  release.join();
  EXPECT_EQ(slurp(target), "new");

  // A reader that never lets go makes the replace fail after the retries, target intact.
  platform::write_private_file(temp, "newer", platform::WriteMode::truncate);
  HANDLE stuck = hold_open(target);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(platform::replace_file(temp, target), fs::filesystem_error);
  // Failing only after at least a second shows the retries ran that long before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  CloseHandle(stuck);
  EXPECT_EQ(slurp(target), "new");
}
#endif

TEST(Platform, ProgramDataFolder) {
#ifdef _WIN32
  const auto folder = platform::known_program_data_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(platform::same_name(folder->filename(), "ProgramData")) << path_to_utf8(*folder);
#else
  EXPECT_EQ(platform::known_program_data_folder(), std::nullopt);
#endif
}

TEST(Platform, ExecutablePathIsThisProgram) {
  const fs::path exe = platform::executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_NE(path_to_utf8(exe.filename()).find("platform_tests"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
