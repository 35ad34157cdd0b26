#pragma once
// The HTTP server: Boost.Beast over Asio, one thread per connection, one request per
// connection, HTTP/1.0 answers, only GET and POST (others get 501 here), the request body
// left on the socket for the handler to read on demand.
//
// All sockets share one I/O context, run by the thread of serve_forever: a connection costs
// one descriptor. The request head is read there; a connection gets its handling thread once
// its head is complete. Limits keep one client from crowding out the others.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

// The request head (request line and headers) must be complete within this time.
inline constexpr std::chrono::seconds REQUEST_HEAD_TIMEOUT{30};
// A request body must advance by at least BODY_PROGRESS_BYTES in every such window.
inline constexpr std::chrono::seconds BODY_PROGRESS_WINDOW{30};
inline constexpr std::size_t BODY_PROGRESS_BYTES = 1024;
// And the whole body must arrive within BODY_BASE_TIME plus its declared length at
// BODY_MIN_RATE bytes per second, however it trickles.
inline constexpr std::chrono::seconds BODY_BASE_TIME{60};
inline constexpr std::uint64_t BODY_MIN_RATE = 128 * 1024;

// The time a body of `declared` bytes is given from the end of the request head.
constexpr std::chrono::milliseconds body_time_allowed(std::uint64_t declared) {
  // Lengths beyond any upload limit are capped so that the product cannot overflow.
  const std::uint64_t bytes = declared < (std::uint64_t{1} << 40) ? declared : (std::uint64_t{1} << 40);
  return BODY_BASE_TIME + std::chrono::milliseconds(bytes * 1000 / BODY_MIN_RATE);
}
// Time allowed for any single write of the answer.
inline constexpr std::chrono::seconds CONNECTION_IDLE_TIMEOUT{60};
// Limit of the request head, enforced while it is read.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;
// Open connections of one client address; a browser uses a handful, a busy office machine
// with scripts a few dozen.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 128;
// Open connections in all, further bounded by the descriptors the process may open.
inline constexpr std::size_t MAX_CONNECTIONS = 2048;

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current time.
std::string http_date_now();

// The value of the "Server" header.
std::string server_header_value();

// Raises the soft limit of open files to the hard limit where the platform has such limits;
// returns the soft limit in force afterwards (0 where there is none).
std::size_t raise_open_file_limit();

class HttpServer {
 public:
  // Binds the listening socket; throws boost::system::system_error when that fails.
  HttpServer(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections on the calling thread until stop() is called.
  void serve_forever();

  // Closes the listening socket and makes serve_forever return; requests already being
  // handled run on. Safe from any thread, also before serve_forever has begun.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick
