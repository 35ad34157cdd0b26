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

// The account as the list shows it: never the password record.
Json public_account(const UserEntry& entry) {
  return Json{{"username", entry.username},
              {"role", std::string(role_text(entry.effective_role()))},
              {"createdAt", entry.created_at ? Json(*entry.created_at) : Json(nullptr)},
              {"disabled", entry.is_disabled()}};
}

// Whether an element of "users" is an account with this name.
bool entry_named(const UserEntry& entry, const std::string& name) {
  return entry.is_account() && entry.username == name;
}

// The "users" list of a configuration read for a change; created when missing.
std::vector<UserEntry>& users_of(HostConfig& config) {
  if (!config.users) config.users.emplace();
  return *config.users;
}

// Every entry of that name (a hand-edited file may hold more than one); 404 when there is none.
std::vector<UserEntry*> accounts_named(HostConfig& config, const std::string& name) {
  std::vector<UserEntry*> found;
  for (UserEntry& entry : users_of(config)) {
    if (entry_named(entry, name)) found.push_back(&entry);
  }
  if (found.empty()) throw HttpError(404, "账号不存在");
  return found;
}

// One clock reading for a password change or a disable: Unix milliseconds and the same
// moment as stored text.
struct Moment {
  std::int64_t ms;
  std::string text;
};

Moment moment_now() {
  const std::int64_t now = unix_now_ms();
  return Moment{now, utc_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(now)))};
}

// Sessions issued before `at` are refused from now on.
void end_sessions(UserEntry& entry, const Moment& at) {
  entry.sessions_valid_from = std::max(entry.sessions_valid_from.value_or(at.ms), at.ms);
}

void set_password(UserEntry& entry, const PasswordRecord& hash, const Moment& at) {
  entry.password_hash = hash;
  entry.password_set_at = at.text;
  end_sessions(entry, at);
}

// Runs one account action: an error becomes the answer (other errors 400, or 404 for a
// missing file) and an operation-log record of the failure under `action`.
Response logged_action(const Authenticated& auth, const char* action,
                       const Json& target, const std::function<Response()>& body) {
  try {
    return body();
  } catch (const HttpError& refusal) {
    throw HttpError(refusal).logged(auth.config,
                                    {auth.user.username, action, target, failure_result(refusal.what())});
  } catch (const std::exception& e) {
    throw HttpError::from(e).logged(auth.config, {auth.user.username, action, target, failure_result(e.what())});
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
HeaderList fresh_session_cookie(const HostConfig& config, const SessionUser& user, const Moment& at) {
  return {{"Set-Cookie", login_cookie(issue_session(config, user, at.ms))}};
}

}  // namespace

void require_admin_role(const SessionUser& user) {
  if (user.role != Role::Admin) throw HttpError(403, "需要管理员权限");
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
    for (const UserEntry& entry : auth.config.users.value_or(std::vector<UserEntry>{})) {
      if (entry.is_account()) users.push_back(public_account(entry));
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
    if (role.empty()) role = role_text(Role::Operator);
    if (role != role_text(Role::Operator) && role != role_text(Role::Admin)) {
      throw ValueError("角色只能是 operator（操作员）或 admin（管理员）");
    }
    check_username(username);
    const PasswordRecord hash = hash_password(new_password_field(body, "password"));
    const Moment now = moment_now();
    UserEntry entry;
    entry.username = username;
    entry.role = role_from_text(role);
    entry.password_hash = hash;
    entry.created_at = now.text;
    entry.disabled = false;
    entry.password_set_at = now.text;
    entry.sessions_valid_from = now.ms;
    entry = UserEntry::from_json(entry.to_json());
    HostConfig saved = update_config([&](HostConfig& config) {
      std::vector<UserEntry>& users = users_of(config);
      for (const UserEntry& existing : users) {
        if (existing.is_account() && same_account_name(existing.username, username))
          throw HttpError(409, "账号已存在");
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
    HostConfig saved;
    if (verb == "password") {
      Json body = read_json_body(*this);
      const PasswordRecord hash = hash_password(new_password_field(body, "password"));
      const Moment now = moment_now();
      saved = update_config([&](HostConfig& config) {
        for (UserEntry* entry : accounts_named(config, name)) set_password(*entry, hash, now);
      });
      if (name == auth.user.username) headers = fresh_session_cookie(saved, auth.user, now);
    } else if (verb == "disable") {
      if (name == auth.user.username) throw HttpError(400, "不能停用当前登录的账号");
      saved = update_config([&](HostConfig& config) {
        std::vector<UserEntry*> entries = accounts_named(config, name);
        bool enabled_admin = false;
        for (const UserEntry* entry : entries) {
          enabled_admin |= !entry->is_disabled() && entry->effective_role() == Role::Admin;
        }
        if (enabled_admin) {
          bool other_admin = false;
          for (const UserEntry& entry : users_of(config)) {
            other_admin |= entry.is_account() && !entry_named(entry, name) && !entry.is_disabled() &&
                           entry.effective_role() == Role::Admin;
          }
          if (!other_admin) throw HttpError(400, "不能停用最后一个启用的管理员账号");
        }
        const Moment now = moment_now();
        for (UserEntry* entry : entries) {
          entry->disabled = true;
          entry->disabled_at = now.text;
          end_sessions(*entry, now);
        }
      });
    } else {
      saved = update_config([&](HostConfig& config) {
        for (UserEntry* entry : accounts_named(config, name)) entry->disabled = false;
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
    const UserEntry* entry = find_user(auth.config, auth.user.username);
    if (login_throttle().blocked(client_address()))
      throw HttpError(429, MSG_TOO_MANY_LOGINS);
    if (!entry || !verify_password(current, *entry)) {
      login_throttle().record_failure(client_address());
      throw HttpError(400, "当前密码不正确");
    }
    const PasswordRecord hash = hash_password(fresh);
    const Moment now = moment_now();
    HostConfig saved = update_config([&](HostConfig& config) {
      for (UserEntry* account : accounts_named(config, auth.user.username)) {
        if (!account->is_disabled()) set_password(*account, hash, now);
      }
    });
    log_operation(saved, auth.user.username, "user.password.change", target,
                  Json{{"success", true}});
    return Response::json(Json{{"ok", true}}, fresh_session_cookie(saved, auth.user, now));
  });
}

}  // namespace tarnwick
