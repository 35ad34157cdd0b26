#pragma once
// The request handler: one Handler per connection, one request per connection.
//
// Notes for the endpoint methods:
//  - The route table (handler.cpp) names each endpoint with its method and path or prefix.
//    An endpoint returns its whole Response, or throws HttpError; the dispatcher turns an
//    HttpError into the answer {"ok": false, ...} and, when it carries one, the operation-log
//    record. Damaged stored data (DamagedDataError) is answered 500 with its message, any
//    other exception 500 MSG_INTERNAL_ERROR; both report the technical text on the error
//    output.
//  - The server has read only the request head. The body stays on the socket; read it with
//    read_body_exact(n) (exactly n bytes, fewer only if the client closes early), into a
//    buffer of the caller with read_body_into(), or piecewise with read_body_some(). All
//    read at most the declared Content-Length in total (declared_content_length()); every
//    socket read is bounded in time by the server.
//  - path() is the target without its query, still percent-encoded; prefix routes decode it.
//  - authenticate() is the authenticated-endpoint preamble: it throws HttpError 400
//    "请先初始化主机" or 401 "请先登录". require_data_dir(config) throws 400 when the data
//    directory cannot be used.
//  - A caught error reaches the user as user_error_text(e): never a temporary path or the text
//    of a library's exception (those go to the operation log and error.log).
//  - Text is taken from a body with body_text_field, which refuses lists and objects; a body
//    nested deeper than MAX_JSON_BODY_DEPTH is refused when it is read.
//  - The configuration is the record of host-config.json (nullopt when the host is not
//    configured); read it once per request with current_config().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "host/json_body.h"
#include "host/log_tally.h"
#include "store/host_config.h"
#include "store/oplog.h"

namespace tarnwick {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request head as the server parsed it.
struct RequestHead {
  std::chrono::steady_clock::time_point received_at{};  // when the connection was accepted
  std::string client_address;  // the peer's IP address, from the socket
  std::string method;          // as received ("GET", "POST", ...)
  std::string target;          // raw request target: path and query
  std::string version;         // "HTTP/1.1", "HTTP/1.0"
  std::string request_line;    // the request line as received, for the access log
  HeaderList headers;          // in the order received
};

// The connection below a handler: body bytes in, one whole response out. The server
// implements it over the socket; it adds "Server" and "Date" to every response.
class Transport {
 public:
  virtual ~Transport() = default;
  // Up to `max` body bytes; 0 when the client has closed. Throws on timeout or I/O error.
  virtual std::size_t read_some(char* out, std::size_t max) = 0;
  // Writes status line, "Server", "Date", then `headers` in order, then the body.
  virtual void write_response(int status, const HeaderList& headers, std::string_view body) = 0;
  // The body must have arrived by `deadline` (reads after it fail as too slow); only ever
  // brings the transport's own deadline forward.
  virtual void limit_body_time(std::chrono::steady_clock::time_point /*deadline*/) {}
  // An answer whose length is not known in advance: the head as write_response writes it, then
  // the body piece by piece; the body ends when the connection closes (HTTP/1.0).
  virtual void write_response_head(int status, const HeaderList& headers) = 0;
  virtual void write_body_piece(std::string_view bytes) = 0;
};

// Receives the bytes of a streamed answer in order.
using BodyWriter = std::function<void(std::string_view bytes)>;

// The answer to an error that no endpoint expected.
inline constexpr const char* MSG_INTERNAL_ERROR = "主机内部错误，请稍后重试；如仍失败请联系管理员";

// The start of the answer when the data directory cannot be used; the reason follows.
inline constexpr const char* MSG_DATA_DIR_UNUSABLE = "数据目录不可用，请先更换数据目录：";

// A whole answer: status, body, content type and the extra headers in order.
struct Response {
  int status = 200;
  std::string body;
  std::string content_type;
  HeaderList headers;
  // When set, the body is produced by this function, piece by piece, while it is sent (no
  // Content-Length; the connection's close ends it) and `body` is not used. Should it fail,
  // the head is already out: the connection is reset so that the client sees no whole answer.
  std::function<void(const BodyWriter&)> stream;

  static Response json(const Json& payload, HeaderList headers = {}, int status = 200);
  static Response bytes(std::string body, std::string content_type, HeaderList headers = {});
};

// A record of the operation log, written (with the request's context) when the answer it
// belongs to is sent.
struct PendingLog {
  HostConfig config;
  OperationRecord record;
};

// The failure of an endpoint: status and message, optionally one identifying key
// ({"ok": false, key: id, "error": message}) and the operation-log record of the failure.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  // NotFoundError -> 404, any other error -> 400, with the error's text.
  static HttpError from(const std::exception& error);

  HttpError& with_id(std::string key, std::string id);
  HttpError& logged(const HostConfig& config, OperationRecord record);

  int status() const { return status_; }
  Json payload() const;
  const std::optional<PendingLog>& pending_log() const { return log_; }

 private:
  int status_;
  std::optional<std::pair<std::string, std::string>> id_;
  std::optional<PendingLog> log_;
};

// The authenticated user of a request: {"username", "role"}.
struct SessionUser {
  std::string username;
  Role role = Role::Operator;
  Json to_json() const { return Json{{"username", username}, {"role", std::string(role_text(role))}}; }
};

// Throws HttpError 403 {"ok": false, "error": "需要管理员权限"} unless the role is admin.
void require_admin_role(const SessionUser& user);

// Result of the authenticated-endpoint preamble.
struct Authenticated {
  HostConfig config;
  SessionUser user;
};

class Handler {
 public:
  static constexpr const char* server_version = "Tarnwick/2.0";

  Handler(Transport& transport, RequestHead head);

  // Request accessors.
  const std::string& client_address() const { return head_.client_address; }
  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  std::string path() const;  // target without the query, still percent-encoded
  // Case-insensitive header lookup; the first header of that name.
  std::optional<std::string> find_header(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
  // The Content-Length header as a number: nullopt when absent or empty. Throws ValueError
  // when it is not a whole non-negative decimal number.
  std::optional<std::uint64_t> declared_content_length() const;

  // Body reading on demand (see the notes above).
  std::string read_body_exact(std::size_t n);
  // Up to `n` bytes into `out` (fewer only if the client closes early); returns the count.
  std::size_t read_body_into(char* out, std::size_t n);
  std::size_t read_body_some(char* out, std::size_t max);

  // The largest JSON body read_json_body accepts for this request.
  std::uint64_t max_json_body() const { return max_json_body_; }

  bool answered() const { return answered_status_ != 0; }
  int answered_status() const { return answered_status_; }

  // --- The methods of the handler, in the order of its route documentation ---

  // Access-log line on standard output: "<ip> - - [DD/Mon/YYYY HH:MM:SS] <message>".
  void log_message(std::string_view message) const;

  // Operation log.
  RequestContext request_context() const;
  void log_operation(const HostConfig& config, std::string_view actor, std::string_view action,
                     const Json& target = Json::object(), const Json& result = Json::object(),
                     const Json& details = Json::object()) const;
  // The record with this request's context.
  void log_operation(const HostConfig& config, OperationRecord record) const;
  // A record that a client can cause without logging in: written while the client's address has
  // its share of the minute left, else counted (see host/log_tally.h).
  void log_bounded(const HostConfig& config, OperationRecord record) const;
  // The key under which this request's record is counted.
  LogTally::Key tally_key(std::string_view action, bool success, std::string_view error) const;

  // The configuration file read afresh; nullopt when the host is not configured.
  std::optional<HostConfig> current_config() const;

  // The session user of this request, or nullopt.
  std::optional<SessionUser> current_user(const HostConfig& config) const;
  // The session user; throws HttpError 401 {"ok": false, "error": "请先登录"} without one.
  SessionUser require_user(const HostConfig& config) const;

  // Writes one whole response (with Content-Type, Content-Length, Cache-Control: no-store and
  // the extra headers) and its access-log line. Once per request.
  void send_bytes(int status, std::string_view body, std::string_view content_type,
                  const HeaderList& headers = {});
  // Writes a streamed response (see Response::stream) with Content-Type, Cache-Control:
  // no-store and the extra headers, and its access-log line. Once per request.
  void send_stream(int status, std::string_view content_type, const HeaderList& headers,
                   const std::function<void(const BodyWriter&)>& body);
  // Route the request through the table of its method and answer it.
  void do_GET();
  void do_POST();

  Response serve_page();
  Response handle_status();
  Response handle_templates();
  Response handle_source_status();
  Response handle_upload_library();
  Response handle_library_hide();  // POST /api/library/{fileId}/hide, administrators only
  Response handle_history();
  Response handle_generate_status();
  Response handle_generate_start();
  Response handle_setup_init();
  Response handle_login();
  Response handle_logout();
  Response handle_update_data_dir();
  Response handle_source_upload();
  Response serve_output();
  Response handle_generate();
  // Accounts (handler_users.cpp).
  Response handle_list_users();
  Response handle_create_user();
  Response handle_user_action();  // POST /api/users/{name}/password|disable|enable
  Response handle_change_password();
  // Backups (handler_backup.cpp).
  Response handle_backup_download();
  Response handle_backup_schedule();
  Response handle_set_backup_schedule();
  Response handle_backup_run();
  Response handle_setup_restore();

  // --- Shared checks ---

  // The authenticated-endpoint preamble: HttpError 400 when unconfigured, 401 without a session.
  Authenticated authenticate() const;
  // The preamble, then HttpError 403 "需要管理员权限" unless the user's role is "admin".
  Authenticated require_admin() const;
  // ensure_data_dirs, else HttpError 400 "数据目录不可用，请先更换数据目录：...".
  void require_data_dir(const HostConfig& config) const;

  // The technical text of a failure on the error output, with the request it belongs to.
  void report_failure(std::string_view what) const;

 private:
  // Runs the endpoint of the route (or answers 404) and sends its answer. HttpError is answered
  // and logged here, damaged stored data with its message and every other error with 500
  // MSG_INTERNAL_ERROR; only a failure to write the answer escapes.
  void dispatch();

  Transport& transport_;
  RequestHead head_;
  std::uint64_t body_read_ = 0;
  std::uint64_t max_json_body_ = MAX_JSON_BODY_BYTES;
  int answered_status_ = 0;
};

// Serialises the first-time setup and the restore from a backup, so that of two at the same
// moment exactly one configures the host.
std::mutex& setup_lock();

// The JSON body of a POST: Content-Length absent or empty -> {}; over handler.max_json_body()
// (1 MiB, 64 KiB on the routes open without a login) -> ValueError "request too large"
// (nothing read); otherwise exactly that many bytes, which must be UTF-8
// and JSON (an empty text counts as {}). Errors are ValueError with the reason.
Json read_json_body(Handler& handler);

}  // namespace tarnwick
