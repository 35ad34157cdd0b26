// The host program over real HTTP: start-up line, routing, response conventions, JSON
// bodies, setup, login, logout, sessions, status and the change of data directory.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/auth.h"
#include "host/config.h"
#include "tests/host/host_harness.h"

namespace tarnwick {
namespace {

using harness::HostProcess;
using harness::read_file;
using harness::HttpResponse;
using harness::Request;
using harness::TempDir;

// 16 characters, above the 12-character minimum that SetupValidation probes.
const std::string PASSWORD = "correct horse 42";

// One JSON record per line of audit/operation-log.jsonl under the given data folder; a missing
// file gives an empty vector.
std::vector<Json> read_log(const std::filesystem::path& data_dir) {
  std::vector<Json> records;
  std::ifstream in(data_dir / "audit" / "operation-log.jsonl");
  std::string line;
  while (std::getline(in, line)) records.push_back(json_parse(line));
  return records;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  // Keys come in the object's iteration order. The tests compare them with exact lists, so key
  // order is part of what they check.
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every answer: HTTP/1.0 status line with its reason, the fixed headers, exact length.
void expect_conventions(const HttpResponse& r) {
  EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.0 ") << r.raw_head;
  // "HTTP/1.0 200 " is already 13 characters, so this requires at least one character of reason
  // phrase.
  EXPECT_GT(r.status_line.size(), 13u) << "reason phrase missing: " << r.status_line;
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store") << r.raw_head;
  // send_raw reads until the server closes, so the body here is exactly what was sent and must
  // match the declared length byte for byte.
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size())) << r.raw_head;
  EXPECT_EQ(r.header("Server").value_or("").rfind("Tarnwick/2.0 ", 0), 0u) << r.raw_head;
  // The pattern requires the fixed-width GMT form, for example "Mon, 01 Jan 2024 00:00:00 GMT".
  EXPECT_TRUE(std::regex_match(r.header("Date").value_or(""),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << r.raw_head;
}

void expect_error(const HttpResponse& r, int status, const std::string& message) {
  expect_conventions(r);
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  // The body is compared as text with json_spaced output, so key order and spacing of error
  // answers are fixed, not just their meaning.
  EXPECT_EQ(r.body, json_spaced(Json{{"ok", false}, {"error", message}}));
}

// Each test gets its own TempDir. host_ is declared after dir_, so it is destroyed first: the host
// is stopped before its folder is removed.
class HostTest : public ::testing::Test {
 protected:
  // Starting is left to each test, so a test can pass Options or use extra HostProcess objects of
  // its own.
  void start(HostProcess::Options options = {}) {
    host_ = std::make_unique<HostProcess>(dir_.path(), std::move(options));
  }
  int port() const { return host_->port(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  // Reads the file from disk on each call, so it shows what the host last wrote.
  Json config() const { return json_parse(read_file(host_->config_file())); }
  // Tests edit the file while the host runs and expect the next request to see the change.
  void write_config(const Json& config) const {
    std::ofstream(host_->config_file(), std::ios::binary | std::ios::trunc) << json_indented(config);
  }

  HttpResponse setup(const Json& body, const std::string& bind = "") {
    Request request;
    request.method = "POST";
    request.target = "/setup/init";
    request.body = json_compact(body);
    request.bind_address = bind;
    return harness::http(port(), request);
  }
  // Sets the host up with the administrator "admin" and logs in; returns the token.
  std::string setup_and_login() {
    auto r = setup(Json{{"password", PASSWORD}, {"dataDir", harness::host_path(data_dir())}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto login = harness::post_json(port(), "/login",
                                    Json{{"username", "admin"}, {"password", PASSWORD}});
    EXPECT_EQ(login.status, 200) << login.body;
    // Gives "" when the login answer carries no session cookie.
    return harness::session_token(login);
  }

  TempDir dir_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(HostTest, StartupLineWithoutConfiguration) {
  start();
  const std::string port = std::to_string(host_->port());
  // Compares the whole line as text, so key order and spacing count. dataDir is null because no
  // configuration file exists yet.
  EXPECT_EQ(host_->startup_line(),
            json_spaced(Json{{"ok", true},
                             {"app", "tarnwick"},
                             {"listen", "http://127.0.0.1:" + port},
                             {"lanUrl", "http://" + local_ip() + ":" + port},
                             {"configured", false},
                             {"configFile", harness::host_path(host_->config_file())},
                             {"dataDir", nullptr}}));
}

TEST_F(HostTest, StartupLineWithConfiguration) {
  // A stored dataDir is shown as stored, non-ASCII characters included. An empty object counts as
  // unconfigured and shows null.
  const std::vector<std::pair<Json, Json>> cases = {
      {Json{{"version", 1}, {"dataDir", "/srv/数据"}}, "/srv/数据"},
      {Json::object(), nullptr},
  };
  for (const auto& [stored, shown] : cases) {
    // Each case gets its own folder and host. The host is destroyed at the end of the iteration,
    // before its folder.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "config" / "host-config.json") << json_indented(stored);
    HostProcess host(dir.path());
    Json line = json_parse(host.startup_line());
    EXPECT_EQ(line["configured"], !stored.empty());
    EXPECT_EQ(line["dataDir"], shown);
  }
}

TEST_F(HostTest, BadStartupSettingsStopTheProgram) {
  {
    TempDir dir;
    // An empty upload limit must stop the host. expect_startup is false, so the constructor does
    // not wait for a start-up line that never comes.
    HostProcess host(dir.path(), {.env = {{"TARNWICK_MAX_UPLOAD_MB", ""}}, .expect_startup = false});
    EXPECT_NE(host.wait_exit(), 0);
    EXPECT_NE(host.stderr_text().find("TARNWICK_MAX_UPLOAD_MB"), std::string::npos);
    EXPECT_TRUE(host.stdout_lines().empty());
  }
  {
    // The port is taken by another host: the second one stops before printing anything.
    start();
    TempDir dir;
    // options.env overrides the port chosen by free_port, so the second host tries the first
    // host's port.
    HostProcess second(dir.path(), {.env = {{"TARNWICK_PORT", std::to_string(port())}},
                                    .expect_startup = false});
    EXPECT_NE(second.wait_exit(), 0);
    EXPECT_FALSE(second.stderr_text().empty());
    EXPECT_TRUE(second.stdout_lines().empty());
  }
}

TEST_F(HostTest, Routing) {
  start();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;  // expected error message; empty for success answers
  };
  // Query strings are ignored, while the path must match exactly, including case and trailing
  // slash. A route used with the other method gives 404. On an unconfigured host, POST /login and
  // /config/data-dir give 400 with the not-configured message.
  const std::vector<Case> cases = {
      {"GET", "/api/status?x=1", 200, ""},
      {"GET", "/health", 200, ""},
      {"GET", "/api/templates?y", 200, ""},
      {"GET", "/api/status/", 404, "not found"},
      {"GET", "/API/status", 404, "not found"},
      {"GET", "/index.htm", 404, "not found"},
      {"GET", "/login", 404, "not found"},
      {"GET", "/generate/status", 404, "not found"},
      {"POST", "/api/status", 404, "not found"},
      {"POST", "/", 404, "not found"},
      {"POST", "/login/", 404, "not found"},
      {"POST", "/config/data-dir", 400, "请先初始化主机"},
      {"POST", "/login", 400, "请先初始化主机"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request request;
    request.method = c.method;
    request.target = c.target;
    // A bogus cookie is sent on every case, to show it changes neither routing nor the
    // not-configured answer.
    request.cookie = "whatever";
    auto r = harness::http(port(), request);
    if (c.error.empty()) {
      expect_conventions(r);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.json()["ok"], true);
    } else {
      expect_error(r, c.status, c.error);
    }
  }
  // Each of these methods gets 501 on a path that exists for GET.
  for (const char* method : {"PUT", "HEAD", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    Request request;
    request.method = method;
    request.target = "/";
    auto r = harness::http(port(), request);
    expect_conventions(r);
    EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented");
  }
  for (const char* target : {"/", "/index.html", "/?lang=zh"}) {
    auto page = harness::get(port(), target);
    expect_conventions(page);
    EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }
  // The two paths give the same body.
  EXPECT_EQ(harness::get(port(), "/health").body, harness::get(port(), "/api/status").body);
}

TEST_F(HostTest, MalformedRequestsAreRefusedByTheServer) {
  start();
  struct Case {
    std::string raw;
    int status;
  };
  // A request line without a version, an unsupported HTTP version, and a single 70000-byte header
  // line.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    auto r = harness::send_raw(port(), c.raw);
    expect_conventions(r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["ok"], false);
  }
  // A client that connects and closes without a request gets nothing, and the server goes on.
  EXPECT_EQ(harness::send_raw(port(), "").status, 0);
  EXPECT_EQ(harness::get(port(), "/health").status, 200);
}

TEST_F(HostTest, AccessLogLines) {
  start();
  harness::get(port(), "/api/status?x=1");
  Request put;
  put.method = "PUT";
  put.target = "/x";
  harness::http(port(), put);
  harness::send_raw(port(), "GARBAGE\r\n\r\n");
  // Each expected line: client address, " - - ", a bracketed day/month/year time, the quoted
  // request line, the status and "-". GARBAGE appears as received.
  const std::string stamp = R"( - - \[\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4} \d{2}:\d{2}:\d{2}\] )";
  for (const std::string expected : {R"("GET /api/status\?x=1 HTTP/1\.1" 200 -)",
                                     R"("PUT /x HTTP/1\.1" 501 -)", R"("GARBAGE" 400 -)"}) {
    std::regex pattern("127\\.0\\.0\\.1" + stamp + expected);
    auto line = host_->wait_for_line(
        [&](const std::string& l) { return std::regex_match(l, pattern); });
    EXPECT_TRUE(line.has_value()) << expected;
  }
}

// Errors no endpoint expects are answered 500 with a Chinese text; the technical text goes to
// the error output, and the host goes on.
TEST_F(HostTest, UnexpectedErrorsAreAnsweredAndTheHostGoesOn) {
  start();
  // Nothing has created the configuration folder yet, since the host is unconfigured.
  std::filesystem::create_directories(host_->config_file().parent_path());
  struct Case {
    const char* config;
    const char* cookie;
    const char* answer;
  };
  // The first case is a configuration that is not JSON. The second is valid JSON with an appSecret
  // that is not base64, plus a cookie containing a dot, so the host tries to check the session.
  // Each case expects its own fixed message.
  const Case cases[] = {
      {"{not json", "", R"({"ok": false, "error": "主机配置文件已损坏，请联系管理员修复或恢复备份后重试"})"},
      {R"({"version": 1, "appSecret": "not base64!", "users": [{"username": "a"}]})", "x.y",
       R"({"ok": false, "error": "主机内部错误，请稍后重试；如仍失败请联系管理员"})"},
  };
  for (const Case& c : cases) {
    // Overwrites the configuration between requests; the host picks up the new contents on the
    // next request.
    std::ofstream(host_->config_file()) << c.config;
    auto answer = harness::get(port(), "/api/status", c.cookie);
    EXPECT_EQ(answer.status, 500) << c.config;
    EXPECT_EQ(answer.body, c.answer) << c.config;
    EXPECT_EQ(answer.header("Cache-Control").value_or(""), "no-store");
  }
  // The error output must name the request line and the client address.
  EXPECT_NE(host_->stderr_text().find("\"GET /api/status HTTP/1.1\" from 127.0.0.1"), std::string::npos)
      << host_->stderr_text();
  // Without a configuration file the host is simply unconfigured again and answers normally.
  std::filesystem::remove(host_->config_file());
  EXPECT_EQ(harness::get(port(), "/api/status").status, 200);
}

TEST_F(HostTest, StatusOfAnUnconfiguredHost) {
  start();
  auto status = harness::get(port(), "/api/status").json();
  // The exact key list in order, including fields that are null on an unconfigured host.
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"ok", "configured", "setupAllowed", "authenticated", "user",
                                      "port", "host", "localIp", "localIps", "dataDir",
                                      "dataDirError", "defaultDataDir", "configFile",
                                      "maxUploadMb", "templates"}));
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["setupAllowed"], true);
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_TRUE(status["user"].is_null());
  EXPECT_EQ(status["port"], port());
  EXPECT_EQ(status["host"], "127.0.0.1");
  EXPECT_EQ(status["localIp"], status["localIps"][0]);
  EXPECT_TRUE(status["dataDir"].is_null());
  EXPECT_TRUE(status["dataDirError"].is_null());
  // The default data folder lies under the application-data root, with the separator the host
  // uses.
  EXPECT_EQ(status["defaultDataDir"],
            host_->programdata_text() + (harness::host_sees_windows_paths() ? "\\Tarnwick\\data" : "/Tarnwick/data"));
  EXPECT_EQ(status["configFile"], harness::host_path(host_->config_file()));
  // 260 is the value shown when TARNWICK_MAX_UPLOAD_MB is not set.
  EXPECT_EQ(status["maxUploadMb"], 260);
  EXPECT_EQ(status["templates"], harness::get(port(), "/api/templates").json()["templates"]);

  // Any 127.x address is the host computer itself.
  Request other_loopback;
  other_loopback.target = "/api/status";
  other_loopback.bind_address = "127.0.0.2";
  EXPECT_EQ(harness::http(port(), other_loopback).json()["setupAllowed"], true);
}

TEST_F(HostTest, UploadLimitIsShownInWholeMebibytes) {
  // A limit of 3 is shown back as 3.
  start({.env = {{"TARNWICK_MAX_UPLOAD_MB", "3"}}});
  EXPECT_EQ(harness::get(port(), "/api/status").json()["maxUploadMb"], 3);
}

// A browser on the host PC that opens the printed LAN address comes from that address: it is
// the host itself. (Addresses of other machines are refused: LocalAddress.OnlyTheHostItself.)
TEST_F(HostTest, SetupIsAllowedFromTheHostsOwnLanAddress) {
  auto lan = harness::lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no non-loopback address";
  start({.host = "0.0.0.0"});
  Request status;
  status.target = "/api/status";
  status.bind_address = *lan;
  EXPECT_EQ(harness::http(port(), status).json()["setupAllowed"], true);

  // Setup is accepted from the host's own LAN address, not only from loopback.
  EXPECT_EQ(setup(Json{{"password", PASSWORD}, {"dataDir", harness::host_path(data_dir())}}, *lan).status, 200);
  // On a configured host the answer is 409 for everybody.
  expect_error(setup(Json{{"password", PASSWORD}}, *lan), 409, "主机已初始化");
}

TEST_F(HostTest, SetupValidation) {
  start();
  const std::string name_error = "账号只能使用 3-40 位英文、数字、._@-";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Usernames must be 3 to 40 characters from ASCII letters, digits and ._@-. Passwords are
  // counted after trimming and in characters, not bytes. "  12345678901  " trims to 11 and is
  // refused. The 11 Chinese characters are 33 bytes in UTF-8 and are still refused.
  const std::vector<Case> cases = {
      {"two-letter name", json_compact(Json{{"username", "ab"}, {"password", PASSWORD}}),
       name_error},
      {"name of blanks", json_compact(Json{{"username", "   "}, {"password", PASSWORD}}),
       name_error},
      {"41 characters", json_compact(Json{{"username", std::string(41, 'a')}, {"password", PASSWORD}}),
       name_error},
      {"space inside", json_compact(Json{{"username", "a b c"}, {"password", PASSWORD}}),
       name_error},
      {"non-ASCII letter", json_compact(Json{{"username", "管理员abc"}, {"password", PASSWORD}}),
       name_error},
      {"11 characters after trimming",
       json_compact(Json{{"username", "admin"}, {"password", "  12345678901  "}}), "密码至少 12 位"},
      {"11 Chinese characters",
       json_compact(Json{{"username", "admin"}, {"password", "密码密码密码密码密码密"}}),
       "密码至少 12 位"},
      {"no password", "{}", "密码至少 12 位"},
      {"too large", "", "request too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = "POST";
    request.target = "/setup/init";
    request.body = c.body;
    // The empty-body case declares 1048577 bytes (1 MiB plus one) and sends none; the size alone
    // must cause the refusal.
    if (c.body.empty()) request.content_length = "1048577";
    expect_error(harness::http(port(), request), 400, c.error);
  }
  // A JSON array is refused too, and none of these refusals creates a configuration file.
  auto not_object = harness::http(port(), Request{.method = "POST", .target = "/setup/init",
                                                  .body = "[1]"});
  EXPECT_EQ(not_object.status, 400);
  EXPECT_FALSE(std::filesystem::exists(host_->config_file()));

  // A data directory that cannot be created leaves the host unconfigured.
  std::ofstream(dir_.path() / "plain-file") << "x";
  auto blocked = setup(Json{{"password", PASSWORD},
                            {"dataDir", harness::host_path(dir_.path() / "plain-file" / "data")}});
  EXPECT_EQ(blocked.status, 400);
  EXPECT_FALSE(std::filesystem::exists(host_->config_file()));
  EXPECT_EQ(harness::get(port(), "/api/status").json()["configured"], false);
}

TEST_F(HostTest, SetupWritesTheConfiguration) {
  start();
  // Surrounding blanks and a trailing "//" are removed, so the answer below shows the plain
  // host_path of data_dir().
  const std::string wanted_dir = "  " + harness::host_path(data_dir()) + "//  ";
  auto r = setup(Json{{"username", "  bob  "}, {"password", "  " + PASSWORD + "  "},
                      {"dataDir", wanted_dir}});
  expect_conventions(r);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json_spaced(Json{{"ok", true},
                                     {"adminUser", "bob"},
                                     {"dataDir", harness::host_path(data_dir())},
                                     {"configFile", harness::host_path(host_->config_file())}}));
  // Setup does not log the user in; the session comes only from /login.
  EXPECT_FALSE(r.header("Set-Cookie").has_value());

  const Json stored = config();
  // Exact key order of the stored file.
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"version", "createdAt", "dataDir",
                                                       "appSecret", "fileMasterKey", "users"}));
  EXPECT_EQ(stored["version"], 1);
  EXPECT_TRUE(std::regex_match(stored["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // A 44-character base64 text holds 32 bytes.
  EXPECT_EQ(stored["appSecret"].get<std::string>().size(), 44u);
  EXPECT_EQ(stored["fileMasterKey"].get<std::string>().size(), 44u);
  EXPECT_NE(stored["appSecret"], stored["fileMasterKey"]);
  ASSERT_EQ(stored["users"].size(), 1u);
  EXPECT_EQ(keys_of(stored["users"][0]),
            (std::vector<std::string>{"username", "role", "passwordHash", "createdAt"}));
  EXPECT_EQ(stored["users"][0]["role"], "admin");
  // The hash must use the iteration count defined by PASSWORD_ITERATIONS.
  EXPECT_EQ(stored["users"][0]["passwordHash"]["iterations"], PASSWORD_ITERATIONS);
  // The indented file form, with no final line break.
  EXPECT_EQ(read_file(host_->config_file()), json_indented(stored));
#ifndef _WIN32
  // Only owner read and write (0600) may be set on the configuration file.
  EXPECT_EQ(std::filesystem::status(host_->config_file()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // No temporary file may be left next to the configuration after setup.
  EXPECT_FALSE(std::filesystem::exists(host_->config_file().parent_path() / "host-config.tmp"));
  for (const char* folder : {"jobs", "sources", "uploads", "audit"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data_dir() / folder)) << folder;
  }
  // Setup writes exactly one log record, with the trimmed name as actor.
  auto log = read_log(data_dir());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["action"], "host.setup");
  EXPECT_EQ(log[0]["actor"], "bob");
  EXPECT_EQ(log[0]["target"], (Json{{"dataDir", harness::host_path(data_dir())}}));
  EXPECT_EQ(log[0]["details"], (Json{{"configFile", harness::host_path(host_->config_file())}, {"port", port()}}));

  // The stored password is the trimmed one; login does not trim.
  auto trimmed = harness::post_json(port(), "/login", Json{{"username", "bob"}, {"password", PASSWORD}});
  EXPECT_EQ(trimmed.status, 200);
  auto untrimmed = harness::post_json(port(), "/login",
                                      Json{{"username", "bob"}, {"password", " " + PASSWORD}});
  expect_error(untrimmed, 401, "账号或密码不正确");

  // A second setup on a configured host is refused with 409.
  expect_error(setup(Json{{"password", PASSWORD}}), 409, "主机已初始化");
  auto status = harness::get(port(), "/api/status").json();
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["setupAllowed"], false);
  EXPECT_EQ(status["dataDir"], harness::host_path(data_dir()));
}

TEST_F(HostTest, SetupDefaults) {
  start();
  // Empty username and dataDir take the defaults: "admin" and the Tarnwick/data folder below the
  // application-data root.
  auto r = setup(Json{{"password", PASSWORD}, {"username", ""}, {"dataDir", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string default_dir =
      host_->programdata_text() + (harness::host_sees_windows_paths() ? "\\Tarnwick\\data" : "/Tarnwick/data");
  EXPECT_EQ(r.json()["adminUser"], "admin");
  EXPECT_EQ(r.json()["dataDir"], default_dir);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(default_dir) / "audit"));
}

TEST_F(HostTest, TwoSimultaneousSetupsOneWins) {
  start();
  for (int round = 0; round < 3; ++round) {
    // Removing the file makes the host unconfigured again, so each round is a fresh race.
    std::filesystem::remove(host_->config_file());
    HttpResponse answers[2];
    std::thread first([&] {
      answers[0] = setup(Json{{"username", "first"}, {"password", PASSWORD},
                              {"dataDir", harness::host_path(data_dir())}});
    });
    std::thread second([&] {
      answers[1] = setup(Json{{"username", "second"}, {"password", PASSWORD},
                              {"dataDir", harness::host_path(data_dir())}});
    });
    first.join();
    second.join();
    std::vector<int> statuses = {answers[0].status, answers[1].status};
    // Sorting lets either thread win; exactly one 200 and one 409 are required.
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int>{200, 409}));
    const HttpResponse& winner = answers[0].status == 200 ? answers[0] : answers[1];
    const Json stored = config();
    ASSERT_EQ(stored["users"].size(), 1u);
    // The single stored user must be the one the winning answer names.
    EXPECT_EQ(stored["users"][0]["username"], winner.json()["adminUser"]);
  }
}

TEST_F(HostTest, JsonBodyRules) {
  start();
  const std::string token = setup_and_login();
  const std::string wrong = json_compact(Json{{"username", "admin"}, {"password", "nope"}});
  std::string padded = wrong;
  // Spaces pad the body to exactly 65536 bytes, and it stays valid JSON.
  padded.resize(65536, ' ');
  // 12 + 30000 + 30000 + 1 = 60013 bytes, under the 64 KiB bound, so only the nesting depth can
  // cause the refusal.
  const std::string nested =
      "{\"username\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_length;  // nullopt: no header at all
    int status;
    std::string error;  // exact message, or empty to accept any
  };
  const std::vector<Case> cases = {
      {"no Content-Length", "", std::nullopt, 401, "账号或密码不正确"},
      {"length 0", "", "0", 401, "账号或密码不正确"},
      // The HTTP layer refuses a Content-Length that is empty, negative or not a number.
      {"empty length", "", "", 400, ""},
      {"negative length", "", "-1", 400, ""},
      {"length not a number", "", "12x", 400, ""},
      // Requests open to anybody without a login are bounded at 64 KiB.
      {"exactly 64 KiB", padded, "65536", 401, "账号或密码不正确"},
      {"one byte over 64 KiB", "", "65537", 400, "request too large"},
      {"1 MiB and one byte", "", "1048577", 400, "request too large"},
      {"client closes early", "{}", "10", 401, "账号或密码不正确"},
      {"not UTF-8", "{\"username\":\"\xff\"}", "16", 400, "请求内容不是有效的 UTF-8 文本"},
      {"not JSON", "{username", "9", 400, "请求内容不是有效的 JSON"},
      {"only blanks", "   ", "3", 400, "请求内容不是有效的 JSON"},
      {"JSON but not an object", "[1]", "3", 400, "请求内容应为 JSON 对象"},
      // Refused when the body is read, before any field is looked at.
      {"deeply nested field", nested, std::to_string(nested.size()), 400, "请求内容不是有效的 JSON"},
      {"still serving afterwards", "", "0", 401, "账号或密码不正确"},
  };
  int from = 10;  // each case from its own address: every refusal counts as a failed login
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand so a case can omit Content-Length or give any length, which http() would not
    // allow for POST.
    std::string raw = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.content_length) raw += "Content-Length: " + *c.content_length + "\r\n";
    raw += "\r\n" + c.body;
    auto r = harness::send_raw(port(), raw, "127.0.0." + std::to_string(from++));
    expect_conventions(r);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    } else {
      // For refusals by the HTTP layer, any non-empty message is accepted.
      EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
    }
  }
  // Behind a login the JSON limit is 1 MiB: exactly that much is read.
  std::string large = "{}";
  // Exactly 1048576 bytes. The answer is the endpoint's own error, not the size refusal, which
  // shows the whole body was accepted.
  large.resize(1048576, ' ');
  Request r{.method = "POST", .target = "/generate/start", .body = large, .cookie = token};
  EXPECT_EQ(harness::http(port(), r).json()["error"], "请先上传并保存共享数据源");
}

TEST_F(HostTest, LoginLogoutAndSessions) {
  start();
  const std::string token = setup_and_login();
  ASSERT_FALSE(token.empty());

  // The name is trimmed at login, so " admin " succeeds, while the password is not trimmed.
  auto login = harness::post_json(port(), "/login", Json{{"username", " admin "}, {"password", PASSWORD}});
  expect_conventions(login);
  EXPECT_EQ(login.body, R"({"ok": true, "user": {"username": "admin", "role": "admin"}})");
  // Max-Age 43200 seconds is 12 hours.
  EXPECT_EQ(login.header("Set-Cookie").value_or(""),
            "customs_session=" + harness::session_token(login) +
                "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");

  // Wrong password, unknown user, a name differing only in case, and an empty body: all get the
  // same 401 message and no cookie.
  for (const Json& body : {Json{{"username", "admin"}, {"password", "wrong password"}},
                           Json{{"username", "nobody"}, {"password", PASSWORD}},
                           Json{{"username", "Admin"}, {"password", "wrong password"}}, Json::object()}) {
    auto refused = harness::post_json(port(), "/login", body);
    expect_error(refused, 401, "账号或密码不正确");
    EXPECT_FALSE(refused.header("Set-Cookie").has_value());
  }

  auto status = harness::get(port(), "/api/status", token).json();
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["user"], (Json{{"username", "admin"}, {"role", "admin"}}));
  EXPECT_TRUE(status["dataDirError"].is_null());

  // Logout answers with an emptied cookie and Max-Age=0.
  auto logout = harness::http(port(), Request{.method = "POST", .target = "/logout", .cookie = token});
  expect_conventions(logout);
  EXPECT_EQ(logout.body, R"({"ok": true})");
  EXPECT_EQ(logout.header("Set-Cookie").value_or(""),
            "customs_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // Logout without a session still answers 200.
  auto anonymous = harness::http(port(), Request{.method = "POST", .target = "/logout"});
  EXPECT_EQ(anonymous.status, 200);

  // The operation log: successes, the refusal with the name as typed, the two logouts.
  auto log = read_log(data_dir());
  std::vector<std::string> summary;
  for (const auto& record : log) {
    summary.push_back(record["action"].get<std::string>() + " " +
                      record["actor"].get<std::string>() + " " + json_compact(record["target"]) +
                      " " + json_compact(record["result"]));
  }
  // Refused names are logged as typed, "Admin" included. An empty body logs actor "anonymous" and
  // an empty username; the trimmed " admin " is logged as "admin".
  EXPECT_EQ(summary, (std::vector<std::string>{
                         R"(host.setup admin {"dataDir":")" + harness::host_path(data_dir()) + R"("} {"success":true})",
                         R"(auth.login admin {"username":"admin"} {"success":true})",
                         R"(auth.login admin {"username":"admin"} {"success":true})",
                         R"(auth.login admin {"username":"admin"} {"success":false,"error":"invalid credentials"})",
                         R"(auth.login nobody {"username":"nobody"} {"success":false,"error":"invalid credentials"})",
                         R"(auth.login Admin {"username":"Admin"} {"success":false,"error":"invalid credentials"})",
                         R"(auth.login anonymous {"username":""} {"success":false,"error":"invalid credentials"})",
                         R"(auth.logout admin {} {"success":true})",
                         R"(auth.logout anonymous {} {"success":true})",
                     }));
}

TEST_F(HostTest, DamagedPasswordRecordIsAnError) {
  start();
  setup_and_login();
  Json stored = config();
  // A salt that is not base64 makes login fail with 400 rather than 401.
  stored["users"][0]["passwordHash"]["salt"] = "not base64!";
  write_config(stored);
  auto r = harness::post_json(port(), "/login", Json{{"username", "admin"}, {"password", PASSWORD}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["ok"], false);
  const Json last = read_log(data_dir()).back();
  EXPECT_EQ(last["action"], "auth.login");
  EXPECT_EQ(last["actor"], "admin");
  // The failed record has an empty target, and its error equals the answer's message.
  EXPECT_EQ(last["target"], Json::object());
  EXPECT_EQ(last["result"]["success"], false);
  EXPECT_EQ(last["result"]["error"], r.json()["error"]);
}

TEST_F(HostTest, SessionCookiesThatDoNotCount) {
  start();
  const std::string token = setup_and_login();
  // Loads the stored secret so the test can sign a token of its own.
  const HostConfig stored = *HostConfig::from_json(config());
  // The token is split at its last dot into body and signature.
  const auto dot = token.rfind('.');
  std::string changed_body = token;
  // Toggling between 'A' and 'B' always changes the character, so the text differs in exactly one
  // place.
  changed_body[2] = changed_body[2] == 'A' ? 'B' : 'A';
  std::string changed_signature = token;
  changed_signature[dot + 3] = changed_signature[dot + 3] == 'A' ? 'B' : 'A';
  // Correctly signed but expired 5 seconds ago, so only the expiry can cause the refusal.
  const std::string expired =
      sign_session(stored, Json{{"user", "admin"}, {"role", "admin"}, {"exp", unix_now() - 5}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"changed body character", "customs_session=" + changed_body},
      {"changed signature character", "customs_session=" + changed_signature},
      {"extra dot", "customs_session=" + token.substr(0, 8) + "." + token.substr(8)},
      {"non-ASCII character", "customs_session=" + token.substr(0, 8) + "\xc3\xa4" + token.substr(8)},
      {"expired", "customs_session=" + expired},
      {"empty value", "customs_session="},
      {"garbage", "customs_session=%%%;;;==="},
      {"only other cookies", "a=b; c=d"},
      {"no cookie header", ""},
  };
  for (const auto& [name, cookie] : cases) {
    SCOPED_TRACE(name);
    Request request;
    request.target = "/api/status";
    // The Cookie header is set directly, not through request.cookie, so its text can be arbitrary
    // or left out.
    if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    auto status = harness::http(port(), request);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json()["authenticated"], false);
    EXPECT_TRUE(status.json()["user"].is_null());

    // The same cookie must also be refused by a protected endpoint. The request is reused with
    // method, target and body replaced.
    request.method = "POST";
    request.target = "/config/data-dir";
    request.body = json_compact(Json{{"dataDir", harness::host_path(dir_.path() / "elsewhere")}});
    expect_error(harness::http(port(), request), 401, "请先登录");
  }
  // Valid forms: quoted, among other cookies.
  for (const std::string& cookie : {"customs_session=\"" + token + "\"",
                                    "theme=dark; customs_session=" + token + "; x=1"}) {
    Request request;
    request.target = "/api/status";
    request.headers.emplace_back("Cookie", cookie);
    EXPECT_EQ(harness::http(port(), request).json()["authenticated"], true) << cookie;
  }

  // Disabling the account ends its sessions at once.
  Json disabled = config();
  // Marking the stored user disabled must end an existing session on the next request.
  disabled["users"][0]["disabled"] = true;
  write_config(disabled);
  EXPECT_EQ(harness::get(port(), "/api/status", token).json()["authenticated"], false);
}

TEST_F(HostTest, StatusReportsAnUnusableDataDirectory) {
  start();
  const std::string token = setup_and_login();
  std::ofstream(dir_.path() / "plain-file") << "x";
  Json stored = config();
  // A data folder below a plain file cannot be used.
  stored["dataDir"] = harness::host_path(dir_.path() / "plain-file" / "data");
  write_config(stored);
  auto with_user = harness::get(port(), "/api/status", token).json();
  ASSERT_TRUE(with_user["dataDirError"].is_string());
  EXPECT_FALSE(with_user["dataDirError"].get<std::string>().empty());
  // The error is shown only to a logged-in user; an anonymous status keeps it null.
  EXPECT_TRUE(harness::get(port(), "/api/status").json()["dataDirError"].is_null());
}

TEST_F(HostTest, ChangeOfDataDirectory) {
  start();
  const std::string token = setup_and_login();
  // The raw bytes are kept so the refusals below can be shown to leave the file byte for byte
  // unchanged.
  const std::string before = read_file(host_->config_file());
  const Json original = config();

  auto post_dir = [&](const Json& body, const std::string& cookie) {
    return harness::post_json(port(), "/config/data-dir", body, cookie);
  };
  // Without a session the answer is 401, before the body is checked.
  expect_error(post_dir(Json{{"dataDir", "/tmp/x"}}, ""), 401, "请先登录");
  // A blank value and a missing field give the same message.
  expect_error(post_dir(Json{{"dataDir", "   "}}, token), 400, "请填写新数据目录");
  expect_error(post_dir(Json::object(), token), 400, "请填写新数据目录");
  std::ofstream(dir_.path() / "plain-file") << "x";
  EXPECT_EQ(post_dir(Json{{"dataDir", harness::host_path(dir_.path() / "plain-file" / "d")}}, token).status,
            400);
  EXPECT_EQ(read_file(host_->config_file()), before);

  // A non-ASCII folder name.
  const auto new_dir = dir_.path() / "新目录";
  // The surrounding blanks and the trailing "/" are removed, as in the answer below.
  auto moved = post_dir(Json{{"dataDir", " " + harness::host_path(new_dir) + "/ "}}, token);
  expect_conventions(moved);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, json_spaced(Json{{"ok", true},
                                         {"dataDir", harness::host_path(new_dir)},
                                         {"oldDataDir", harness::host_path(data_dir())}}));
  Json updated = config();
  // The two update fields are appended after the existing keys.
  EXPECT_EQ(keys_of(updated),
            (std::vector<std::string>{"version", "createdAt", "dataDir", "appSecret",
                                      "fileMasterKey", "users", "dataDirUpdatedAt",
                                      "dataDirUpdatedBy"}));
  EXPECT_EQ(updated["dataDirUpdatedBy"], "admin");
  for (const char* same : {"version", "createdAt", "appSecret", "fileMasterKey", "users"}) {
    EXPECT_EQ(updated[same], original[same]) << same;
  }
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(host_->config_file()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // The change is logged only in the new folder; the old folder's log must not contain it.
  auto new_log = read_log(new_dir);
  ASSERT_EQ(new_log.size(), 1u);
  EXPECT_EQ(new_log[0]["action"], "config.dataDir.update");
  EXPECT_EQ(new_log[0]["target"], (Json{{"configFile", harness::host_path(host_->config_file())}}));
  EXPECT_EQ(new_log[0]["details"],
            (Json{{"oldDataDir", harness::host_path(data_dir())}, {"newDataDir", harness::host_path(new_dir)}}));
  for (const auto& record : read_log(data_dir())) {
    EXPECT_NE(record["action"], "config.dataDir.update");
  }
  // The session survives: same secret, same user.
  EXPECT_EQ(harness::get(port(), "/api/status", token).json()["dataDir"], harness::host_path(new_dir));

  // The same directory again only refreshes the update stamp; keys keep their places.
  auto again = post_dir(Json{{"dataDir", harness::host_path(new_dir)}}, token);
  ASSERT_EQ(again.status, 200);
  // When the folder is unchanged, oldDataDir equals the new folder.
  EXPECT_EQ(again.json()["oldDataDir"], harness::host_path(new_dir));
  EXPECT_EQ(keys_of(config()), keys_of(updated));
}

}  // namespace
}  // namespace tarnwick
