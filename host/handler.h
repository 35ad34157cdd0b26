#pragma once
// The request handler: one Handler per connection, one request per connection.
//
// Notes for the endpoint methods in handler_library.cpp:
//  - The server has read only the request head. The body stays on the socket; read it with
//    read_body_exact(n) (exactly n bytes, fewer only if the client closes early) or piecewise
//    with read_body_some(). Both read at most the declared Content-Length in total
//    (declared_content_length()); every socket read has the idle timeout of the server.
//  - Answer exactly once, through send_bytes / send_json (or send_error / send_caught_error).
//    An exception that escapes a do_* method drops the request: the connection closes with no
//    answer and a report goes to the error output.
//  - path() is the target without its query, still percent-encoded; prefix routes decode it.
//  - authenticate() is the whole authenticated-endpoint preamble: it answers 400 "请先初始化主机"
//    or 401 "请先登录" itself and returns nullopt; the caller then just returns.
//    data_dir_ready(config) is the data-directory check (answers 400 and returns false).
//  - send_caught_error(e): NotFoundError -> 404, anything else -> 400, {"ok": false,
//    "error": e.what()} plus the optional extra keys. Statuses that differ (403 "invalid path")
//    are sent explicitly with send_error.
//  - A JSON body may nest values hundreds of thousands of levels deep (up to 1 MiB): take
//    only strings and numbers from it; never serialise (log, echo) a list or object that
//    came from a body, since writing it out recurses once per level.
//  - The configuration is the JSON record of host-config.json (null when absent); read it once
//    per request with current_config().
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "host/json_body.h"

namespace tarnwick {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request head as the server parsed it.
struct RequestHead {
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
};

// The authenticated user of a request: {"username", "role"}.
struct SessionUser {
  std::string username;
  std::string role;
  Json to_json() const { return Json{{"username", username}, {"role", role}}; }
};

// Result of the authenticated-endpoint preamble.
struct Authenticated {
  Json config;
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
  const RequestHead& head() const { return head_; }
  std::string path() const;  // target without the query, still percent-encoded
  // Case-insensitive header lookup; the first header of that name.
  std::optional<std::string> find_header(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
  // The Content-Length header as a number: nullopt when absent or empty. Throws ValueError
  // when it is not a whole non-negative decimal number.
  std::optional<std::uint64_t> declared_content_length() const;

  // Body reading on demand (see the notes above).
  std::string read_body_exact(std::size_t n);
  std::size_t read_body_some(char* out, std::size_t max);

  bool answered() const { return answered_status_ != 0; }
  int answered_status() const { return answered_status_; }

  // --- The methods of the handler, in the order of its route documentation ---

  // Access-log line on standard output: "<ip> - - [DD/Mon/YYYY HH:MM:SS] <message>".
  void log_message(std::string_view message) const;

  // Operation log.
  Json request_context() const;
  void log_operation(const Json& config, std::string_view actor, std::string_view action,
                     const Json& target = Json::object(), const Json& result = Json::object(),
                     const Json& details = Json::object()) const;

  Json current_config() const;

  // The session user of this request, or nullopt. Without an argument it reads the
  // configuration itself.
  std::optional<SessionUser> current_user(const Json& config) const;
  std::optional<SessionUser> current_user() const;
  // The session user, or answers 401 {"ok": false, "error": "请先登录"} and returns nullopt.
  std::optional<SessionUser> require_user(const Json& config);

  void send_bytes(int status, std::string_view body, std::string_view content_type,
                  const HeaderList& headers = {});
  void send_json(int status, const Json& payload, const HeaderList& headers = {});
  void do_GET();
  void do_POST();

  void handle_status();
  void handle_templates();
  void handle_source_status();
  void handle_upload_library();
  void handle_history();
  void handle_generate_status();
  void handle_generate_start();
  void handle_setup_init();
  void handle_login();
  void handle_logout();
  void handle_update_data_dir();
  void handle_source_upload();
  void serve_output();
  void handle_generate();

  // --- Shared answers and checks ---

  // {"ok": false, "error": message} plus `extra` keys appended in their order.
  void send_error(int status, std::string_view message, const Json& extra = Json::object());
  // NotFoundError -> 404, every other error -> 400.
  void send_caught_error(const std::exception& error, const Json& extra = Json::object());
  // The authenticated-endpoint preamble: 400 when unconfigured, 401 without a session.
  std::optional<Authenticated> authenticate();
  // The data-directory check: ensure_data_dirs, else 400 "数据目录不可用，请先更换数据目录：...".
  bool data_dir_ready(const Json& config);

 private:
  void serve_page();

  Transport& transport_;
  RequestHead head_;
  std::uint64_t body_read_ = 0;
  int answered_status_ = 0;
};

// The JSON body of a POST: Content-Length absent or empty -> {}; over 1 MiB -> ValueError
// "request too large" (nothing read); otherwise exactly that many bytes, which must be UTF-8
// and JSON (an empty text counts as {}). Errors are ValueError with the reason.
Json read_json_body(Handler& handler);

}  // namespace tarnwick
