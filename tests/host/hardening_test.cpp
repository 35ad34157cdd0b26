// The built host against hostile clients on the same network, over real HTTP: deeply nested
// bodies, slow and idle connections, cross-site requests, control characters in paths,
// password guessing, and the log line of a refused request.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/utf8.h"
#include "host/server.h"
#include "platform/network.h"
#include "tests/host/host_harness.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using harness::HostProcess;
using harness::read_file;
using harness::HttpResponse;
using harness::Request;
using harness::TempDir;

const std::string PASSWORD = "correct horse 42";

// A raw client connection from a chosen loopback address.
class RawClient {
 public:
  RawClient(asio::io_context& io, int port, const std::string& from) : socket_(io) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the server closes (or resets) the connection.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }
  // Whether the server has closed the connection (a read returns end of stream or reset);
  // waits at most `wait` for it.
  bool closed_within(std::chrono::milliseconds wait) {
    socket_.non_blocking(true);
    const auto until = Clock::now() + wait;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      received_.append(buf, n);
      if (ec && ec != asio::error::would_block) return true;
      if (n > 0) continue;  // read on while data is waiting
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string& received() const { return received_; }
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
  std::string received_;
};

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<HostProcess>(dir_.path()); }
  int port() const { return host_->port(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  HttpResponse post(const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    const std::string& cookie = "", const std::string& from = "") {
    Request r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    r.headers = std::move(headers);
    r.cookie = cookie;
    r.bind_address = from;
    return harness::http(port(), r);
  }
  HttpResponse login(const std::string& user, const std::string& password, const std::string& from = "") {
    return post("/login", json_compact(Json{{"username", user}, {"password", password}}), {}, "", from);
  }
  std::string setup_and_login() {
    auto r = post("/setup/init", json_compact(Json{{"password", PASSWORD}, {"dataDir", data_dir().string()}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto in = login("admin", PASSWORD);
    EXPECT_EQ(in.status, 200) << in.body;
    return harness::session_token(in);
  }
  bool alive() { return harness::get(port(), "/api/status").status == 200; }

  TempDir dir_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(HardeningTest, DeeplyNestedBodiesAreRefusedAndTheHostLives) {
  const std::string token = setup_and_login();
  // Within the 64 KiB that a login may send, so that every route reaches the parser.
  const std::string nested = "{\"templateId\": " + std::string(30000, '[') + std::string(30000, ']') + "}";
  for (const char* target : {"/generate/start", "/generate", "/login", "/config/data-dir"}) {
    SCOPED_TRACE(target);
    auto r = post(target, nested, {}, token);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], "请求内容不是有效的 JSON");
    ASSERT_TRUE(alive());
  }
  // A list where text is expected, within the limit, is refused by name.
  auto shallow = post("/generate/start", R"({"templateId": [[["x"]]]})", {}, token);
  EXPECT_EQ(shallow.status, 400);
  EXPECT_EQ(shallow.json()["error"], "请求内容中的「templateId」应为文字");
}

TEST_F(HardeningTest, CrossSiteRequestsChangeNothing) {
  const std::string refused = json_spaced(Json{{"ok", false}, {"error", "跨站请求已拒绝"}});
  const std::string setup_body = json_compact(Json{{"username", "mallory"}, {"password", "attacker chosen 1"},
                                                   {"dataDir", (dir_.path() / "evil").string()}});
  for (const std::string origin : {"http://evil.example", "null", "http://127.0.0.1:1", "https://127.0.0.1"}) {
    SCOPED_TRACE(origin);
    auto r = post("/setup/init", setup_body, {{"Origin", origin}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refused);
  }
  EXPECT_FALSE(std::filesystem::exists(host_->config_file()));
  // Same origin (any case of the scheme) and no Origin at all both work.
  auto same = post("/setup/init", json_compact(Json{{"password", PASSWORD}, {"dataDir", data_dir().string()}}),
                   {{"Origin", "HTTP://127.0.0.1:" + std::to_string(port())}});
  ASSERT_EQ(same.status, 200) << same.body;
  auto in = login("admin", PASSWORD);
  ASSERT_EQ(in.status, 200);
  const std::string token = harness::session_token(in);

  const std::string config_before = read_file(host_->config_file());
  struct Case { const char* target; std::string body; std::string type; };
  const std::vector<Case> cases = {
      {"/login", json_compact(Json{{"username", "admin"}, {"password", PASSWORD}}), "text/plain"},
      {"/config/data-dir", json_compact(Json{{"dataDir", (dir_.path() / "evil").string()}}), "text/plain"},
      {"/source/upload", "--b\r\nContent-Disposition: form-data; name=\"mergeFileId\"\r\n\r\nx\r\n--b--\r\n",
       "multipart/form-data; boundary=b"},
      {"/generate/start", "{}", "text/plain"},
  };
  for (const auto& c : cases) {
    for (const std::string origin : {"http://evil.example", "null"}) {
      SCOPED_TRACE(std::string(c.target) + " from " + origin);
      auto r = post(c.target, c.body, {{"Origin", origin}, {"Content-Type", c.type}}, token);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, refused);
      EXPECT_FALSE(r.header("Set-Cookie").has_value());
    }
  }
  EXPECT_EQ(read_file(host_->config_file()), config_before);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "evil"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "jobs") && !std::filesystem::is_empty(data_dir() / "jobs"));
  // The page's own requests (same origin) and scripts without an Origin go through.
  EXPECT_EQ(post("/login", cases[0].body, {{"Origin", own_origin()}}).status, 200);
  EXPECT_EQ(post("/generate/start", "{}", {{"Origin", own_origin()}}, token).json()["error"], "请先上传并保存共享数据源");
  EXPECT_EQ(post("/generate/start", "{}", {}, token).json()["error"], "请先上传并保存共享数据源");
}

TEST_F(HardeningTest, DataDirectoriesWithControlCharactersAreRefused) {
  const std::string bad_dirs[] = {(dir_.path() / "a").string() + std::string(1, '\0') + "b",
                                  (dir_.path() / "a").string() + "\nb", (dir_.path() / "a").string() + "\x7f"};
  for (const auto& dir : bad_dirs) {
    auto r = post("/setup/init", json_compact(Json{{"password", PASSWORD}, {"dataDir", dir}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "数据目录不能包含控制字符");
  }
  EXPECT_FALSE(std::filesystem::exists(host_->config_file()));
  const std::string token = setup_and_login();
  const std::string config_before = read_file(host_->config_file());
  for (const auto& dir : bad_dirs) {
    auto r = post("/config/data-dir", json_compact(Json{{"dataDir", dir}}), {}, token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "数据目录不能包含控制字符");
  }
  EXPECT_EQ(read_file(host_->config_file()), config_before);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
}

TEST_F(HardeningTest, UnknownUsersCostAsMuchAsKnownOnes) {
  setup_and_login();
  auto time_of = [&](const std::string& user) {
    auto begin = Clock::now();
    EXPECT_EQ(login(user, "wrong password", "127.0.0.3").status, 401);
    return std::chrono::duration<double>(Clock::now() - begin).count();
  };
  double known = 0, unknown = 0;
  for (int i = 0; i < 3; ++i) {
    known += time_of("admin");
    unknown += time_of("nobody-" + std::to_string(i));
  }
  // The key derivation dominates both; without it an unknown user answers in a millisecond.
  EXPECT_GT(unknown, known * 0.6) << "known " << known << " s, unknown " << unknown << " s";
  EXPECT_LT(unknown, known * 1.6) << "known " << known << " s, unknown " << unknown << " s";
}

TEST_F(HardeningTest, RepeatedFailedLoginsAreTurnedAwayPerAddress) {
  setup_and_login();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("admin", "guess " + std::to_string(i), "127.0.0.2").status, 401);
  const std::string too_many = json_spaced(Json{{"ok", false}, {"error", "登录失败次数过多，请 15 分钟后再试"}});
  auto blocked = login("admin", "guess 11", "127.0.0.2");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, too_many);
  // Even the right password waits out the window from that address ...
  EXPECT_EQ(login("admin", PASSWORD, "127.0.0.2").status, 429);
  // ... while another address logs in as usual.
  EXPECT_EQ(login("admin", PASSWORD, "127.0.0.1").status, 200);
  // The refusals are counted: one record per address and minute, written when the minute
  // ends (or, here, when the host stops).
  host_.reset();
  std::ifstream log(data_dir() / "audit" / "operation-log.jsonl");
  std::string line;
  std::size_t refusals = 0;
  while (std::getline(log, line)) {
    Json record = json_parse(line);
    if (record["action"] == "auth.login.throttled") {
      EXPECT_EQ(record["request"]["ip"], "127.0.0.2");
      EXPECT_EQ(record["result"]["error"], "too many failed logins");
      refusals += record["result"]["count"].get<std::size_t>();
    }
  }
  EXPECT_EQ(refusals, 2u);
}

TEST_F(HardeningTest, RefusedRequestsAreLoggedWithTheirRequestLine) {
  auto r = harness::send_raw(port(), "GET /some/page HTTP/1.1\r\nHost: 127.0.0.1\r\nBroken header line\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  auto line = host_->wait_for_line(
      [](const std::string& l) { return l.find("\"GET /some/page HTTP/1.1\" 400 -") != std::string::npos; });
  EXPECT_TRUE(line.has_value());
  for (const auto& l : host_->stdout_lines()) EXPECT_EQ(l.find("Broken header"), std::string::npos) << l;
}

// One address holding hundreds of idle and slow connections neither locks out another address
// nor exhausts the host; what exceeds its share is refused at once.
TEST_F(HardeningTest, OneAddressCannotCrowdOutAnother) {
  setup_and_login();  // so that the login bodies are waited for
  asio::io_context io;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<RawClient>(io, port(), "127.0.0.2"));
    // Alternately idle after a partial head and slow inside a body.
    if (i % 2) held.back()->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    else held.back()->send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{");
  }
  for (int i = 0; i < 5; ++i) {
    auto begin = Clock::now();
    auto r = harness::get(port(), "/api/status");
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(seconds, 1.0);
  }
  // The connections beyond the share of 127.0.0.2 were answered 503 and closed.
  int refused = 0;
  for (auto& c : held) {
    if (c->closed_within(std::chrono::milliseconds(0))) ++refused;
  }
  EXPECT_GE(refused, 300 - static_cast<int>(MAX_CONNECTIONS_PER_ADDRESS));
  EXPECT_NE(held.back()->received().find("HTTP/1.0 503 "), std::string::npos) << held.back()->received();
  EXPECT_TRUE(alive());
}

// A head that never completes and a body that trickles are both cut after about 30 s.
TEST_F(HardeningTest, SlowClientsAreCut) {
  setup_and_login();
  asio::io_context io;
  RawClient idle(io, port(), "127.0.0.2");
  idle.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawClient trickle(io, port(), "127.0.0.2");
  trickle.send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
  const auto begin = Clock::now();
  auto feeder = std::async(std::launch::async, [&] {
    // One byte every 5 s: far below 1 KiB per 30 s, though never idle for long.
    for (int i = 0; i < 12; ++i) {
      boost::system::error_code ec;
      asio::write(trickle.socket(), asio::buffer(" ", 1), ec);
      if (ec) return std::chrono::duration<double>(Clock::now() - begin).count();
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    return 1e9;
  });
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(40)));
  const double idle_cut = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_GE(idle_cut, 29.0);
  EXPECT_TRUE(trickle.closed_within(std::chrono::seconds(15)));
  const double trickle_cut = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_LT(trickle_cut, 40.0);
  feeder.wait();
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

std::uintmax_t log_size(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(data_dir / "audit" / "operation-log.jsonl", ec);
  return ec ? 0 : size;
}

// Whatever one address sends without a login, the operation log grows by a few records per
// minute: failed logins are cut and escaped, throttled and surplus ones are counted.
TEST_F(HardeningTest, HostileLoginsKeepTheLogSmall) {
  setup_and_login();
  const std::uintmax_t before = log_size(data_dir());
  const std::string huge_name(60000, 'A');
  const std::string controls(2000, '\x01');
  struct Case { const char* what; std::string target; std::string body; int times; };
  const std::vector<Case> cases = {
      {"long name, password a list", "/login", json_compact(Json{{"username", huge_name}, {"password", Json::array()}}), 30},
      {"long name, wrong password", "/login", json_compact(Json{{"username", huge_name}, {"password", "x"}}), 30},
      {"control characters", "/login", json_compact(Json{{"username", controls}, {"password", "x"}}), 30},
      {"Chinese name", "/login", json_compact(Json{{"username", std::string(20000, 'x') + "报关"}, {"password", "x"}}), 30},
      {"not JSON", "/login", "{" + std::string(60000, '"'), 30},
      {"over the body limit", "/login", std::string(70000, ' '), 30},
      {"logout without a session", "/logout", "", 30},
      {"quote in the target", "/login?a\"b", "{}", 30},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      auto r = post(c.target, c.body, {{"User-Agent", std::string(1000, 'u')}}, "", "127.0.0.9");
      ASSERT_NE(r.status, 0) << c.what;
      ASSERT_NE(r.status, 200 * (c.target != "/logout")) << c.what;
    }
  }
  host_.reset();  // writes the counted records of the minute
  const std::uintmax_t growth = log_size(data_dir()) - before;
  std::cout << "operation log growth from one address, 240 hostile requests: " << growth << " bytes\n";
  EXPECT_LE(growth, 20u * 1024u);
  std::ifstream log(data_dir() / "audit" / "operation-log.jsonl");
  std::string line;
  std::size_t counted = 0;
  while (std::getline(log, line)) {
    EXPECT_LE(line.size(), 2500u) << line.substr(0, 300);
    Json record = json_parse(line);
    if (record["result"].contains("count")) counted += record["result"]["count"].get<std::size_t>();
    if (record["action"] == "auth.login" && record["actor"] != "admin") {
      EXPECT_LE(utf8::length(record["actor"].get<std::string>()), 201u);
      EXPECT_EQ(record["actor"].get<std::string>().find('\x01'), std::string::npos);
    }
  }
  EXPECT_GT(counted, 200u);  // nearly all of them are only counted
}

TEST_F(HardeningTest, RequestTargetsAreEscapedInTheAccessLine) {
  const std::string target = "/x\"y?" + std::string(500, 'z');
  auto r = harness::send_raw(port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  auto line = host_->wait_for_line([](const std::string& l) { return l.find("GET /x") != std::string::npos; });
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"GET /x\\\"y?"), std::string::npos) << *line;
  EXPECT_NE(line->find("…"), std::string::npos) << *line;
  EXPECT_LT(line->size(), 300u);
}

// Every answer carries nosniff and a referrer rule; the page forbids framing and foreign code.
TEST_F(HardeningTest, SecurityHeaders) {
  struct Case { const char* target; bool page; };
  const Case cases[] = {{"/", true}, {"/index.html", true}, {"/api/status", false}, {"/no/such/page", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = harness::get(port(), c.target);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.header("X-Frame-Options").has_value(), c.page);
    EXPECT_EQ(r.header("Content-Security-Policy").has_value(), c.page);
    if (c.page) {
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      const std::string policy = r.header("Content-Security-Policy").value_or("");
      for (const char* part : {"frame-ancestors 'none'", "default-src 'self'", "connect-src 'self'",
                               "script-src 'sha256-", "style-src 'sha256-"})
        EXPECT_NE(policy.find(part), std::string::npos) << part;
    }
  }
  // The server's own refusals too.
  auto bad = harness::send_raw(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBroken\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("X-Content-Type-Options"), "nosniff");
}

// Only the host's own names reach it: a page under a name that resolves to the host by DNS
// rebinding gets nothing, and setup needs a name only the host computer itself uses.
class HostNamesTest : public HardeningTest {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(dir_.path(),
                                          HostProcess::Options{.env = {{"TARNWICK_ALLOWED_HOSTS", " tarnwick.lan , Reports.Example"}}});
  }
  HttpResponse get_as(const std::string& host, const std::string& target = "/api/status") {
    return harness::send_raw(port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
};

TEST_F(HostNamesTest, OwnNamesOnly) {
  const std::string port_text = std::to_string(port());
  const std::vector<std::string> machine = platform::machine_host_names();
  ASSERT_FALSE(machine.empty());
  struct Case { std::string host; bool allowed; };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port_text, true}, {"localhost:" + port_text, true}, {"[::1]:" + port_text, true},
      {"10.1.2.3", true},               {"tarnwick.lan", true},           {"REPORTS.example:" + port_text, true},
      {"evil.example", false},          {"evil.example:" + port_text, false}, {"tarnwick.lan.evil.example", false},
      {"127.0.0.1.nip.io", false},      {"", false},
  };
  // The machine's own host name (under Wine the Windows machine name, which is the same); its
  // fully qualified form depends on the resolver and is left to the unit table.
  cases.push_back({machine.front(), true});
  cases.push_back({utf8::upper_ascii(machine.front()) + ":" + port_text, true});
  const std::string refused = json_spaced(Json{{"ok", false}, {"error", "主机名不被允许，请用 IP 地址或主机名访问"}});
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    for (const char* target : {"/", "/api/status"}) {
      auto r = get_as(c.host, target);
      EXPECT_EQ(r.status, c.allowed ? 200 : 400);
      if (!c.allowed) EXPECT_EQ(r.body, refused);
    }
  }
  // Setup on the unconfigured host: a loopback name or own address only, from the host itself.
  const std::string body = json_compact(Json{{"password", PASSWORD}, {"dataDir", harness::host_path(data_dir())}});
  struct SetupCase { std::string host; int status; };
  const SetupCase setups[] = {{"evil.example", 400}, {"tarnwick.lan", 400}, {machine.front(), 400},
                              {"10.1.2.3:" + port_text, 400}, {"localhost:" + port_text, 200}};
  for (const auto& c : setups) {
    SCOPED_TRACE("setup with Host: " + c.host);
    auto status = harness::send_raw(port(), "GET /api/status HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    if (status.status == 200) EXPECT_EQ(status.json()["setupAllowed"], c.status == 200);
    auto r = harness::send_raw(port(), "POST /setup/init HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) EXPECT_EQ(r.body, refused);
  }
  EXPECT_TRUE(std::filesystem::exists(host_->config_file()));
}

}  // namespace
}  // namespace tarnwick
