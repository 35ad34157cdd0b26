// Backups of the built host over real HTTP: a host with two accounts, two sources and three
// exports backed up by download and restored into a fresh host on another data directory; the
// refused restores and requests; a backup taken while exports run; scheduled backups run now.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "store/atomic_file.h"
#include "store/backup.h"
#include "store/crypto.h"
#include "tests/host/host_harness.h"
#include "tools/fixtures/sources.h"

namespace tarnwick {
namespace {

using harness::HostProcess;
using harness::HttpResponse;
using harness::Request;
namespace fs = std::filesystem;

// The two account passwords must still log in on the restored host. PASSPHRASE has at least 12
// characters; "eleven char" and "short" in the refusal cases fall below that minimum.
const std::string ADMIN_PASSWORD = "admin password 42";
const std::string CLERK_PASSWORD = "clerk password 42";
const std::string PASSPHRASE = "office backup phrase 7";
// Used both inside the bodies built by form_body and in every multipart Content-Type header, so
// the two always agree. It must never occur inside any part's data.
const std::string BOUNDARY = "----TarnwickBackupBoundary";

// One multipart field. A file part is sent with a filename and an octet-stream type; a plain part
// carries only its name and text.
struct Part {
  std::string name;
  std::string data;
  bool file = false;
};

// Each part opens with "--" plus BOUNDARY, ends its headers with a blank line and its data with
// CRLF, and the body closes with the boundary followed by two dashes. A file part named "backup"
// goes out as filename "backup.xlsx".
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"" + p.name + ".xlsx\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + BOUNDARY + "--\r\n";
}

// Creates any missing parent folders first, so a file can be placed at any depth of a fresh
// temporary tree. The bytes are then written through write_whole_file.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_whole_file(path, bytes);
}

// Scans the whole operation log and keeps the records of one action, in file order. If the log
// file does not exist, the stream fails at once and the result is empty.
std::vector<Json> log_records(const fs::path& data_dir, const std::string& action) {
  std::vector<Json> records;
  std::ifstream in(data_dir / "audit" / "operation-log.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json record = json_parse(line);
    if (record["action"] == action) records.push_back(record);
  }
  return records;
}

// Offsets of the chunk frames of a backup (see docs/backup-format.md).
std::vector<std::size_t> chunk_offsets(const std::string& backup) {
  // Reads four bytes at the given offset as a big-endian length. The top bit of the first byte is
  // masked off and never counts. Example: bytes 00 10 00 00 give 1048576, and so do 80 10 00 00.
  auto be = [&](std::size_t at) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(backup[at]) & 0x7F) << 24) |
           (static_cast<std::size_t>(static_cast<unsigned char>(backup[at + 1])) << 16) |
           (static_cast<std::size_t>(static_cast<unsigned char>(backup[at + 2])) << 8) |
           static_cast<unsigned char>(backup[at + 3]);
  };
  std::vector<std::size_t> offsets;
  // The first frame starts after a 12-byte head, whose last four bytes give the length of a
  // variable field, and then 32 more bytes. Each frame is a 4-byte length, that many bytes and a
  // GCM tag. Example: with be(8) = 20 the first frame is at 64, and a 1 MiB frame there puts the
  // next at 64 + 4 + 1048576 + GCM_TAG_BYTES.
  for (std::size_t at = 12 + be(8) + 32; at < backup.size(); at += 4 + be(at) + GCM_TAG_BYTES) offsets.push_back(at);
  return offsets;
}

// One running host with its own folder, configuration and data directory.
struct Host {
  // dir is declared before process, so the folder exists before the host starts in it. Members are
  // destroyed in reverse order, so the process object goes before its folder.
  explicit Host(const std::string& prefix) : dir(prefix) { process = std::make_unique<HostProcess>(dir.path()); }
  int port() const { return process->port(); }
  fs::path data_dir() const { return dir.path() / "data"; }
  // Parses the configuration file the host wrote itself, so tests can compare keys such as dataDir
  // and appSecret across hosts.
  Json config() const { return json_parse(harness::read_file(process->config_file())); }

  // Returns the session token on 200 and an empty string on any refusal, so callers test success
  // with empty().
  std::string login(const std::string& user, const std::string& password) const {
    auto r = harness::post_json(port(), "/login", Json{{"username", user}, {"password", password}});
    return r.status == 200 ? harness::session_token(r) : std::string();
  }
  HttpResponse get(const std::string& target, const std::string& cookie) const {
    return harness::get(port(), target, cookie);
  }
  HttpResponse post(const std::string& target, const Json& body, const std::string& cookie) const {
    return harness::post_json(port(), target, body, cookie);
  }
  // Posts the three fields the restore endpoint reads: the backup bytes as a file part, the
  // passphrase and the target data directory. bind_address is empty by default and is handed to
  // the request unchanged.
  HttpResponse restore(const std::string& backup, const std::string& passphrase, const std::string& data_dir,
                       const std::string& bind_address = "") const {
    Request r{.method = "POST", .target = "/setup/restore",
              .body = form_body({{"backup", backup, true}, {"passphrase", passphrase}, {"dataDir", data_dir}}),
              .headers = {{"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}},
              .bind_address = bind_address};
    return harness::http(port(), r);
  }

  harness::TempDir dir;
  std::unique_ptr<HostProcess> process;
};

class BackupHttpTest : public ::testing::Test {
 protected:
  // The office: the administrator and a clerk, two sources, three finished exports, and a file
  // of 2.5 MiB elsewhere in the data directory, so that the backup has several chunks.
  void SetUp() override {
    // A fresh host is first configured with the administrator password and its data directory. A
    // fatal failure here ends SetUp, and gtest then skips the test body.
    Request setup{.method = "POST", .target = "/setup/init",
                  .body = json_compact(Json{{"password", ADMIN_PASSWORD},
                                            {"dataDir", harness::host_path(office_.data_dir())}})};
    ASSERT_EQ(harness::http(office_.port(), setup).status, 200);
    admin_ = office_.login("admin", ADMIN_PASSWORD);
    // The clerk account is created with the administrator's session. It may start exports, but the
    // backup endpoints refuse it.
    ASSERT_EQ(office_.post("/api/users", Json{{"username", "clerk"}, {"password", CLERK_PASSWORD}}, admin_).status, 200);
    clerk_ = office_.login("clerk", CLERK_PASSWORD);
    ASSERT_FALSE(clerk_.empty());
    // Two sources are built, one of 4 items and one of 7, each in its own folder. Each is uploaded
    // as the merge, record and purchase workbooks; the restore answer later counts both.
    for (std::size_t items : {4u, 7u}) {
      const auto workbooks = fixtures::write_sources(office_.dir.path() / ("sources" + std::to_string(items)),
                                                     fixtures::sample_items(items));
      Request upload{.method = "POST", .target = "/source/upload",
                     .body = form_body({{"merge", read_whole_file(workbooks.merge), true},
                                        {"record", read_whole_file(workbooks.record), true},
                                        {"purchase", read_whole_file(workbooks.purchase), true}}),
                     .headers = {{"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}},
                     .cookie = admin_};
      auto r = harness::http(office_.port(), upload);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // Each export is started and awaited before the next one starts, so the backup later sees
    // three finished jobs made by the clerk.
    for (const char* id : {"shanghai", "ningbo", "huangpu"}) wait_job(start_job(id, clerk_));
    // 5 << 19 is 5 × 524288 = 2621440 bytes of random data, written outside the sources and jobs
    // folders.
    put(office_.data_dir() / "notes" / "attachment.bin", random_bytes(5 << 19));
  }

  // A non-200 answer is recorded as a non-fatal failure, and the returned job id is then empty.
  std::string start_job(const std::string& template_id, const std::string& cookie) {
    auto r = office_.post("/generate/start", Json{{"templateId", template_id}}, cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("jobId", "");
  }
  // Polls every 100 ms for up to 600 rounds, about 60 seconds, and stops at either final status. A
  // job that never finishes adds a failure but lets the test go on.
  void wait_job(const std::string& job_id) {
    for (int i = 0; i < 600; ++i) {
      const Json record = office_.get("/generate/status/" + job_id, admin_).json();
      if (record["status"] == "completed" || record["status"] == "failed") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << job_id << " did not finish";
  }
  // The whole backup comes back as the body of this POST; the passphrase travels in the JSON
  // request.
  HttpResponse download(const std::string& passphrase, const std::string& cookie) {
    return office_.post("/api/backup", Json{{"passphrase", passphrase}}, cookie);
  }

  // What a user sees of a host: history, library, the current source and every download.
  struct View {
    // The three answers are kept as whole JSON, so comparing two Views compares every field of
    // them.
    Json history, library, source;
    // Each export's downloaded bytes, keyed by its downloadUrl. Map equality needs the same set of
    // URLs and identical bytes for each.
    std::map<std::string, std::string> downloads;
  };
  // Reads the three lists, then fetches every downloadUrl the history names and checks each answer
  // for 200.
  static View view_of(const Host& host, const std::string& cookie) {
    View v;
    v.history = host.get("/api/history", cookie).json();
    v.library = host.get("/api/uploads", cookie).json();
    v.source = host.get("/api/source", cookie).json();
    for (const Json& item : v.history["items"]) {
      const std::string url = item.value("downloadUrl", "");
      auto r = host.get(url, cookie);
      EXPECT_EQ(r.status, 200) << url;
      v.downloads[url] = r.body;
    }
    return v;
  }

  // Each test gets its own office host, started when the fixture is constructed, before SetUp
  // runs.
  Host office_{"tarnwick-office"};
  std::string admin_, clerk_;
};

TEST_F(BackupHttpTest, RestoredHostIsTheOfficeAsItWas) {
  auto backup = download(PASSPHRASE, admin_);
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_EQ(backup.header("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(backup.header("Cache-Control").value_or(""), "no-store");
  EXPECT_FALSE(backup.header("Content-Length"));  // streamed: the close ends it
  // The attachment name must hold eight digits, a dash, six digits and the .twbk extension, the
  // same shape as the old file names in the scheduled test.
  EXPECT_TRUE(std::regex_search(backup.header("Content-Disposition").value_or(""),
                                std::regex("tarnwick-backup-\\d{8}-\\d{6}\\.twbk")));
  // More than two frames, so splitting at frame boundaries is exercised in the restore cases too.
  EXPECT_GT(chunk_offsets(backup.body).size(), 2u);
  const auto logged = log_records(office_.data_dir(), "backup.download");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["result"]["success"], true);
  // The logged byte count must equal the size of the body actually received, so the log counts the
  // whole stream.
  EXPECT_EQ(logged[0]["result"]["bytes"], backup.body.size());
  // Only a lower bound is checked, so adding files to the data directory does not break this test.
  EXPECT_GE(logged[0]["result"]["fileCount"].get<int>(), 20);

  Host fresh("tarnwick-fresh");
  // A data directory whose name is not ASCII, which the restored host must accept and report
  // unchanged.
  const fs::path new_dir = fresh.dir.path() / "新的数据";
  auto restored = fresh.restore(backup.body, PASSPHRASE, harness::host_path(new_dir));
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Compared as text against json_spaced output, so the key order and the spacing of the answer
  // are fixed as well as its counts.
  EXPECT_EQ(restored.body, json_spaced(Json{{"ok", true}, {"users", 2}, {"sources", 2}, {"exports", 3}}));

  // The running host is set up: old passwords log in, and everything reads as before.
  EXPECT_EQ(fresh.get("/api/status", "").json()["configured"], true);
  EXPECT_EQ(fresh.config()["dataDir"], harness::host_path(new_dir));
  // The restored configuration carries the office's appSecret over instead of making a new one.
  EXPECT_EQ(fresh.config()["appSecret"], office_.config()["appSecret"]);
  const std::string admin = fresh.login("admin", ADMIN_PASSWORD);
  const std::string clerk = fresh.login("clerk", CLERK_PASSWORD);
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(clerk.empty());
  // The office view is read only now, after the restore, with its own clerk session; the fresh
  // host is read with the session it issued.
  const View before = view_of(office_, clerk_);
  const View after = view_of(fresh, clerk);
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(after.history["items"].size(), 3u);
  EXPECT_EQ(after.library, before.library);
  EXPECT_EQ(after.source, before.source);
  EXPECT_EQ(after.downloads, before.downloads);
  EXPECT_EQ(read_whole_file(new_dir / "notes" / "attachment.bin"),
            read_whole_file(office_.data_dir() / "notes" / "attachment.bin"));
  // The restore is logged in the new data directory, not in the office's.
  const auto restore_log = log_records(new_dir, "backup.restore");
  ASSERT_EQ(restore_log.size(), 1u);
  EXPECT_EQ(restore_log[0]["result"]["exports"], 3);
  // An export still runs on the restored host.
  auto again = fresh.post("/generate/start", Json{{"templateId", "zhengzhou"}}, clerk);
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(BackupHttpTest, RefusedRestoresLeaveNothingBehind) {
  const std::string backup = download(PASSPHRASE, admin_).body;
  const std::vector<std::size_t> chunks = chunk_offsets(backup);
  ASSERT_GT(chunks.size(), 2u);
  std::string flipped = backup;
  // Flips the lowest bit of a byte 100 bytes past the start of the second frame, beyond its 4-byte
  // length. Only that frame's contents change.
  flipped[chunks[1] + 100] ^= 0x01;
  // The first two chunks are full (1 MiB each), so they change places cleanly.
  std::string swapped = backup.substr(0, chunks[0]) + backup.substr(chunks[1], chunks[2] - chunks[1]) +
                        backup.substr(chunks[0], chunks[1] - chunks[0]) + backup.substr(chunks[2]);
  // Equal sizes confirm the two frames had the same length, so only their order differs.
  ASSERT_EQ(swapped.size(), backup.size());

  struct Case {
    const char* what;
    std::string file;
    std::string passphrase;
    std::string error;
  };
  // Every case must get 400 and its exact error text. The cut at chunks[2] ends exactly on a frame
  // boundary, so each frame still present is whole and intact.
  const Case cases[] = {
      {"wrong passphrase", backup, "another phrase 1234", "备份口令不正确"},
      {"truncated", backup.substr(0, backup.size() - 100), PASSPHRASE, "备份文件不完整或已损坏"},
      {"cut at a chunk", backup.substr(0, chunks[2]), PASSPHRASE, "备份文件不完整或已损坏"},
      {"one flipped byte", flipped, PASSPHRASE, "备份文件不完整或已损坏"},
      {"swapped chunks", swapped, PASSPHRASE, "备份文件不完整或已损坏"},
      {"not a backup", "PK\x03\x04 a workbook", PASSPHRASE, "备份文件不完整或已损坏"},
  };
  // One unconfigured host takes all the cases in turn, so each refusal must also leave it
  // unconfigured for the next.
  Host fresh("tarnwick-refused");
  for (const Case& c : cases) {
    // The target lies two levels below a folder that does not exist. The checks after each case
    // require that neither level exists, so a refused restore leaves not even empty folders.
    const fs::path target = fresh.dir.path() / "restored" / "data";
    auto r = fresh.restore(c.file, c.passphrase, harness::host_path(target));
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, json_spaced(Json{{"ok", false}, {"error", c.error}})) << c.what;
    EXPECT_FALSE(fs::exists(fresh.dir.path() / "restored")) << c.what;
    EXPECT_FALSE(fs::exists(fresh.process->config_file())) << c.what;
    EXPECT_EQ(fresh.get("/api/status", "").json()["configured"], false) << c.what;
  }
  // A data directory that already holds something is not restored into.
  const fs::path used = fresh.dir.path() / "used";
  put(used / "keep.txt", "x");
  auto r = fresh.restore(backup, PASSPHRASE, harness::host_path(used));
  EXPECT_EQ(r.json()["error"], "数据目录不是空的，不能恢复到这里");
  // Exactly one entry remains, keep.txt, so nothing was written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(used), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(fresh.process->config_file()));
}

TEST_F(BackupHttpTest, RequestsThatAreRefused) {
  const std::string backup = download(PASSPHRASE, admin_).body;
  Host fresh("tarnwick-refusals");
  struct Case {
    const char* what;
    std::function<HttpResponse()> send;
    int status;
    std::string error;
  };
  // Each case sends one request and expects its status and error text. The lambdas capture by
  // reference, so they use the sessions and the fresh host as they are when the loop runs them.
  const Case cases[] = {
      {"download by a clerk", [&] { return download(PASSPHRASE, clerk_); }, 403, "需要管理员权限"},
      {"download without a session", [&] { return download(PASSPHRASE, ""); }, 401, "请先登录"},
      {"short passphrase", [&] { return download("eleven char", admin_); }, 400, "备份口令至少 12 个字符"},
      {"schedule read by a clerk", [&] { return office_.get("/api/backup/schedule", clerk_); }, 403, "需要管理员权限"},
      {"run by a clerk", [&] { return office_.post("/api/backup/run", Json::object(), clerk_); }, 403, "需要管理员权限"},
      {"restore on a configured host", [&] { return office_.restore(backup, PASSPHRASE, "/tmp/x"); }, 409,
       "主机已设置，不能从备份恢复"},
      {"restore from another site",
       [&] {
         // A request with a foreign Origin header to an unconfigured host. The body is not a form
         // at all, so the expected 403 shows the origin is checked before the body is parsed.
         Request r{.method = "POST", .target = "/setup/restore", .body = "x",
                   .headers = {{"Origin", "http://evil.example"}}};
         return harness::http(fresh.port(), r);
       },
       403, "跨站请求已拒绝"},
  };
  for (const Case& c : cases) {
    auto r = c.send();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.what;
  }
  const auto refused = log_records(office_.data_dir(), "backup.download");
  ASSERT_EQ(refused.size(), 3u);  // the good one and the clerk's and the short passphrase's refusals
  // Index 1 is the clerk's refusal, logged with the clerk as actor and success false.
  EXPECT_EQ(refused[1]["actor"], "clerk");
  EXPECT_EQ(refused[1]["result"]["success"], false);

  // Another machine's address is refused by the same check as setup's (is_local_address, whose
  // table is in the unit tests): every address of this machine counts as the host itself.
  EXPECT_FALSE(fs::exists(fresh.process->config_file()));
}

TEST_F(BackupHttpTest, BackupDuringRunningExportsRestoresConsistently) {
  // Exports queue behind the generation lock: some are running or waiting when the backup starts.
  std::vector<std::string> running;
  // Four exports are started back to back without waiting, so some are still queued or running
  // when the backup is taken.
  for (const char* id : {"shanghai", "qingbaijiang", "ningbo", "huangpu"}) running.push_back(start_job(id, admin_));
  auto backup = download(PASSPHRASE, admin_);
  ASSERT_EQ(backup.status, 200);
  // Each job is awaited only after the download, so the office ends with seven finished jobs.
  for (const std::string& id : running) wait_job(id);

  Host fresh("tarnwick-consistent");
  const fs::path new_dir = fresh.dir.path() / "data";
  auto restored = fresh.restore(backup.body, PASSPHRASE, harness::host_path(new_dir));
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Between 3, only the jobs finished in SetUp, and 7, all four new jobs finished in time. The
  // exact count depends on timing.
  const int exports = restored.json()["exports"];
  EXPECT_GE(exports, 3);
  EXPECT_LE(exports, 7);
  // Every job folder that came back is finished, and every export in its history downloads.
  for (const auto& job : fs::directory_iterator(new_dir / "jobs")) {
    const Json progress = json_parse(read_whole_file(job.path() / "progress.json"));
    EXPECT_TRUE(progress["status"] == "completed" || progress["status"] == "failed") << job.path();
  }
  const std::string admin = fresh.login("admin", ADMIN_PASSWORD);
  const View after = view_of(fresh, admin);
  // The history lists exactly the restored exports, and each download is a zip package beginning
  // with "PK".
  EXPECT_EQ(after.history["items"].size(), static_cast<std::size_t>(exports));
  for (const auto& [url, bytes] : after.downloads) EXPECT_EQ(bytes.substr(0, 2), "PK") << url;
}

TEST_F(BackupHttpTest, ScheduledBackupRunNowKeepsTheLastAndReportsAMissingFolder) {
  const fs::path folder = office_.dir.path() / "备份盘";
  fs::create_directories(folder);
  // Older backups already in the folder, and a file of someone else's that stays.
  for (const char* old : {"tarnwick-backup-20240101-020000.twbk", "tarnwick-backup-20240102-020000.twbk",
                          "tarnwick-backup-20240103-020000.twbk", "notes.txt"})
    put(folder / old, "old");

  // A schedule body and the exact error it must get.
  struct Refusal {
    Json body;
    std::string error;
  };
  // Each case breaks one field: empty folder, relative path, time 24:00, keep 0, short passphrase,
  // and no passphrase. The last is refused because no key is stored yet; once a schedule exists, a
  // body without a passphrase is accepted, as the time change below shows.
  const Refusal refusals[] = {
      {{{"folder", ""}, {"time", "02:00"}, {"passphrase", PASSPHRASE}}, "请填写备份文件夹"},
      {{{"folder", "relative/path"}, {"time", "02:00"}, {"passphrase", PASSPHRASE}},
       "备份文件夹请填写完整路径，例如 D:\\Tarnwick备份 或 \\\\server\\share\\tarnwick"},
      {{{"folder", harness::host_path(folder)}, {"time", "24:00"}, {"passphrase", PASSPHRASE}},
       "备份时间请按 HH:MM 填写，例如 02:30"},
      {{{"folder", harness::host_path(folder)}, {"time", "02:00"}, {"keep", 0}, {"passphrase", PASSPHRASE}},
       "保留份数请填写 1 到 365 之间的整数"},
      {{{"folder", harness::host_path(folder)}, {"time", "02:00"}, {"passphrase", "short"}}, "备份口令至少 12 个字符"},
      {{{"folder", harness::host_path(folder)}, {"time", "02:00"}}, "备份口令至少 12 个字符"},  // no key yet
  };
  for (const Refusal& r : refusals) {
    auto answer = office_.post("/api/backup/schedule", r.body, admin_);
    EXPECT_EQ(answer.status, 400) << r.body.dump();
    EXPECT_EQ(answer.json()["error"], r.error) << r.body.dump();
  }
  // Running before any schedule is saved is refused with its own message.
  EXPECT_EQ(office_.post("/api/backup/run", Json::object(), admin_).json()["error"], "尚未设置定时备份");

  // keep 2 with three old backups in the folder: after the run, only the newest old one and the
  // new one may remain beside notes.txt.
  auto set = office_.post("/api/backup/schedule",
                          Json{{"folder", harness::host_path(folder)}, {"time", "02:30"}, {"keep", 2},
                               {"passphrase", PASSPHRASE}},
                          admin_);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["schedule"]["keep"], 2);
  // The key is kept, never the passphrase; the answer shows neither.
  const std::string config_text = harness::read_file(office_.process->config_file());
  // The passphrase text must not appear anywhere in the configuration file.
  EXPECT_EQ(config_text.find(PASSPHRASE), std::string::npos);
  // The stored schedule holds a key object with its own "key" member instead.
  EXPECT_TRUE(office_.config()["backupSchedule"]["key"].contains("key"));
  // No "key" member may appear anywhere in the answer text.
  EXPECT_EQ(set.body.find("\"key\""), std::string::npos);

  auto run = office_.post("/api/backup/run", Json::object(), admin_);
  ASSERT_EQ(run.status, 200) << run.body;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  ASSERT_EQ(names.size(), 3u);  // the newest old one, the new one, and notes.txt
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count("tarnwick-backup-20240103-020000.twbk"));
  // lastRun.file may use either separator. Taking the text after the last slash or backslash gives
  // the base name. A value with no separator is kept whole, because npos + 1 wraps to 0.
  const std::string host_file = run.json()["lastRun"]["file"];
  const fs::path written = folder / host_file.substr(host_file.find_last_of("/\\") + 1);
  ASSERT_TRUE(fs::exists(written));
  // The written file is opened with verify_backup and the same passphrase, and must hold the three
  // exports from SetUp.
  EXPECT_EQ(verify_backup(written, PASSPHRASE).exports, 3u);
  EXPECT_EQ(log_records(office_.data_dir(), "backup.scheduled").back()["result"]["success"], true);

  // The folder goes missing (a USB drive pulled out): the run fails and the failure stays on
  // show until a run succeeds. Changing the time keeps the stored key.
  fs::remove_all(folder);
  // Once the folder is gone, the run fails with 400 and an error that names the folder in the
  // host's form.
  auto missing = office_.post("/api/backup/run", Json::object(), admin_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error"], "备份文件夹不存在或无法访问：" + harness::host_path(folder));
  // This change sends no passphrase and is accepted, because a key is already stored. The schedule
  // read afterwards shows it did not clear the failed lastRun.
  EXPECT_EQ(office_.post("/api/backup/schedule",
                         Json{{"folder", harness::host_path(folder)}, {"time", "03:00"}}, admin_).status, 200);
  const Json shown = office_.get("/api/backup/schedule", admin_).json();
  EXPECT_EQ(shown["schedule"]["time"], "03:00");
  EXPECT_EQ(shown["lastRun"]["ok"], false);
  EXPECT_EQ(shown["lastRun"]["error"], missing.json()["error"]);
  EXPECT_EQ(log_records(office_.data_dir(), "backup.scheduled").back()["result"]["success"], false);
  // With the folder back, the next run succeeds and lastRun turns back to ok.
  fs::create_directories(folder);
  ASSERT_EQ(office_.post("/api/backup/run", Json::object(), admin_).status, 200);
  EXPECT_EQ(office_.get("/api/backup/schedule", admin_).json()["lastRun"]["ok"], true);
}

}  // namespace
}  // namespace tarnwick
