#pragma once
// The HTTP server: Boost.Beast over Asio, one thread per connection, one request per
// connection, HTTP/1.0 answers, only GET and POST (others get 501 here), the request body
// left on the socket for the handler to read on demand.
#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick {

// Idle time allowed for any single read or write on a connection.
inline constexpr std::chrono::seconds CONNECTION_IDLE_TIMEOUT{60};
// Limit of the request head (request line and headers), enforced by the parser.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current time.
std::string http_date_now();

// The value of the "Server" header.
std::string server_header_value();

class HttpServer {
 public:
  // Binds the listening socket; throws boost::system::system_error when that fails.
  HttpServer(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections forever, each served on a detached thread of its own.
  [[noreturn]] void serve_forever();

 private:
  struct State;
  State* state_;
};

}  // namespace tarnwick
