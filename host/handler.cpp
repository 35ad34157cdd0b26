// Routing, response conventions and the host's own endpoints: page, status, templates,
// setup, login, logout and the change of data directory.
#include "host/handler.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/path_text.h"
#include "common/errors.h"
#include "common/json_fields.h"
#include "common/utf8.h"
#include "host/auth.h"
#include "host/config.h"
#include "store/crypto.h"
#include "store/datastore.h"
#include "store/oplog.h"
#include "host/json_body.h"
#include "host/access_log.h"
#include "host/log_tally.h"
#include "host/request_forms.h"
#include "library/sources.h"
#include "generator/catalogue.h"
#include "host/web_page.h"
#include "host/server.h"

namespace tarnwick {

namespace {

// Sent as the Content-Type of every JSON answer built by Response::json.
constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";
constexpr const char* MSG_NOT_CONFIGURED = "请先初始化主机";
constexpr const char* MSG_LOGIN_REQUIRED = "请先登录";
constexpr const char* MSG_CROSS_SITE = "跨站请求已拒绝";


// "host" or "host:port" in lower case, without the default port of plain HTTP.
std::string authority_key(std::string_view authority) {
  // Trimmed and lower-cased before the port is dropped, so "Example.COM:80" becomes "example.com"
  // and compares equal to a bare "example.com".
  std::string key = utf8::to_lower(utf8::trim(authority));
  // Only the exact suffix ":80" goes, so "host:8080" keeps its port; any other explicit port stays
  // part of the key.
  if (key.ends_with(":80")) key.resize(key.size() - 3);
  return key;
}

// Whether an Origin header names this host as the request reached it: plain HTTP and the
// host and port of the Host header. "null" (sandboxed or local-file pages) never does.
bool is_own_origin(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  const std::string text = utf8::trim(origin);
  if (text.size() <= scheme.size() || !utf8::iequals_ascii(std::string_view(text).substr(0, scheme.size()), scheme))
    return false;
  const std::string own = authority_key(host);
  return !own.empty() && authority_key(std::string_view(text).substr(scheme.size())) == own;
}

// One line of the route table: the method, the exact path or (prefix = true) the start of the
// path, and the endpoint. Exact paths come first, prefixes last.
struct Route {
  std::string_view method;
  std::string_view path;
  bool prefix;
  // Called through a pointer to member in dispatch, so each endpoint must take no arguments and
  // return its whole Response.
  Response (Handler::*endpoint)();
  // A POST open to anybody without a login: its body is small and must arrive within the
  // head's time.
  bool open = false;
};

// find_route takes the first line that matches, so an exact path and its prefix twin can coexist.
// For example, POST "/api/users" hits the exact line, while POST "/api/users/bob/disable" does not
// equal it and falls through to the "/api/users/" prefix line.
const Route ROUTES[] = {
    {"GET", "/", false, &Handler::serve_page},
    {"GET", "/index.html", false, &Handler::serve_page},
    {"GET", "/api/status", false, &Handler::handle_status},
    {"GET", "/health", false, &Handler::handle_status},
    {"GET", "/api/source", false, &Handler::handle_source_status},
    {"GET", "/api/uploads", false, &Handler::handle_upload_library},
    {"GET", "/api/templates", false, &Handler::handle_templates},
    {"GET", "/api/history", false, &Handler::handle_history},
    {"GET", "/api/users", false, &Handler::handle_list_users},
    {"GET", "/api/backup/schedule", false, &Handler::handle_backup_schedule},
    {"POST", "/setup/init", false, &Handler::handle_setup_init, true},
    {"POST", "/setup/restore", false, &Handler::handle_setup_restore},
    {"POST", "/api/backup", false, &Handler::handle_backup_download},
    {"POST", "/api/backup/schedule", false, &Handler::handle_set_backup_schedule},
    {"POST", "/api/backup/run", false, &Handler::handle_backup_run},
    {"POST", "/login", false, &Handler::handle_login, true},
    {"POST", "/logout", false, &Handler::handle_logout, true},
    {"POST", "/config/data-dir", false, &Handler::handle_update_data_dir},
    {"POST", "/source/upload", false, &Handler::handle_source_upload},
    {"POST", "/generate/start", false, &Handler::handle_generate_start},
    {"POST", "/generate", false, &Handler::handle_generate},
    {"POST", "/api/users", false, &Handler::handle_create_user},
    {"POST", "/account/password", false, &Handler::handle_change_password},
    {"POST", "/api/users/", true, &Handler::handle_user_action},
    {"POST", "/api/library/", true, &Handler::handle_library_hide},
    {"GET", "/generate/status/", true, &Handler::handle_generate_status},
    {"GET", "/outputs/", true, &Handler::serve_output},
};

// A linear scan in table order; the method is compared exactly, so a lower-case "get" finds
// nothing and the request is answered 404.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : ROUTES) {
    if (route.method != method) continue;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) return &route;
  }
  return nullptr;
}

}  // namespace

Response Response::json(const Json& payload, HeaderList headers, int status) {
  return Response{status, json_spaced(payload), JSON_CONTENT_TYPE, std::move(headers), {}};
}

Response Response::bytes(std::string body, std::string content_type, HeaderList headers) {
  return Response{200, std::move(body), std::move(content_type), std::move(headers), {}};
}

// The most specific type is tested first: NotFoundError gives 404, DamagedDataError gives 500, and
// every other exception gives 400, with the user-facing text in each case.
HttpError HttpError::from(const std::exception& error) {
  const int status = dynamic_cast<const NotFoundError*>(&error)      ? 404
                     : dynamic_cast<const DamagedDataError*>(&error) ? 500
                                                                     : 400;
  return HttpError(status, user_error_text(error));
}

HttpError& HttpError::with_id(std::string key, std::string id) {
  // The key is set only if none is set yet, since emplace on an engaged optional replaces it.
  id_.emplace(std::move(key), std::move(id));
  return *this;
}

HttpError& HttpError::logged(const HostConfig& config, OperationRecord record) {
  log_ = PendingLog{config, std::move(record)};
  return *this;
}

Json HttpError::payload() const {
  Json payload = Json::object();
  payload["ok"] = false;
  // The identifying key goes in only when with_id was called, giving {"ok": false, key: id,
  // "error": ...}.
  if (id_) payload[id_->first] = id_->second;
  payload["error"] = what();
  return payload;
}

Handler::Handler(Transport& transport, RequestHead head)
    : transport_(transport), head_(std::move(head)) {}

std::string Handler::path() const {
  std::string_view target = head_.target;
  // The cut is made at the first '?' or '#', so "/outputs/a.txt?x=1" gives "/outputs/a.txt"; no
  // '?' or '#' keeps the whole target.
  return std::string(target.substr(0, target.find_first_of("?#")));
}

std::optional<std::string> Handler::find_header(std::string_view name) const {
  for (const auto& [key, value] : head_.headers) {
    if (utf8::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::string Handler::header(std::string_view name) const {
  return find_header(name).value_or(std::string());
}

std::optional<std::uint64_t> Handler::declared_content_length() const {
  return parse_content_length(header("Content-Length"));
}

std::size_t Handler::read_body_some(char* out, std::size_t max) {
  // Without a Content-Length nothing is read at all. A malformed header makes
  // declared_content_length throw ValueError.
  std::uint64_t declared = declared_content_length().value_or(0);
  if (body_read_ >= declared || max == 0) return 0;
  // The read is clamped to what remains of the declared length. Example: declared 10, already read
  // 6, max 8 gives want 4, so the socket is never read past this request's body.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, declared - body_read_));
  std::size_t n = transport_.read_some(out, want);
  // The running total is what makes later calls stop at the declared length.
  body_read_ += n;
  return n;
}

std::size_t Handler::read_body_into(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = read_body_some(out + got, n - got);
    // A zero from read_body_some means the declared length is reached or the client closed, so the
    // loop stops instead of spinning.
    if (k == 0) break;
    got += k;
  }
  return got;
}

std::string Handler::read_body_exact(std::size_t n) {
  std::string body;
  body.resize(n);
  // The string shrinks to the bytes actually received, so a client that closes early yields a
  // shorter string rather than trailing zero bytes.
  body.resize(read_body_into(body.data(), n));
  return body;
}

void Handler::log_message(std::string_view message) const {
  write_access_log(head_.client_address, message);
}

RequestContext Handler::request_context() const {
  return RequestContext::of(head_.client_address, head_.method, path(), header("User-Agent"));
}

void Handler::log_operation(const HostConfig& config, std::string_view actor, std::string_view action,
                            const Json& target, const Json& result, const Json& details) const {
  log_operation(config, OperationRecord{std::string(actor), std::string(action), target, result, details});
}

void Handler::log_operation(const HostConfig& config, OperationRecord record) const {
  record.request = request_context();
  append_operation_log(config, record);
}

LogTally::Key Handler::tally_key(std::string_view action, bool success, std::string_view error) const {
  const RequestContext context = request_context();
  return LogTally::Key{context.ip, context.method, context.path, std::string(action), success,
                       std::string(error)};
}

void Handler::log_bounded(const HostConfig& config, OperationRecord record) const {
  // A result that is not an object counts as a failure with an empty error text, so it still gets
  // a tally key.
  const std::string error = record.result.is_object() ? record.result.value("error", std::string()) : std::string();
  const bool success = record.result.is_object() && record.result.value("success", false);
  // Only an admitted record is written; the tally decides per key whether this client's share is
  // used up.
  if (log_tally().admit(tally_key(record.action, success, error))) log_operation(config, std::move(record));
}

std::optional<HostConfig> Handler::current_config() const { return load_config(); }

std::optional<SessionUser> Handler::current_user(const HostConfig& config) const {
  const std::string token = cookie_value(header("Cookie"), SESSION_COOKIE);
  const std::int64_t now = unix_now();
  std::optional<SessionUser> user = parse_session(config, token, now);
  // A well-formed, unexpired token still fails once its id is on the revoked list, for example
  // after a logout.
  if (user && revoked_sessions().contains(session_token_id(token), now)) return std::nullopt;
  return user;
}

SessionUser Handler::require_user(const HostConfig& config) const {
  auto user = current_user(config);
  if (!user) throw HttpError(401, MSG_LOGIN_REQUIRED);
  return std::move(*user);
}

void Handler::send_bytes(int status, std::string_view body, std::string_view content_type,
                         const HeaderList& headers) {
  // A second answer for the same request is a programming error, raised as std::logic_error rather
  // than written to the socket.
  if (answered()) throw std::logic_error("a response was already sent for this request");
  HeaderList all;
  all.reserve(3 + headers.size());
  all.emplace_back("Content-Type", std::string(content_type));
  all.emplace_back("Content-Length", std::to_string(body.size()));
  all.emplace_back("Cache-Control", "no-store");
  all.insert(all.end(), headers.begin(), headers.end());
  // The status is recorded before the write, so answered() is true even if writing fails.
  answered_status_ = status;
  log_message("\"" + head_.request_line + "\" " + std::to_string(status) + " -");
  transport_.write_response(status, all, body);
}

void Handler::send_stream(int status, std::string_view content_type, const HeaderList& headers,
                          const std::function<void(const BodyWriter&)>& body) {
  if (answered()) throw std::logic_error("a response was already sent for this request");
  HeaderList all;
  all.reserve(2 + headers.size());
  all.emplace_back("Content-Type", std::string(content_type));
  all.emplace_back("Cache-Control", "no-store");
  all.insert(all.end(), headers.begin(), headers.end());
  // Unlike send_bytes, no Content-Length is sent; the body's end is the close of the connection.
  answered_status_ = status;
  log_message("\"" + head_.request_line + "\" " + std::to_string(status) + " -");
  transport_.write_response_head(status, all);
  // Each piece the producer emits goes straight to the socket; an exception from the producer
  // propagates out of send_stream after the head is already sent.
  body([this](std::string_view bytes) { transport_.write_body_piece(bytes); });
}

void Handler::report_failure(std::string_view what) const {
  write_error_line("error while handling \"" + head_.request_line + "\" from " + head_.client_address + ": " +
                   std::string(what));
}

void Handler::do_GET() { dispatch(); }

void Handler::do_POST() { dispatch(); }

void Handler::dispatch() {
  Response response;
  try {
    // A page served under another name that resolves to this host (DNS rebinding) gets nothing.
    if (auto host = find_header("Host"); host && !host_header_allowed(*host)) throw HttpError(400, MSG_HOST_REFUSED);
    // Routing uses the path without its query, so a query string never changes which endpoint
    // runs.
    const Route* route = find_route(head_.method, path());
    if (!route) throw HttpError(404, "not found");
    // Routes marked open get the smaller JSON body limit and a body deadline counted from when the
    // connection was accepted.
    if (route->open) {
      max_json_body_ = MAX_OPEN_BODY_BYTES;
      transport_.limit_body_time(head_.received_at + REQUEST_HEAD_TIMEOUT);
    }
    // A page of another site (or a sandboxed one) may not change anything here.
    if (head_.method == "POST") {
      // An absent Origin is allowed, since non-browser clients send none. GET is not checked
      // because the route table gives GET only read endpoints.
      if (auto origin = find_header("Origin"); origin && !is_own_origin(*origin, header("Host")))
        throw HttpError(403, MSG_CROSS_SITE);
    }
    // This is the only call site of the endpoints; everything they throw is caught just below.
    response = (this->*route->endpoint)();
  } catch (const HttpError& refusal) {
    // The failure's operation-log record is written before the error answer is built.
    if (const auto& pending = refusal.pending_log()) log_operation(pending->config, pending->record);
    response = Response::json(refusal.payload(), {}, refusal.status());
  } catch (const DamagedDataError& e) {
    // The technical detail goes to the error output while what() is what the user sees.
    report_failure(e.detail());
    response = Response::json(Json{{"ok", false}, {"error", e.what()}}, {}, 500);
  } catch (const std::exception& e) {
    // Every request that was read is answered; the technical text goes to the error output.
    report_failure(e.what());
    response = Response::json(Json{{"ok", false}, {"error", MSG_INTERNAL_ERROR}}, {}, 500);
  }
  // Sending sits outside the try, so a failure while writing the answer leaves dispatch instead of
  // being answered a second time.
  if (response.stream)
    send_stream(response.status, response.content_type, response.headers, response.stream);
  else
    send_bytes(response.status, response.body, response.content_type, response.headers);
}

Response Handler::serve_page() {
  // The page is served with framing denied and its own content security policy, on top of the
  // no-store header that send_bytes adds.
  return Response::bytes(std::string(web_page_html()), "text/html; charset=utf-8",
                         {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", web_page_policy()}});
}

Response Handler::handle_status() {
  const StartupSettings& settings = startup_settings();
  const std::optional<HostConfig> config = current_config();
  const bool configured = config.has_value();
  std::optional<SessionUser> user;
  // A session is looked up only when a configuration exists, since session tokens are checked
  // against it.
  if (configured) user = current_user(*config);
  Json data_dir_error = nullptr;
  if (configured && user) {
    try {
      // Only a logged-in user triggers the directory check. A failure is returned as
      // "dataDirError" instead of failing the whole status answer.
      ensure_data_dirs(config->data_dir());
    } catch (const std::exception& e) {
      data_dir_error = user_error_text(e);
    }
  }
  std::int64_t mb = settings.max_upload_bytes / (1024 * 1024);
  // Integer division truncates toward zero, so a negative value that is not a whole number of MiB
  // is stepped down once. Example: -1 byte gives 0, then -1.
  if (settings.max_upload_bytes < 0 && settings.max_upload_bytes % (1024 * 1024) != 0) --mb;
  // One discovery serves both "localIp" and "localIps", so the two always agree.
  const std::vector<std::string> ips = local_ips();
  Json local_list = Json::array();
  for (const auto& ip : ips) local_list.push_back(ip);
  Json status = {
      {"ok", true},
      {"configured", configured},
      {"setupAllowed", !configured && is_local_address(client_address()) &&
                           (!find_header("Host") || is_local_host_header(header("Host")))},
      {"authenticated", user.has_value()},
      {"user", user ? user->to_json() : Json(nullptr)},
      {"port", settings.port},
      {"host", settings.host},
      {"localIp", ips.front()},
      {"localIps", local_list},
      {"dataDir", configured && config->data_dir_text ? Json(*config->data_dir_text) : Json(nullptr)},
      {"dataDirError", data_dir_error},
      {"defaultDataDir", default_data_dir()},
      {"configFile", path_to_utf8(settings.config_file)},
      {"maxUploadMb", mb},
      {"templates", gen::available_export_templates()},
  };
  return Response::json(status);
}

Response Handler::handle_templates() {
  return Response::json(Json{{"ok", true}, {"templates", gen::available_export_templates()}});
}

Response Handler::handle_setup_init() {
  std::unique_lock<std::mutex> lock(setup_lock());
  // This check runs under setup_lock, so of two concurrent setups the second one sees the saved
  // configuration and gets 409.
  if (current_config()) throw HttpError(409, "主机已初始化");
  if (!is_local_address(client_address())) {
    throw HttpError(403, "首次初始化只能在主机电脑本机操作");
  }
  // Not even a page of the host PC's own browser under a name that others can point elsewhere.
  if (auto host = find_header("Host"); host && !is_local_host_header(*host)) throw HttpError(400, MSG_HOST_REFUSED);
  HostConfig config;
  std::string username;
  std::string data_dir;
  try {
    SetupForm form = read_setup_form(read_json_body(*this), default_data_dir());
    username = form.username;
    data_dir = form.data_dir;
    const std::string now = utc_now();
    UserEntry admin;
    admin.username = username;
    admin.role = Role::Admin;
    admin.password_hash = hash_password(form.password);
    admin.created_at = now;
    config.version = 1;
    config.created_at = now;
    config.data_dir_text = data_dir;
    // Each configuration gets its own 32 random bytes for the application secret and the file
    // master key, stored as base64.
    config.app_secret = b64_encode(random_bytes(32));
    config.file_master_key = b64_encode(random_bytes(32));
    config.users = std::vector<UserEntry>{admin};
    // The directories are created before the configuration is saved, so an unusable directory
    // throws and leaves the host unconfigured.
    ensure_data_dirs(config.data_dir());
    save_config(config);
  } catch (const std::exception& e) {
    // Every failure inside the block, whether a bad form, hashing or saving, becomes a 400 with
    // its user-facing text.
    throw HttpError(400, user_error_text(e));
  }
  // The lock is released once the configuration is on disk; the log write and the answer do not
  // need it.
  lock.unlock();
  const std::string config_file = path_to_utf8(startup_settings().config_file);
  log_operation(config, username, "host.setup", Json{{"dataDir", data_dir}},
                Json{{"success", true}},
                Json{{"configFile", config_file}, {"port", startup_settings().port}});
  return Response::json(Json{{"ok", true},
                             {"adminUser", username},
                             {"dataDir", data_dir},
                             {"configFile", config_file}});
}

Response Handler::handle_login() {
  const std::optional<HostConfig> loaded = current_config();
  if (!loaded) throw HttpError(400, MSG_NOT_CONFIGURED);
  const HostConfig& config = *loaded;
  LoginThrottle& throttle = login_throttle();
  // A blocked address is refused before its body is read, and is only counted in the tally, not
  // written to the operation log.
  if (throttle.blocked(client_address())) {
    log_tally().count(tally_key(ACTION_THROTTLED, false, "too many failed logins"));
    throw HttpError(429, MSG_TOO_MANY_LOGINS);
  }
  std::string username;
  bool name_read = false;
  try {
    Json body = read_json_body(*this);
    username = utf8::trim(body_text_field(body, "username"));
    name_read = true;
    std::string password = body_text_field(body, "password");
    const UserEntry* entry = find_login_user(config, username);
    // An unknown username still goes through a password check, and its result is handled exactly
    // like a known user's wrong password.
    const bool valid = entry ? verify_password(password, *entry) : verify_password_of_nobody(password);
    if (!valid) {
      // Each wrong password counts toward the address's throttle, and the record goes through
      // log_bounded because any client can cause it.
      throttle.record_failure(client_address());
      log_bounded(config, {username, "auth.login", Json{{"username", utf8::log_text(username)}},
                           failure_result("invalid credentials")});
      throw HttpError(401, "账号或密码不正确");
    }
    const SessionUser user{entry->username, entry->effective_role()};
    // The session is issued from the configuration with the current time in milliseconds; the
    // cookie built from it is the only place the token is returned.
    std::string token = issue_session(config, user, unix_now_ms());
    log_operation(config, user.username, "auth.login", Json{{"username", user.username}}, Json{{"success", true}});
    return Response::json(Json{{"ok", true}, {"user", user.to_json()}}, {{"Set-Cookie", login_cookie(token)}});
  } catch (const HttpError&) {
    // The 401 thrown above passes through unchanged, so it is neither turned into a 400 nor
    // counted as a second failure.
    throw;
  } catch (const std::exception& e) {
    // A body that cannot be read counts as a failed attempt as well.
    throttle.record_failure(client_address());
    // The username goes into the record only if it was parsed before the failure, which keeps the
    // record from naming a half-read field.
    log_bounded(config, {name_read ? username : std::string(), "auth.login", Json::object(), failure_result(e.what())});
    throw HttpError(400, user_error_text(e));
  }
}

Response Handler::handle_logout() {
  if (const std::optional<HostConfig> config = current_config()) {
    auto user = current_user(*config);
    if (user) {
      // The token ends here, also where a copy of the cookie was kept.
      const std::string token = cookie_value(header("Cookie"), SESSION_COOKIE);
      const std::int64_t now = unix_now();
      // The token's id stays revoked until the token's own expiry; if the expiry cannot be read,
      // "now" is used.
      revoked_sessions().revoke(session_token_id(token), session_expiry(token).value_or(now), now);
      log_operation(*config, user->username, "auth.logout", Json::object(), Json{{"success", true}});
    } else {
      // A logout without a valid session can come from anyone, so its record is rate-limited like
      // the other open routes.
      log_bounded(*config, {"anonymous", "auth.logout", Json::object(), Json{{"success", true}}});
    }
  }
  // Every logout answers ok and clears the cookie, even on an unconfigured host or without a
  // session.
  return Response::json(Json{{"ok", true}}, {{"Set-Cookie", logout_cookie()}});
}

Response Handler::handle_update_data_dir() {
  const Authenticated auth = require_admin();
  HostConfig updated;
  Json old_dir;
  std::string new_dir;
  try {
    new_dir = read_data_dir_form(read_json_body(*this));
    // Changed on the file as it is now, so that an account saved meanwhile is kept.
    updated = update_config([&](HostConfig& config) {
      old_dir = config.data_dir_text ? Json(*config.data_dir_text) : Json(nullptr);
      config.data_dir_text = new_dir;
      config.data_dir_updated_at = utc_now();
      config.data_dir_updated_by = auth.user.username;
      // Runs inside the edit, so an unusable new directory throws from the lambda and surfaces as
      // 400.
      ensure_data_dirs(config.data_dir());
    });
  } catch (const std::exception& e) {
    throw HttpError(400, user_error_text(e));
  }
  // The log goes to the updated configuration, that is, under the new data directory.
  log_operation(updated, auth.user.username, "config.dataDir.update",
                Json{{"configFile", path_to_utf8(startup_settings().config_file)}},
                Json{{"success", true}}, Json{{"oldDataDir", old_dir}, {"newDataDir", new_dir}});
  return Response::json(Json{{"ok", true}, {"dataDir", new_dir}, {"oldDataDir", old_dir}});
}

Authenticated Handler::authenticate() const {
  std::optional<HostConfig> config = current_config();
  if (!config) throw HttpError(400, MSG_NOT_CONFIGURED);
  // An unconfigured host gives 400 before the session is checked, which gives 401.
  SessionUser user = require_user(*config);
  return Authenticated{std::move(*config), std::move(user)};
}

void Handler::require_data_dir(const HostConfig& config) const {
  try {
    ensure_data_dirs(config.data_dir());
  } catch (const std::exception& e) {
    // The reason is appended to the fixed prefix, so the user sees which directory problem blocked
    // the request.
    throw HttpError(400, std::string(MSG_DATA_DIR_UNUSABLE) + user_error_text(e));
  }
}

std::mutex& setup_lock() {
  // The function-local static is initialised once even under concurrent first calls, so setup and
  // restore share one mutex.
  static std::mutex lock;
  return lock;
}

Json read_json_body(Handler& handler) {
  std::uint64_t length = handler.declared_content_length().value_or(0);
  // The length is checked against this request's limit before any byte is read, so an oversized
  // body is refused without being consumed.
  if (length > handler.max_json_body()) throw ValueError("request too large");
  // Both an absent and a zero Content-Length give an empty object, and no read is made.
  if (length == 0) return Json::object();
  try {
    // Exactly the declared number of bytes is read. A client that closes early yields a shorter
    // text for the decoder.
    return decode_json_body(handler.read_body_exact(static_cast<std::size_t>(length)));
  } catch (const UserFacingError& e) {
    handler.report_failure(e.detail());  // the user reads the Chinese sentence only
    throw;
  }
}

}  // namespace tarnwick
