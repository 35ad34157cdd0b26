// Accounts over real HTTP: the administrators' account endpoints with their refusals, one's
// own password change, sessions that follow the account, concurrent edits, the operation log
// and the stored entries as earlier versions read them.
#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/time.h"
#include "host/auth.h"
#include "tests/host/host_harness.h"

namespace tarnwick {
namespace {

using harness::HostProcess;
using harness::read_file;
using harness::HttpResponse;
using harness::Request;
using harness::TempDir;

const std::string ADMIN_PASSWORD = "admin password 1";
// Every operator made by create_operator gets this password; like the administrator's, it is long
// enough for the 12-character rule.
const std::string PASSWORD = "colleague pass 22";

// Collects member names in the order the object holds them, so tests can compare ordered lists and
// pin the key order of returned and stored objects.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Compares the whole body text rather than single fields, so the reply must be exactly the spaced
// serialization of ok false and the message, with nothing extra.
void expect_error(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, json_spaced(Json{{"ok", false}, {"error", message}}));
}

class UsersTest : public ::testing::Test {
 protected:
  // Each test gets its own host process on a fresh temp directory, initialised through /setup/init
  // with the administrator password and a data directory inside it, and then an administrator
  // session; the ASSERTs stop the test if either step fails.
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(dir_.path());
    harness::Request request;
    request.method = "POST";
    request.target = "/setup/init";
    request.body = json_compact(Json{{"password", ADMIN_PASSWORD}, {"dataDir", data_dir().string()}});
    ASSERT_EQ(harness::http(port(), request).status, 200);
    admin_ = login("admin", ADMIN_PASSWORD);
    ASSERT_FALSE(admin_.empty());
  }

  int port() const { return host_->port(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  Json config() const { return json_parse(read_file(host_->config_file())); }

  // Reads the operation log one JSON record per line and keeps only records of the given action,
  // in file order; if the log does not exist yet, the stream fails and the result is empty.
  std::vector<Json> log_records(const std::string& action) const {
    std::vector<Json> records;
    std::ifstream in(data_dir() / "audit" / "operation-log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      Json record = json_parse(line);
      if (record["action"] == action) records.push_back(record);
    }
    return records;
  }

  std::string login(const std::string& name, const std::string& password) {
    auto r = harness::post_json(port(), "/login", Json{{"username", name}, {"password", password}});
    // Returns the session token, or an empty string on any non-200 answer, so tests check a
    // refused login with empty().
    return r.status == 200 ? harness::session_token(r) : std::string();
  }
  HttpResponse post(const std::string& target, const Json& body, const std::string& cookie) {
    return harness::post_json(port(), target, body, cookie);
  }
  HttpResponse create(const Json& body, const std::string& cookie = "") {
    // An empty cookie falls back to the administrator's session, so this helper never sends a
    // request without a session.
    return post("/api/users", body, cookie.empty() ? admin_ : cookie);
  }
  // Whether a token still opens an endpoint that needs a session.
  bool session_valid(const std::string& token) {
    // /api/history serves only as an endpoint that answers 200 to a live session.
    return harness::get(port(), "/api/history", token).status == 200;
  }
  // Creates an operator with PASSWORD through the administrator, then returns a session of the new
  // account.
  std::string create_operator(const std::string& name) {
    auto r = create(Json{{"username", name}, {"password", PASSWORD}});
    EXPECT_EQ(r.status, 200) << r.body;
    return login(name, PASSWORD);
  }

  // dir_ is declared before host_, so host_ is destroyed first and the host goes away before its
  // directory does.
  TempDir dir_;
  std::unique_ptr<HostProcess> host_;
  std::string admin_;
};

TEST_F(UsersTest, AdminCreatesAndListsAccounts) {
  // Spaces around both the name and the password are trimmed, so " li.wei " is stored as "li.wei".
  auto r = create(Json{{"username", " li.wei "}, {"password", "  " + PASSWORD + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json created = r.json()["user"];
  // The reply holds exactly these keys, in this order, and no password hash; the role defaults to
  // operator when none is given.
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"username", "role", "createdAt", "disabled"}));
  EXPECT_EQ(created["username"], "li.wei");
  EXPECT_EQ(created["role"], "operator");
  ASSERT_EQ(create(Json{{"username", "zhang@corp"}, {"password", PASSWORD}, {"role", "admin"}}).status, 200);

  auto list = harness::get(port(), "/api/users", admin_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("passwordHash"), std::string::npos);
  Json users = list.json()["users"];
  // The setup account comes first, followed by the new ones in creation order.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["username"], "admin");
  EXPECT_EQ(users[1], created);
  EXPECT_EQ(users[2]["role"], "admin");
  EXPECT_EQ(users[2]["disabled"], false);

  // The password is trimmed like the one given at setup; the new accounts log in.
  EXPECT_FALSE(login("li.wei", PASSWORD).empty());
  EXPECT_FALSE(login("zhang@corp", PASSWORD).empty());

  // Each successful create is logged with actor, target and result, and the second record's
  // details carry the requested admin role.
  auto records = log_records("user.create");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["actor"], "admin");
  EXPECT_EQ(records[0]["target"], Json({{"username", "li.wei"}}));
  EXPECT_EQ(records[0]["result"], Json({{"success", true}}));
  EXPECT_EQ(records[1]["details"], Json({{"role", "admin"}}));
}

TEST_F(UsersTest, CreateRefusals) {
  ASSERT_EQ(create(Json{{"username", "li.wei"}, {"password", PASSWORD}}).status, 200);
  ASSERT_EQ(create(Json{{"username", "gone"}, {"password", PASSWORD}}).status, 200);
  ASSERT_EQ(post("/api/users/gone/disable", Json::object(), admin_).status, 200);
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Every bad name, a missing one included, gets this same message.
  const std::string name_rule = "账号只能使用 3-40 位英文、数字、._@-";
  // " 12345678901 " trims to 11 characters, one short of 12, so trimming happens before the length
  // check. The last three cases show that a disabled account and the setup account still hold
  // their names.
  const Case cases[] = {
      {{{"username", "ab"}, {"password", PASSWORD}}, 400, name_rule},
      {{{"username", std::string(41, 'a')}, {"password", PASSWORD}}, 400, name_rule},
      {{{"username", "li wei"}, {"password", PASSWORD}}, 400, name_rule},
      {{{"username", "李伟"}, {"password", PASSWORD}}, 400, name_rule},
      {{{"password", PASSWORD}}, 400, name_rule},
      {{{"username", "wang"}, {"password", " 12345678901 "}}, 400, "密码至少 12 位"},
      {{{"username", "wang"}}, 400, "密码至少 12 位"},
      {{{"username", "wang"}, {"password", PASSWORD}, {"role", "root"}}, 400,
       "角色只能是 operator（操作员）或 admin（管理员）"},
      {{{"username", "li.wei"}, {"password", PASSWORD}}, 409, "账号已存在"},
      {{{"username", "gone"}, {"password", PASSWORD}}, 409, "账号已存在"},  // disabled, still taken
      {{{"username", "admin"}, {"password", PASSWORD}, {"role", "admin"}}, 409, "账号已存在"},
  };
  for (const Case& c : cases) expect_error(create(c.body), c.status, c.error);
  // Only the setup account and the two made above exist, so no refused create stored anything.
  EXPECT_EQ(config()["users"].size(), 3u);
  auto refused = log_records("user.create");
  // Refusals are logged too: two successes plus one record per case, 13 in all.
  ASSERT_EQ(refused.size(), 2u + std::size(cases));
  EXPECT_EQ(refused.back()["result"], Json({{"success", false}, {"error", "账号已存在"}}));
}

TEST_F(UsersTest, OnlyAdminsManageAccountsAndTheDataDirectory) {
  const std::string op = create_operator("li.wei");
  ASSERT_FALSE(op.empty());
  const std::string need_admin = "需要管理员权限";
  // An operator gets 403 on every account endpoint and on the data-directory change.
  expect_error(harness::get(port(), "/api/users", op), 403, need_admin);
  expect_error(create(Json{{"username", "wang"}, {"password", PASSWORD}}, op), 403, need_admin);
  for (const char* target : {"/api/users/admin/password", "/api/users/admin/disable", "/api/users/li.wei/enable"}) {
    expect_error(post(target, Json{{"password", PASSWORD}}, op), 403, need_admin);
  }
  expect_error(post("/config/data-dir", Json{{"dataDir", (dir_.path() / "elsewhere").string()}}, op), 403,
               need_admin);
  // The refused change created no directory, so the role check comes before any work.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
  EXPECT_EQ(config()["users"].size(), 2u);
  // The administrator's create of li.wei, followed by the operator's refused attempt.
  ASSERT_EQ(log_records("user.create").size(), 2u);
  EXPECT_EQ(log_records("user.create")[1]["actor"], "li.wei");
  EXPECT_EQ(log_records("user.create")[1]["result"]["success"], false);

  ASSERT_EQ(log_records("user.list").size(), 1u);
  EXPECT_EQ(log_records("user.list")[0]["result"], Json({{"success", false}, {"error", need_admin}}));

  // Without a session the preamble answers first, and no record is written.
  expect_error(harness::get(port(), "/api/users"), 401, "请先登录");
  expect_error(post("/account/password", Json::object(), ""), 401, "请先登录");
  // The unauthenticated calls added no record to either log.
  EXPECT_EQ(log_records("user.list").size(), 1u);
  EXPECT_EQ(log_records("user.password.change").size(), 0u);

  // The administrator still may.
  auto moved = post("/config/data-dir", Json{{"dataDir", data_dir().string()}}, admin_);
  // An administrator's change to the current data directory succeeds.
  EXPECT_EQ(moved.status, 200) << moved.body;
}

TEST_F(UsersTest, ActionsOnNamedAccounts) {
  create_operator("li.wei");
  for (const char* verb : {"password", "disable", "enable"}) {
    // An unknown account gives 404 with its own message, for all three verbs.
    expect_error(post(std::string("/api/users/nobody/") + verb, Json{{"password", PASSWORD}}, admin_), 404,
                 "账号不存在");
  }
  // An unknown verb or an extra path segment matches no route and gets the generic English not
  // found.
  expect_error(post("/api/users/li.wei/rename", Json::object(), admin_), 404, "not found");
  expect_error(post("/api/users/li.wei/disable/now", Json::object(), admin_), 404, "not found");
  // The password length rule applies to resets just as it does to creation.
  expect_error(post("/api/users/li.wei/password", Json{{"password", "short"}}, admin_), 400, "密码至少 12 位");
  // The administrator cannot disable the account behind its own session.
  expect_error(post("/api/users/admin/disable", Json::object(), admin_), 400, "不能停用当前登录的账号");

  // A name is taken from the path percent-decoded.
  ASSERT_EQ(create(Json{{"username", "zhang@corp"}, {"password", PASSWORD}}).status, 200);
  auto r = post("/api/users/zhang%40corp/disable", Json::object(), admin_);
  EXPECT_EQ(r.status, 200) << r.body;
  // The reply names the decoded account.
  EXPECT_EQ(r.json(), Json({{"ok", true}, {"username", "zhang@corp"}}));
  EXPECT_EQ(log_records("user.disable").back()["target"], Json({{"username", "zhang@corp"}}));

  // Disable, then enable: the entry keeps its keys and gains "disabled".
  ASSERT_EQ(post("/api/users/li.wei/disable", Json::object(), admin_).status, 200);
  EXPECT_TRUE(login("li.wei", PASSWORD).empty());
  ASSERT_EQ(post("/api/users/li.wei/enable", Json::object(), admin_).status, 200);
  EXPECT_FALSE(login("li.wei", PASSWORD).empty());
  // Refusals are logged too: the unknown name and the self-disable.
  auto enables = log_records("user.enable");
  // The refused enable of "nobody" from the loop above, then the successful one just made.
  ASSERT_EQ(enables.size(), 2u);
  EXPECT_EQ(enables[0]["target"], Json({{"username", "nobody"}}));
  EXPECT_EQ(enables[0]["result"], Json({{"success", false}, {"error", "账号不存在"}}));
  EXPECT_EQ(enables[1]["result"], Json({{"success", true}}));
  // Disable records: nobody, the self-disable, zhang@corp and li.wei.
  EXPECT_EQ(log_records("user.disable").size(), 4u);
}

TEST_F(UsersTest, SessionsFollowTheAccount) {
  const std::string first = create_operator("li.wei");
  const std::string second = login("li.wei", PASSWORD);
  const std::string other = create_operator("wang.fang");
  ASSERT_TRUE(session_valid(first) && session_valid(second) && session_valid(other));

  // An administrator's reset ends every session of that account, and only of that account,
  // also those issued in the same second (times are compared in milliseconds).
  const std::string reset = "reset password 333";
  ASSERT_EQ(post("/api/users/li.wei/password", Json{{"password", reset}}, admin_).status, 200);
  EXPECT_FALSE(session_valid(first));
  EXPECT_FALSE(session_valid(second));
  EXPECT_TRUE(session_valid(other));
  EXPECT_TRUE(session_valid(admin_));
  EXPECT_TRUE(login("li.wei", PASSWORD).empty());
  const std::string after_reset = login("li.wei", reset);  // usually within the same second
  ASSERT_FALSE(after_reset.empty());
  EXPECT_TRUE(session_valid(after_reset));
  // Index 1 is li.wei, because the setup account stays at index 0 and entries keep creation order.
  Json entry = config()["users"][1];
  // The reset stored passwordSetAt as a parseable UTC timestamp.
  EXPECT_EQ(parse_utc_timestamp(entry["passwordSetAt"].get<std::string>()).has_value(), true);
  EXPECT_EQ(log_records("user.password.reset").back()["target"], Json({{"username", "li.wei"}}));

  // Disabling ends the sessions at once; enabling lets the account log in again.
  ASSERT_EQ(post("/api/users/wang.fang/disable", Json::object(), admin_).status, 200);
  EXPECT_FALSE(session_valid(other));
  // An ended token is reported as unauthenticated instead of raising an error.
  auto status = harness::get(port(), "/api/status", other).json();
  EXPECT_EQ(status["authenticated"], false);
  ASSERT_EQ(post("/api/users/wang.fang/enable", Json::object(), admin_).status, 200);
  // Enabling brings no old session back; a new login works.
  EXPECT_FALSE(session_valid(other));
  EXPECT_TRUE(session_valid(login("wang.fang", PASSWORD)));
  // Disabling stamped disabledAt on the entry, and the later enable leaves it in place.
  EXPECT_TRUE(parse_utc_timestamp(config()["users"][2]["disabledAt"].get<std::string>()).has_value());
}

// Logout, disable and enable, and password changes against cookies kept from before, also
// after the host has restarted.
TEST_F(UsersTest, OldCookiesStayEnded) {
  struct Case {
    // Each case ends one kept session in its own way; the function receives the account name and
    // the kept token.
    const char* name;
    std::function<void(const std::string& user, const std::string& token)> end;
  };
  const Case cases[] = {
      {"logout", [&](const std::string&, const std::string& token) {
         auto r = harness::http(port(), Request{.method = "POST", .target = "/logout", .cookie = token});
         ASSERT_EQ(r.status, 200);
       }},
      {"disable then enable", [&](const std::string& user, const std::string&) {
         ASSERT_EQ(post("/api/users/" + user + "/disable", Json::object(), admin_).status, 200);
         ASSERT_EQ(post("/api/users/" + user + "/enable", Json::object(), admin_).status, 200);
       }},
      {"password reset", [&](const std::string& user, const std::string&) {
         ASSERT_EQ(post("/api/users/" + user + "/password", Json{{"password", "another secret 55"}}, admin_).status,
                   200);
       }},
      {"own password change", [&](const std::string&, const std::string& token) {
         auto r = post("/account/password", Json{{"currentPassword", PASSWORD}, {"newPassword", "my own secret 66"}},
                       token);
         ASSERT_EQ(r.status, 200) << r.body;
       }},
  };
  std::vector<std::pair<std::string, std::string>> ended;  // case, kept cookie
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, user0 to user3, so one case's revocations cannot reach the
    // next.
    const std::string user = "user" + std::to_string(n++);
    const std::string kept = create_operator(user);
    // A second session opened before the event shows whether the event ends only the kept token or
    // every session of the account.
    const std::string other = login(user, PASSWORD);
    ASSERT_TRUE(session_valid(kept));
    c.end(user, kept);
    EXPECT_FALSE(session_valid(kept));
    EXPECT_EQ(harness::get(port(), "/api/status", kept).json()["authenticated"], false);
    // A logout ends its own token only; the other events end every earlier session.
    EXPECT_EQ(session_valid(other), std::string(c.name) == "logout");
    ended.emplace_back(c.name, kept);
  }
  // Revocations are written to revoked-sessions.json beside the config file, where they can
  // outlive the process.
  EXPECT_TRUE(std::filesystem::exists(host_->config_file().parent_path() / "revoked-sessions.json"));
  // The first host is dropped before a second one starts on the same directory, so only what
  // reached disk can keep the old cookies ended.
  host_.reset();
  host_ = std::make_unique<HostProcess>(dir_.path());
  for (const auto& [name, kept] : ended) EXPECT_FALSE(session_valid(kept)) << name << " after a restart";
  // A fresh login still works after the restart, which shows the old tokens fail because they were
  // revoked, not because every session was lost.
  EXPECT_TRUE(session_valid(login("admin", ADMIN_PASSWORD)));
}

// Names that differ only in letter case or full-width forms are one account.
TEST_F(UsersTest, LookAlikeNamesAreOneAccount) {
  create_operator("li.wei");
  struct Case { const char* name; int status; const char* error; };
  // Case variants of existing names collide with 409, while the full-width form fails the
  // character rule first with 400.
  const Case cases[] = {
      {"Admin", 409, "账号已存在"},
      {"LI.WEI", 409, "账号已存在"},
      {"Li.Wei", 409, "账号已存在"},
      {"ａｄｍｉｎ", 400, "账号只能使用 3-40 位英文、数字、._@-"},
  };
  for (const auto& c : cases) {
    expect_error(create(Json{{"username", c.name}, {"password", PASSWORD}}), c.status, c.error);
  }
  // None of the four names was stored.
  EXPECT_EQ(config()["users"].size(), 2u);
  // Login compares the same way and signs in as the stored name.
  for (const char* typed : {"LI.WEI", "ｌｉ．ｗｅｉ", "Li.Wei"}) {
    auto r = harness::post_json(port(), "/login", Json{{"username", typed}, {"password", PASSWORD}});
    EXPECT_EQ(r.status, 200) << typed;
    EXPECT_EQ(r.json()["user"]["username"], "li.wei") << typed;
  }
}

TEST_F(UsersTest, ChangeOwnPassword) {
  const std::string elsewhere = create_operator("li.wei");
  const std::string here = login("li.wei", PASSWORD);
  const std::string fresh = "my own secret 4444";

  expect_error(post("/account/password", Json{{"currentPassword", "wrong password!!"}, {"newPassword", fresh}}, here),
               400, "当前密码不正确");
  // The current password is taken as typed, like at login.
  expect_error(post("/account/password", Json{{"currentPassword", PASSWORD + " "}, {"newPassword", fresh}}, here),
               400, "当前密码不正确");
  expect_error(post("/account/password", Json{{"currentPassword", PASSWORD}, {"newPassword", "too short"}}, here),
               400, "密码至少 12 位");
  // All three refusals are logged, with the account itself as actor.
  auto refused = log_records("user.password.change");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["actor"], "li.wei");
  EXPECT_EQ(refused[0]["result"], Json({{"success", false}, {"error", "当前密码不正确"}}));

  auto r = post("/account/password", Json{{"currentPassword", PASSWORD}, {"newPassword", fresh}}, here);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  // This browser gets a fresh cookie and stays in; the other sessions of the account end.
  const std::string renewed = harness::session_token(r);
  ASSERT_FALSE(renewed.empty());
  EXPECT_TRUE(session_valid(renewed));
  // Even the token that made the change is ended; only the renewed one stays valid.
  EXPECT_FALSE(session_valid(here));
  EXPECT_FALSE(session_valid(elsewhere));
  // The change touches only this account's sessions.
  EXPECT_TRUE(session_valid(admin_));
  EXPECT_TRUE(login("li.wei", PASSWORD).empty());
  EXPECT_FALSE(login("li.wei", fresh).empty());
  EXPECT_EQ(log_records("user.password.change").back()["result"], Json({{"success", true}}));

  // An administrator changes their own password the same way.
  auto own = post("/account/password", Json{{"currentPassword", ADMIN_PASSWORD}, {"newPassword", fresh}}, admin_);
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST_F(UsersTest, ConcurrentEditsLoseNothing) {
  ASSERT_EQ(create(Json{{"username", "li.wei"}, {"password", PASSWORD}}).status, 200);
  const int n = 6;
  std::vector<std::thread> threads;
  // The vector is sized before any thread starts and each thread writes only its own slot, so the
  // writes do not race.
  std::vector<int> statuses(n + 2);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = create(Json{{"username", "user" + std::to_string(i)}, {"password", PASSWORD}}).status;
    });
  }
  // A change of data directory and a second administrator's work at the same moment.
  threads.emplace_back([&] {
    statuses[n] = post("/config/data-dir", Json{{"dataDir", data_dir().string()}}, admin_).status;
  });
  threads.emplace_back([&] {
    statuses[n + 1] = post("/api/users/li.wei/disable", Json::object(), admin_).status;
  });
  for (auto& t : threads) t.join();
  // Every request succeeds even though they all run together.
  for (int s : statuses) EXPECT_EQ(s, 200);
  Json users = config()["users"];
  // The setup admin, li.wei and the six new accounts make 8, that is n + 2, so no concurrent write
  // dropped another's entry.
  ASSERT_EQ(users.size(), static_cast<std::size_t>(n + 2));
  // li.wei's disable survived the concurrent creations.
  EXPECT_EQ(users[1]["disabled"], true);
  for (int i = 0; i < n; ++i) EXPECT_FALSE(login("user" + std::to_string(i), PASSWORD).empty()) << i;
  // The data-directory change left its dataDirUpdatedAt stamp among the concurrent account writes.
  EXPECT_TRUE(config().contains("dataDirUpdatedAt"));
}

TEST_F(UsersTest, TwoAdminsDisablingEachOtherKeepOneEnabled) {
  // A second administrator, so each one can try to disable the other at the same moment.
  ASSERT_EQ(create(Json{{"username", "zhang"}, {"password", PASSWORD}, {"role", "admin"}}).status, 200);
  const std::string zhang = login("zhang", PASSWORD);
  HttpResponse a, b;
  std::thread ta([&] { a = post("/api/users/zhang/disable", Json::object(), admin_); });
  std::thread tb([&] { b = post("/api/users/admin/disable", Json::object(), zhang); });
  ta.join();
  tb.join();
  // One wins; the other is refused as the last enabled administrator, or finds its own
  // session already ended.
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << b.body;
  // The loser is whichever request did not get 200.
  const HttpResponse& loser = a.status == 200 ? b : a;
  if (loser.status == 400) expect_error(loser, 400, "不能停用最后一个启用的管理员账号");
  else expect_error(loser, 401, "请先登录");
  int enabled_admins = 0;
  const Json users = config()["users"];
  // value() with defaults also covers the setup entry, which is written without a disabled key.
  for (const Json& u : users) enabled_admins += u.value("role", "") == "admin" && !u.value("disabled", false);
  EXPECT_EQ(enabled_admins, 1) << users.dump();
}

// Entries written here are read by the previous version's rules: the keys of an entry are
// the ones it knows plus "passwordSetAt", "sessionsValidFrom" and, once disabled,
// "disabledAt" (all ignored there), the password record has its known
// form, a disabled entry is passed over, and the password check is the same derivation.
TEST_F(UsersTest, StoredEntriesKeepTheirFormat) {
  create_operator("li.wei");
  ASSERT_EQ(create(Json{{"username", "gone"}, {"password", PASSWORD}}).status, 200);
  ASSERT_EQ(post("/api/users/gone/disable", Json::object(), admin_).status, 200);
  ASSERT_EQ(post("/api/users/li.wei/password", Json{{"password", "reset password 333"}}, admin_).status, 200);

  const Json stored = config();
  // A whole-second UTC time ending in Z, with no fractional part.
  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  // Index 0 is the setup account, which is checked on its own at the end.
  for (std::size_t i = 1; i < stored["users"].size(); ++i) {
    const Json& entry = stored["users"][i];
    // keys_of keeps the stored order, so the entry's key order is checked as well as its key set.
    std::vector<std::string> keys = {"username", "role", "passwordHash", "createdAt", "disabled", "passwordSetAt",
                                     "sessionsValidFrom"};
    if (entry["disabled"] == true) keys.push_back("disabledAt");
    EXPECT_EQ(keys_of(entry), keys);
    const Json& hash = entry["passwordHash"];
    EXPECT_EQ(keys_of(hash), (std::vector<std::string>{"alg", "iterations", "salt", "hash"}));
    EXPECT_EQ(hash["alg"], "pbkdf2-sha256");
    EXPECT_EQ(hash["iterations"], 260000);
    EXPECT_EQ(hash["salt"].get<std::string>().size(), 24u);
    EXPECT_EQ(hash["hash"].get<std::string>().size(), 44u);
    EXPECT_TRUE(std::regex_match(entry["createdAt"].get<std::string>(), utc));
    EXPECT_TRUE(entry["disabled"].is_boolean());
  }
  // The previous version's lookup: first entry of that name that is not disabled.
  Json old_view = stored;
  // The copy drops passwordSetAt from every entry before HostConfig::from_json reads it;
  // sessionsValidFrom and disabledAt stay in.
  for (Json& entry : old_view["users"]) entry.erase("passwordSetAt");
  const HostConfig old_config = *HostConfig::from_json(old_view);
  // find_user skips the disabled entry, so the name resolves to nothing.
  EXPECT_EQ(find_user(old_config, "gone"), nullptr);
  const UserEntry* li = find_user(old_config, "li.wei");
  ASSERT_NE(li, nullptr);
  // The stored record accepts the reset password and no longer the original one.
  EXPECT_TRUE(verify_password("reset password 333", *li));
  EXPECT_FALSE(verify_password(PASSWORD, *li));
  // The account made at setup is left as it was written.
  EXPECT_EQ(keys_of(stored["users"][0]), (std::vector<std::string>{"username", "role", "passwordHash", "createdAt"}));
}

}  // namespace
}  // namespace tarnwick
