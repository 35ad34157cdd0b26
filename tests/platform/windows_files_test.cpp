// Files as Windows expects them: path rules for data directories, reads that share and wait
// out another program's lock, new temporary files, long paths, access lists repaired,
// system error texts in UTF-8, and the rotation of the service log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/path_text.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/output.h"
#include "tests/support/test_util.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The table runs on every platform, since windows_path_problem judges the text alone; only
// data_dir_problem at the end depends on where the tests run.
TEST(DataDirRules, WindowsRefusesWhatItCannotFindAgain) {
  struct Case {
    const char* path;
    const char* problem;  // a part of the message, or nullptr when the path is fine
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Tarnwick\\data", nullptr},
      {"D:/报关/数据", nullptr},
      {"\\\\nas\\backup\\tarnwick", nullptr},
      {"C:\\a\\..\\b\\.\\c", nullptr},
      {"C:\\工具\\auxiliary", nullptr},
      {"C:\\tools\\com10", nullptr},
      {"data", "必须是完整路径"},
      {"C:data", "必须是完整路径"},
      {"\\Tarnwick\\data", "必须是完整路径"},
      {"\\\\nas", "不是完整的网络路径"},
      {"C:\\数据.", "「数据.」以点或空格结尾"},
      {"C:\\数据 \\x", "「数据 」以点或空格结尾"},
      {"C:\\工具\\aux", "「aux」是 Windows 保留的设备名"},
      {"C:\\工具\\NUL.txt", "「NUL.txt」是 Windows 保留的设备名"},
      {"C:\\x\\Com7", "「Com7」是 Windows 保留的设备名"},
      {"C:\\x\\lpt0", "「lpt0」是 Windows 保留的设备名"},
      {"C:\\x\\CONOUT$", "「CONOUT$」是 Windows 保留的设备名"},
      {"C:\\x\\con .log", "「con .log」是 Windows 保留的设备名"},
      {"C:\\x\\a|b", "不允许的字符"},
  };
  // Accepted cases show that forward slashes, UNC shares, . and .. parts and names that merely
  // begin with a device name, such as auxiliary or com10, pass; refused ones cover relative and
  // drive-relative paths, a bare server, trailing dots or spaces, device names in any case or with
  // an extension, and forbidden characters.
  for (const auto& c : cases) {
    const auto problem = platform::windows_path_problem(c.path);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << c.path << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem) << c.path;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << c.path << ": " << *problem;
    }
  }
#ifdef _WIN32
  // On Windows data_dir_problem applies the same rules, so a relative path is refused.
  EXPECT_TRUE(platform::data_dir_problem("relative\\data"));
#else
  EXPECT_FALSE(platform::data_dir_problem("relative/data"));  // POSIX names have no such rules
#endif
}

TEST(SharedFiles, ReadsMissingFilesAndCreatesTemporariesNew) {
  test::ScratchDir dir("platform-shared");
  // A missing file reads as an empty optional rather than throwing.
  EXPECT_FALSE(platform::read_shared_file(dir.path() / "absent.json"));
  const fs::path file = dir.path() / path_from_utf8("配置.tmp");
  platform::write_private_file(file, "old", platform::WriteMode::truncate);
  // A temporary file that is already there is never written into.
  EXPECT_THROW(platform::write_private_file(file, "new", platform::WriteMode::create_new), fs::filesystem_error);
  EXPECT_EQ(platform::read_shared_file(file), "old");
}

#ifdef _WIN32
// Another program opens the file without sharing for a moment (as an antivirus or indexer
// does); reads and replaces wait for it instead of failing.
TEST(SharedFiles, SharingViolationIsWaitedOut) {
  test::ScratchDir dir("platform-sharing");
  const fs::path file = dir.path() / "host-config.json";
  platform::write_private_file(file, "first", platform::WriteMode::truncate);
  auto hold = [&](int ms) {
    // Share mode 0 opens the file exclusively, so any other open fails with a sharing violation
    // until the thread closes the handle.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    // The handle is captured by value and closed after ms milliseconds, freeing the file while the
    // main thread is already waiting.
    return std::thread([handle, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      CloseHandle(handle);
    });
  };
  auto start = std::chrono::steady_clock::now();
  std::thread holder = hold(400);
  EXPECT_EQ(platform::read_shared_file(file), "first");
  // At least 300 ms passing shows the read waited out the 400 ms hold instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  holder.join();

  const fs::path temp = dir.path() / "host-config.tmp";
  platform::write_private_file(temp, "second", platform::WriteMode::create_new);
  holder = hold(400);
  // The replace runs into the same exclusive hold and has to wait it out too.
  platform::replace_file(temp, file);
  holder.join();
  EXPECT_EQ(platform::read_shared_file(file), "second");

  // A reader of ours never stands in the way of a replace: it shares delete.
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::read_shared_file(file), "second");
  CloseHandle(reader);
}
#endif

TEST(SharedFiles, LongPathsWork) {
  test::ScratchDir dir("platform-long");
  fs::path deep = dir.path();
  while (path_to_utf8(deep).size() < 300) deep /= path_from_utf8("很长的报关数据文件夹名称-long-folder-name");
  // The loop above makes the path longer than 300 bytes of UTF-8, beyond the classic 260-character
  // Windows limit, and every call below must still work.
  platform::create_private_directories(deep);
  const fs::path file = deep / path_from_utf8("上海-长输出名称-output-with-a-long-name.xlsx.json");
  const fs::path temp = deep / "temp.tmp";
  platform::write_private_file(temp, "long", platform::WriteMode::create_new);
  platform::replace_file(temp, file);
  EXPECT_EQ(platform::read_shared_file(file), "long");
  EXPECT_EQ(platform::final_path(file).filename(), file.filename());
  // Folders made by create_private_directories need no repair, so ensure_private reports false.
  EXPECT_FALSE(platform::ensure_private(deep));
}

TEST(SharedFiles, AccessListsAreCheckedAndRepaired) {
  test::ScratchDir dir("platform-repair");
  // A folder made beforehand that everyone may read.
  const fs::path open_folder = dir.path() / "made-by-someone-else";
#ifdef _WIN32
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor grants everyone read and built-in administrators full access, inherited by
  // files and subfolders, with a protected list that takes nothing from the parent.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FR;;;WD)(A;OICI;FA;;;BA)",
                                                                   SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(open_folder.c_str(), &attributes));
  // The converted descriptor must be released with LocalFree, which is done once the folder
  // exists.
  LocalFree(descriptor);
#else
  fs::create_directory(open_folder);
  // On POSIX the same situation is a folder that the group and others may read.
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
#endif
  // true means ensure_private changed the folder; the second call finds nothing left to repair.
  EXPECT_TRUE(platform::ensure_private(open_folder));
  EXPECT_FALSE(platform::ensure_private(open_folder));
  platform::create_private_directories(dir.path() / "ours");
  EXPECT_FALSE(platform::ensure_private(dir.path() / "ours"));
}

TEST(SystemErrors, TextsAreOneLineOfUtf8) {
#ifdef _WIN32
  const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, 10048};
#else
  const int codes[] = {ENOENT, EACCES, EADDRINUSE};
#endif
  // Each text must be non-empty valid UTF-8 on one line, with no trailing period or space.
  for (int code : codes) {
    const std::string text = platform::system_error_text(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(utf8::is_valid(text)) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  const std::error_code denied(
#ifdef _WIN32
      ERROR_ACCESS_DENIED,
#else
      EACCES,
#endif
      platform::system_error_category());
  EXPECT_TRUE(platform::is_access_denied(denied));
  // message() of the platform category gives the same text as system_error_text for the code.
  EXPECT_EQ(denied.message(), platform::system_error_text(denied.value()));
}

TEST(ServiceLog, RotationKeepsTheNewestFiles) {
  test::ScratchDir dir("platform-rotate");
  const fs::path log = dir.path() / "host.log";
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Each pass writes host.log and rotates with a limit of five; the checks show the newest at .1
  // and generation 3 at .5, so generations 1 and 2 were dropped.
  for (int i = 1; i <= 7; ++i) {
    platform::write_private_file(log, "generation " + std::to_string(i), platform::WriteMode::truncate);
    platform::rotate_log_files(log, 5);
  }
  EXPECT_FALSE(fs::exists(log));
  // The suffix is appended to the native text, so host.log becomes host.log.1 instead of having
  // its extension replaced.
  EXPECT_EQ(read(fs::path(log.native() + fs::path(".1").native())), "generation 7");
  EXPECT_EQ(read(fs::path(log.native() + fs::path(".5").native())), "generation 3");
  EXPECT_FALSE(fs::exists(fs::path(log.native() + fs::path(".6").native())));
}

}  // namespace
}  // namespace tarnwick
