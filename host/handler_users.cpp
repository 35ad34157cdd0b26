// Endpoints of the accounts: the administrators' account list, creation, password reset,
// disabling and enabling, and every user's change of their own password.
//
// Account changes are made with update_config on the file as it is at that moment, so two
// administrators working at once never lose each other's changes, and the checks that depend
// on the other accounts (name taken, last enabled administrator) see the same file that is
// then saved. Password hashing is slow and happens before that step, outside its lock.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/time.h"
#include "common/utf8.h"
#include "host/auth.h"
#include "host/config.h"
#include "host/handler.h"
#include "host/url_path.h"
#include "store/oplog.h"

namespace tarnwick {
namespace {

constexpr const char* ROLE_ADMIN = "admin";
constexpr const char* ROLE_OPERATOR = "operator";

bool entry_disabled(const Json& entry) {
  const Json& disabled = field(entry, "disabled");
  return disabled.is_boolean() && disabled.get<bool>();
}

// The entry's role; a missing or empty role counts as "operator".
std::string entry_role(const Json& entry) {
  std::string role = field(entry, "role").is_string() ? field(entry, "role").get<std::string>() : "";
  return role.empty() ? std::string(ROLE_OPERATOR) : role;
}

bool entry_named(const Json& entry, const std::string& name) {
  const Json& username = field(entry, "username");
  return username.is_string() && username.get<std::string>() == name;
}

// The account as the list shows it: never the password record.
Json public_account(const Json& entry) {
  return Json{{"username", field(entry, "username")},
              {"role", entry_role(entry)},
              {"createdAt", field(entry, "createdAt")},
              {"disabled", entry_disabled(entry)}};
}

// The "users" list of a configuration read for a change; created when missing.
Json& users_of(Json& config) {
  if (!is_configured(config)) throw HttpError(400, "请先初始化主机");
  Json& users = config["users"];
  if (!users.is_array()) users = Json::array();
  return users;
}

// Every entry of that name (a hand-edited file may hold more than one); 404 when there is none.
std::vector<Json*> accounts_named(Json& config, const std::string& name) {
  std::vector<Json*> found;
  for (Json& entry : users_of(config)) {
    if (entry.is_object() && entry_named(entry, name)) found.push_back(&entry);
  }
  if (found.empty()) throw HttpError(404, "账号不存在");
  return found;
}

// One clock reading for a password change: Unix seconds and the same second as stored text.
struct Moment {
  std::int64_t seconds;
  std::string text;
};

Moment moment_now() {
  const std::int64_t now = unix_now();
  return Moment{now, utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(now)))};
}

void set_password(Json& entry, const Json& hash, const Moment& at) {
  entry["passwordHash"] = hash;
  entry["passwordSetAt"] = at.text;
}

// Runs one account action: an error becomes the answer (other errors 400, or 404 for a
// missing file) and an operation-log record of the failure under `action`.
Response logged_action(const Authenticated& auth, const char* action,
                       const Json& target, const std::function<Response()>& body) {
  try {
    return body();
  } catch (const HttpError& refusal) {
    throw HttpError(refusal).logged(
        {auth.config, auth.user.username, action, target,
         Json{{"success", false}, {"error", cut_error_text(refusal.what())}}});
  } catch (const std::exception& e) {
    throw HttpError::from(e).logged({auth.config, auth.user.username, action, target,
                                     Json{{"success", false}, {"error", cut_error_text(e.what())}}});
  }
}

// A new password from a request body: trimmed, like the one given at setup, and checked.
std::string new_password_field(const Json& body, std::string_view key) {
  std::string password = utf8::trim(body_text_field(body, key));
  check_new_password(password);
  return password;
}

// A changed password of the current user ends their other sessions; this request's browser
// gets a fresh cookie so that it stays logged in.
HeaderList fresh_session_cookie(const Json& config, const SessionUser& user, const Moment& at) {
  return {{"Set-Cookie", login_cookie(issue_session(config, user, at.seconds))}};
}

}  // namespace

void require_admin_role(const SessionUser& user) {
  if (user.role != ROLE_ADMIN) throw HttpError(403, "需要管理员权限");
}

Authenticated Handler::require_admin() const {
  Authenticated auth = authenticate();
  require_admin_role(auth.user);
  return auth;
}

Response Handler::handle_list_users() {
  const Authenticated auth = authenticate();
  return logged_action(auth, "user.list", Json::object(), [&] {
    require_admin_role(auth.user);
    Json users = Json::array();
    for (const Json& entry : field(auth.config, "users").is_array() ? field(auth.config, "users")
                                                                    : Json::array()) {
      if (entry.is_object() && field(entry, "username").is_string()) {
        users.push_back(public_account(entry));
      }
    }
    log_operation(auth.config, auth.user.username, "user.list", Json::object(),
                  Json{{"success", true}}, Json{{"count", users.size()}});
    return Response::json(Json{{"ok", true}, {"users", users}});
  });
}

Response Handler::handle_create_user() {
  const Authenticated auth = authenticate();
  Json target = Json::object();
  return logged_action(auth, "user.create", target, [&] {
    require_admin_role(auth.user);
    Json body = read_json_body(*this);
    const std::string username = utf8::trim(body_text_field(body, "username"));
    target = Json{{"username", username}};
    std::string role = utf8::trim(body_text_field(body, "role"));
    if (role.empty()) role = ROLE_OPERATOR;
    if (role != ROLE_OPERATOR && role != ROLE_ADMIN) {
      throw ValueError("角色只能是 operator（操作员）或 admin（管理员）");
    }
    check_username(username);
    const Json hash = hash_password(new_password_field(body, "password"));
    const Moment now = moment_now();
    Json entry = Json{{"username", username},       {"role", role},
                      {"passwordHash", hash},       {"createdAt", now.text},
                      {"disabled", false},          {"passwordSetAt", now.text}};
    Json saved = update_config([&](Json& config) {
      Json& users = users_of(config);
      for (const Json& existing : users) {
        if (entry_named(existing, username)) throw HttpError(409, "账号已存在");
      }
      users.push_back(entry);
    });
    log_operation(saved, auth.user.username, "user.create", target, Json{{"success", true}},
                  Json{{"role", role}});
    return Response::json(Json{{"ok", true}, {"user", public_account(entry)}});
  });
}

Response Handler::handle_user_action() {
  // /api/users/{name}/{action}
  const std::vector<std::string> pieces = decoded_path_pieces(path());
  if (pieces.size() != 4) throw HttpError(404, "not found");
  const std::string& name = pieces[2];
  const std::string& verb = pieces[3];
  const char* action = verb == "password" ? "user.password.reset"
                       : verb == "disable" ? "user.disable"
                       : verb == "enable"  ? "user.enable"
                                           : nullptr;
  if (!action) throw HttpError(404, "not found");

  const Authenticated auth = authenticate();
  const Json target = Json{{"username", name}};
  return logged_action(auth, action, target, [&] {
    require_admin_role(auth.user);
    HeaderList headers;
    Json saved;
    if (verb == "password") {
      Json body = read_json_body(*this);
      const Json hash = hash_password(new_password_field(body, "password"));
      const Moment now = moment_now();
      saved = update_config([&](Json& config) {
        for (Json* entry : accounts_named(config, name)) set_password(*entry, hash, now);
      });
      if (name == auth.user.username) headers = fresh_session_cookie(saved, auth.user, now);
    } else if (verb == "disable") {
      if (name == auth.user.username) throw HttpError(400, "不能停用当前登录的账号");
      saved = update_config([&](Json& config) {
        std::vector<Json*> entries = accounts_named(config, name);
        bool enabled_admin = false;
        for (const Json* entry : entries) {
          enabled_admin |= !entry_disabled(*entry) && entry_role(*entry) == ROLE_ADMIN;
        }
        if (enabled_admin) {
          bool other_admin = false;
          for (const Json& entry : users_of(config)) {
            other_admin |= entry.is_object() && !entry_named(entry, name) &&
                           !entry_disabled(entry) && entry_role(entry) == ROLE_ADMIN;
          }
          if (!other_admin) throw HttpError(400, "不能停用最后一个启用的管理员账号");
        }
        for (Json* entry : entries) (*entry)["disabled"] = true;
      });
    } else {
      saved = update_config([&](Json& config) {
        for (Json* entry : accounts_named(config, name)) (*entry)["disabled"] = false;
      });
    }
    log_operation(saved, auth.user.username, action, target, Json{{"success", true}});
    return Response::json(Json{{"ok", true}, {"username", name}}, std::move(headers));
  });
}

Response Handler::handle_change_password() {
  const Authenticated auth = authenticate();
  const Json target = Json{{"username", auth.user.username}};
  return logged_action(auth, "user.password.change", target, [&] {
    Json body = read_json_body(*this);
    const std::string current = body_text_field(body, "currentPassword");  // as typed, like login
    const std::string fresh = new_password_field(body, "newPassword");
    const Json entry = find_user(auth.config, auth.user.username);
    if (login_throttle().blocked(client_address()))
      throw HttpError(429, MSG_TOO_MANY_LOGINS);
    if (entry.is_null() || !verify_password(current, field(entry, "passwordHash"))) {
      login_throttle().record_failure(client_address());
      throw HttpError(400, "当前密码不正确");
    }
    const Json hash = hash_password(fresh);
    const Moment now = moment_now();
    Json saved = update_config([&](Json& config) {
      for (Json* account : accounts_named(config, auth.user.username)) {
        if (!entry_disabled(*account)) set_password(*account, hash, now);
      }
    });
    log_operation(saved, auth.user.username, "user.password.change", target,
                  Json{{"success", true}});
    return Response::json(Json{{"ok", true}}, fresh_session_cookie(saved, auth.user, now));
  });
}

}  // namespace tarnwick
