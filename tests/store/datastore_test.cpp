// Data directory paths, identifiers, containment, upload-name cleaning, JSON files and the
// operation log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "store/atomic_file.h"
#include "store/datastore.h"
#include "store/oplog.h"
#include "store/host_config.h"
#include "tests/support/test_util.h"

namespace tarnwick {
namespace {

// Returns the message of a ValueError, or "(no error)" when nothing is thrown; other exception
// types propagate to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Identifier, PatternAndFreshIds) {
  struct Case { const char* id; bool ok; };
  // The accepted shape is 8 digits, a dash, 6 digits, a dash and 8 lowercase hex digits (24
  // characters). Upper-case hex, wrong group lengths, underscores and non-digits are refused.
  const Case cases[] = {
      {"20251213-010507-0a1b2c3d", true},  {"20251213-010507-0A1B2C3D", false},
      {"20251213-010507-0a1b2c3", false},  {"20251213-010507-0a1b2c3de", false},
      {"2025121-3010507-0a1b2c3d", false}, {"20251213_010507-0a1b2c3d", false},
      {"20251213-01050x-0a1b2c3d", false}, {"20251213-010507-0a1b2c3g", false},
      {"", false},                          {"..", false},
      {"251213-010507-0a1b2c3d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_job_id_pattern(c.id), c.ok) << c.id;
  std::string a = make_job_id(), b = make_job_id();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(matches_job_id_pattern(a)) << a;
  EXPECT_NE(a, b);
}

TEST(DataStore, CheckedFolders) {
  test::ScratchDir dir("datastore");
  const DataDir config = test::test_config(dir.path() / "data").data_dir();
  EXPECT_EQ(job_root(config, "20251213-010507-0a1b2c3d"), dir.path() / "data" / "jobs" / "20251213-010507-0a1b2c3d");
  EXPECT_EQ(job_progress_file(config, "20251213-010507-0a1b2c3d").filename(), "progress.json");
  // job_root validates the id and throws rather than building a path from it.
  EXPECT_EQ(error_of([&] { job_root(config, "20251213-010507-0A1B2C3D"); }), "invalid job id");
  EXPECT_EQ(error_of([&] { job_root(config, ""); }), "invalid job id");
  // Upload ids get their own message, while source ids are checked only for escaping the folder,
  // so any other name (with a space, say) is accepted.
  EXPECT_EQ(error_of([&] { upload_root(config, "../x"); }), "invalid upload file id");
  EXPECT_EQ(error_of([&] { source_root(config, "../x"); }), "invalid path");
  EXPECT_EQ(error_of([&] { source_root(config, "a/../../x"); }), "invalid path");
  EXPECT_EQ(source_root(config, "any name"), dir.path() / "data" / "sources" / "any name");
  EXPECT_EQ(source_files_root(config, "s1"), dir.path() / "data" / "sources" / "s1" / "files");
  EXPECT_EQ(current_source_file(config), dir.path() / "data" / "sources" / "current.json");
  EXPECT_EQ(operation_log_file(config), dir.path() / "data" / "audit" / "operation-log.jsonl");
  // A configuration without a data directory throws when the directory is asked for.
  EXPECT_THROW(HostConfig::from_json(Json{{"version", 1}})->data_dir(), ValueError);
}

TEST(DataStore, ContainmentResolvesLinksAndComparesComponents) {
  test::ScratchDir dir("inside");
  fs::path base = dir.path() / "jobs";
  fs::create_directories(base / "real");
  fs::create_directories(dir.path() / "outside");
  // The base itself counts as inside, and the returned path is normalized.
  EXPECT_EQ(ensure_inside(base, base), base);
  EXPECT_EQ(ensure_inside(base, base / "real" / "x"), base / "real" / "x");
  // Components that do not exist yet are allowed, and "." is dropped.
  EXPECT_EQ(ensure_inside(base, base / "not-yet" / "." / "y"), base / "not-yet" / "y");
#ifdef _WIN32
  // Windows compares names without regard to case and in their final, long form.
  EXPECT_EQ(ensure_inside(base, dir.path() / "JOBS" / "Real" / "x"), base / "real" / "x");
  EXPECT_EQ(ensure_inside(dir.path() / "Jobs", base / "y"), base / "y");
  EXPECT_EQ(ensure_inside(base, fs::path(L"\\\\?\\" + (base / "z").native())), base / "z");
  for (const auto& p : {dir.path() / "JOBS2" / "x", dir.path() / "jobs" / ".." / "Outside"}) {
    EXPECT_EQ(error_of([&] { ensure_inside(base, p); }), "invalid path") << path_to_utf8(p);
  }
  // Skips the symbolic link half on Windows.
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  fs::create_directory_symlink(dir.path() / "outside", base / "escape");
  fs::create_directory_symlink(base / "real", dir.path() / "link-to-real");
  // A path through a link that leads back inside is inside.
  EXPECT_EQ(ensure_inside(base, dir.path() / "link-to-real" / "f"), base / "real" / "f");
  const fs::path refused[] = {
      dir.path() / "jobs2" / "x",      // a text prefix is no ancestor
      base / ".." / "outside",          // dot-dot removed before comparing
      base / "escape",                  // symbolic link inside pointing outside
      base / "escape" / "deeper" / "z",
      dir.path(),
  };
  // Comparison is by whole components after resolving links and "..", so "jobs2" is not under
  // "jobs" and links leading out are refused.
  for (const auto& p : refused) EXPECT_EQ(error_of([&] { ensure_inside(base, p); }), "invalid path") << p;
  // A relative base and path are taken against the working directory.
  fs::path cwd = fs::current_path();
  // EXPECT_EQ does not abort the test, so the working directory is always restored afterwards.
  fs::current_path(dir.path());
  EXPECT_EQ(ensure_inside("jobs", "jobs/real"), base / "real");
  fs::current_path(cwd);
}

TEST(DataStore, SanitizeFilename) {
  struct Case { std::string in, out; };
  // Only the last component after '/' or '\' is kept. A single letter and colon at the front is
  // dropped as a drive, while any other colon becomes '_'. The characters <>"*|? and control bytes
  // become '_', DEL stays, and an empty result becomes "upload.xlsx".
  const Case cases[] = {
      {"C:\\Users\\a\\报关.xlsx", "报关.xlsx"}, {"../../x.xlsx", "x.xlsx"},
      {"a|b?.xlsx", "a_b_.xlsx"},                {"a:b.xlsx", "b.xlsx"},
      {"ab:d.xlsx", "ab_d.xlsx"},                {"", "upload.xlsx"},
      {"C:", "upload.xlsx"},                     {"dir/", "upload.xlsx"},
      {"<>\"*.xlsx", "____.xlsx"},               {std::string("a\x01\tb\x1f.xlsx"), "a__b_.xlsx"},
      {"a\x7f" "b.xlsx", "a\x7f" "b.xlsx"},       {"/etc/passwd", "passwd"},
      // Windows device names (whatever the case and extension) and trailing dots and spaces.
      {"CON", "_CON"},                           {"nul.xlsx", "_nul.xlsx"},
      {"Com1.tar.xlsx", "_Com1.tar.xlsx"},       {"lpt9 .xlsx", "_lpt9 .xlsx"},
      {"aux.", "_aux"},                          {"COM0.xlsx", "COM0.xlsx"},
      {"CONSOLE.xlsx", "CONSOLE.xlsx"},          {"LPT10.xlsx", "LPT10.xlsx"},
      {"报关.xlsx. . ", "报关.xlsx"},            {"...", "upload.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
  std::string long_name;
  for (int i = 0; i < 195; ++i) long_name += "报";
  long_name += ".xlsx";
  std::string cut = sanitize_filename(long_name);
  // 195 three-byte characters plus ".xlsx" make 200 code points; the name is cut to 180 code
  // points (540 bytes), on a character boundary, which loses the extension.
  EXPECT_EQ(cut, long_name.substr(0, 180 * 3));  // 180 code points, extension cut off
}

TEST(DataStore, JsonFiles) {
  test::ScratchDir dir("jsonfiles");
  fs::path file = dir.path() / "a" / "b" / "manifest.json";
  // A missing file reads as null rather than throwing.
  EXPECT_TRUE(read_json_file(file).is_null());
  Json payload = Json::object();
  payload["name"] = "报关";
  payload["path"] = path_to_utf8(dir.path() / "x");
  payload["list"] = Json::array();
  write_json_file(file, payload);
  // The write creates the parent folders and leaves no temporary sibling behind.
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "manifest.json.tmp"));
  std::string text = read_whole_file(file);
  // Lines end the platform's way: CR LF on Windows.
  const std::string nl = platform_newline();
  // Two-space indentation, insertion order, raw UTF-8, an empty array written as [], and no
  // newline after the closing brace.
  EXPECT_EQ(text, "{" + nl + "  \"name\": \"报关\"," + nl + "  \"path\": " +
                      json_compact(path_to_utf8(dir.path() / "x")) + "," + nl +
                      "  \"list\": []" + nl + "}");
  EXPECT_EQ(read_json_file(file), payload);
  // Either line ending reads back.
  write_whole_file(file, "{\r\n  \"a\": 1,\n  \"b\": 2\r\n}");
  EXPECT_EQ(read_json_file(file), (Json{{"a", 1}, {"b", 2}}));
  write_whole_file(file, "{not json");
  EXPECT_THROW(read_json_file(file), ValueError);
}

TEST(DataStore, EnsureDataDirs) {
  test::ScratchDir dir("ensure");
  const DataDir config = test::test_config(dir.path() / "deep" / "chain" / "data").data_dir();
  // Creates the whole missing chain and returns the root.
  EXPECT_EQ(ensure_data_dirs(config), dir.path() / "deep" / "chain" / "data");
  for (const char* name : {"jobs", "sources", "uploads", "audit"})
    EXPECT_TRUE(fs::is_directory(dir.path() / "deep" / "chain" / "data" / name));
  ensure_data_dirs(config);  // existing folders are fine
  write_whole_file(dir.path() / "blocker", "x");
  // A plain file in place of a parent folder surfaces as a filesystem_error, not a ValueError.
  EXPECT_THROW(ensure_data_dirs(DataDir{dir.path() / "blocker" / "data"}), fs::filesystem_error);
}

// Everything the store creates is for the account running the host only, from the moment it
// exists: folders of the data directory, JSON files, containers and the operation log.
TEST(DataStore, CreatesPrivateFilesAndFolders) {
  test::ScratchDir dir("private");
  const fs::path root = dir.path() / "新建" / "data";
  const HostConfig config = test::test_config(root);
  ensure_data_dirs(config.data_dir());
  write_json_file(root / "sources" / "s1" / "manifest.json", Json{{"a", 1}});
  write_whole_file(root / "uploads" / "blob.bin", "x");
  append_operation_log(config, OperationRecord{"alice", "auth.login"});
  const fs::path created[] = {
      dir.path() / "新建", root, root / "jobs", root / "sources", root / "uploads", root / "audit",
      root / "sources" / "s1", root / "sources" / "s1" / "manifest.json",
      root / "uploads" / "blob.bin", operation_log_file(config.data_dir()),
  };
  // test::access_problem must report nothing for every path created, from the new parent folder
  // down to the log.
  for (const auto& p : created) EXPECT_EQ(test::access_problem(p), "") << path_to_utf8(p);
}

std::vector<Json> log_lines(const HostConfig& config) {
  std::vector<Json> out;
  std::string text = read_whole_file(operation_log_file(config.data_dir()));
  std::size_t start = 0;
  // Each record ends with '\n'; splitting is on LF alone, so on Windows the CR stays with the text
  // passed to json_parse.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    out.push_back(json_parse(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

TEST(OperationLog, RecordShapeAndCuts) {
  test::ScratchDir dir("oplog");
  const HostConfig config = test::test_config(dir.path() / "data");
  // An empty actor is written as "anonymous", and a null target as {}.
  append_operation_log(config, OperationRecord{"", "auth.logout", Json(), Json::object()});
  std::string ua(300, 'u');
  const RequestContext request = RequestContext::of("10.0.0.2", "POST", "/source/upload", ua);
  append_operation_log(config, OperationRecord{"alice", "source.upload", Json{{"sourceId", "s"}},
                                               failure_result(std::string(800, 'e')), Json::object(), request});
  std::string text = read_whole_file(operation_log_file(config.data_dir()));
  // The comparison starts at "actor" because the timestamp before it changes on every run; the
  // record is compact and ends with the platform newline.
  EXPECT_EQ(text.substr(text.find("\"actor\"")), 
            "\"actor\":\"anonymous\",\"action\":\"auth.logout\",\"target\":{},\"request\":{},\"result\":{},"
            "\"details\":{}}" + std::string(platform_newline()) + text.substr(text.find('\n') + 1));
  auto lines = log_lines(config);
  ASSERT_EQ(lines.size(), 2u);
  // The user agent is cut from 300 to 200 characters, and the error text from 800 to 500.
  EXPECT_EQ(lines[1]["request"]["userAgent"].get<std::string>().size(), 200u);
  EXPECT_EQ(lines[1]["request"]["path"], "/source/upload");
  EXPECT_EQ(lines[1]["result"]["error"].get<std::string>().size(), 500u);
  std::vector<std::string> keys;
  for (auto it = lines[1].begin(); it != lines[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "actor", "action", "target", "request", "result", "details"}));
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  // cut_error_text counts code points: 600 three-byte characters are cut to 500, which is 1500
  // bytes.
  EXPECT_EQ(cut_error_text(chinese), chinese.substr(0, 500 * 3));
}

TEST(OperationLog, FailureIsReportedOnStandardOutputOnly) {
  test::ScratchDir dir("oplog-fail");
  // A plain file where the data directory belongs makes every append fail.
  write_whole_file(dir.path() / "data", "a plain file where the data directory should be");
  const HostConfig config = test::test_config(dir.path() / "data");
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(append_operation_log(config, OperationRecord{"bob", "auth.login"}));
  // A default HostConfig has no data directory at all; that failure is also swallowed.
  EXPECT_NO_THROW(append_operation_log(HostConfig{}, OperationRecord{"bob", "auth.login"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("{\"ok\": false, \"operationLogError\": \"", 0), 0u) << out;
  // Each failure prints exactly one JSON line to standard output, so there are two.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(OperationLog, ConcurrentAppendsStayWholeLines) {
  test::ScratchDir dir("oplog-threads");
  const HostConfig config = test::test_config(dir.path() / "data");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        append_operation_log(config, OperationRecord{"u" + std::to_string(t), "output.download", Json::object(),
                                                     Json{{"success", true}, {"bytes", std::string(2000, 'x')}}});
    });
  for (auto& th : threads) th.join();
  // All 800 lines must parse on their own, with none torn or merged.
  EXPECT_EQ(log_lines(config).size(), 800u);
}

}  // namespace
}  // namespace tarnwick
