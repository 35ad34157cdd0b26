#include "host/server.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <unordered_map>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>

#include "common/json_text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/oplog.h"
#include "host/access_log.h"
#include "host/handler.h"
#include "host/json_body.h"
#include "host/log_tally.h"
#include "platform/network.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tarnwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Time the server waits for a client to finish sending after the answer, so that unread
// request bytes do not make the system reset the connection under the answer.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::size_t LINGER_MAX_BYTES = 8 * 1024 * 1024;
constexpr std::size_t WRITE_CHUNK_BYTES = 256 * 1024;
// Descriptors kept free of connections for files, exports and the listening socket.
constexpr std::size_t RESERVED_DESCRIPTORS = 256;
constexpr const char* MSG_ADDRESS_FULL = "来自此地址的连接过多，请稍后再试";
constexpr const char* MSG_SERVER_FULL = "主机当前连接过多，请稍后再试";

using Clock = std::chrono::steady_clock;

std::string client_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The request line of what the client sent (its first line), for the log of a request that
// could not be parsed; control characters and quotes are replaced.
std::string raw_first_line(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.find('\n'), std::size_t{1000}));
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return utf8::log_text(bytes, REQUEST_TEXT_MAX_CHARS);
}

std::string json_error_body(const std::string& message) {
  return json_spaced(Json{{"ok", false}, {"error", message}});
}

using Answer = http::response<http::span_body<const char>>;

// Every answer of the server: HTTP/1.0, the standard reason phrase, "Server" and "Date", then
// the handler's fields in their order, then the body.
Answer make_answer(int status, const HeaderList& headers, std::string_view body) {
  Answer answer{http::int_to_status(static_cast<unsigned>(status)), 10};
  answer.result(static_cast<unsigned>(status));
  answer.set(http::field::server, server_header_value());
  answer.set(http::field::date, http_date_now());
  for (const auto& [name, value] : headers) answer.insert(name, value);
  // No answer is to be read as another type than it declares, nor to name this host's
  // addresses to other sites.
  answer.set("X-Content-Type-Options", "nosniff");
  answer.set("Referrer-Policy", "same-origin");
  answer.body() = boost::span<const char>(body.data(), body.size());
  return answer;
}

// The fields of a JSON refusal made by the server itself.
HeaderList json_fields(const std::string& body) {
  return {{"Content-Type", "application/json; charset=utf-8"},
          {"Content-Length", std::to_string(body.size())},
          {"Cache-Control", "no-store"}};
}

// Open connections per client address and in all.
class ConnectionCounter {
 public:
  enum class Entry { admitted, address_full, server_full };

  void set_total_limit(std::size_t limit) { total_limit_ = limit; }

  Entry enter(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ >= total_limit_) return Entry::server_full;
    std::size_t& mine = per_address_[address];
    if (mine >= MAX_CONNECTIONS_PER_ADDRESS) return Entry::address_full;
    ++mine;
    ++total_;
    return Entry::admitted;
  }

  void leave(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = per_address_.find(address);
    if (it == per_address_.end()) return;
    if (--it->second == 0) per_address_.erase(it);
    --total_;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::size_t total_ = 0;
  std::size_t total_limit_ = MAX_CONNECTIONS;
};

// One connection. Its stream belongs to the shared I/O context and is touched only on the I/O
// thread: the handling thread posts each step there and waits for its outcome. Every operation
// runs under a deadline set on the stream.
class Connection final : public Transport, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& ioc, tcp::socket socket, std::string client, ConnectionCounter& counter)
      : ioc_(ioc), stream_(std::move(socket)), client_(std::move(client)), counter_(counter) {}
  ~Connection() override { counter_.leave(client_); }

  // On the I/O thread: reads the request head, then hands the connection to a thread of its own.
  void start();

  std::size_t read_some(char* out, std::size_t max) override;
  void write_response(int status, const HeaderList& headers, std::string_view body) override;
  void limit_body_time(std::chrono::steady_clock::time_point deadline) override {
    body_deadline_ = std::min(body_deadline_, deadline);
  }
  void write_response_head(int status, const HeaderList& headers) override;
  void write_body_piece(std::string_view bytes) override;

 private:
  struct Outcome {
    boost::system::error_code ec;
    std::size_t bytes = 0;
    bool timed_out() const { return ec == beast::error::timeout; }
  };

  void on_head(boost::system::error_code ec);
  void run(std::optional<int> refusal);
  // Runs one stream operation on the I/O thread with a deadline and waits for it.
  template <class Initiate>
  Outcome await(Clock::time_point deadline, Initiate initiate);
  // Writes what the serializer produces, in pieces of at most WRITE_CHUNK_BYTES.
  template <class Serializer>
  void write_serialized(Serializer& serializer, bool head_only = false);
  void refuse(int status, const std::string& request_line, const std::string& message);
  void close_gracefully();

  asio::io_context& ioc_;
  beast::tcp_stream stream_;
  std::string client_;
  ConnectionCounter& counter_;
  std::string head_;     // what was read while looking for the end of the head
  std::size_t head_size_ = 0;
  std::size_t pending_offset_ = 0;  // body bytes read with the head and not yet handed out
  // Progress of the body: bytes read in the current window and when the window began.
  Clock::time_point window_start_{};
  std::size_t window_bytes_ = 0;
  // When the connection was accepted, and by when the whole body must have arrived.
  Clock::time_point accepted_at_ = Clock::now();
  Clock::time_point body_deadline_ = Clock::time_point::max();
};

void Connection::start() {
  stream_.expires_after(REQUEST_HEAD_TIMEOUT);
  asio::async_read_until(stream_, asio::dynamic_buffer(head_, MAX_REQUEST_HEAD_BYTES), "\r\n\r\n",
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                           self->stream_.expires_never();
                           self->head_size_ = n;
                           self->on_head(ec);
                         });
}

void Connection::on_head(boost::system::error_code ec) {
  std::optional<int> refusal;
  if (ec) {
    if (ec == asio::error::not_found) {
      refusal = 431;  // the buffer filled up without the end of the head
    } else {
      return;  // closed, reset or too slow before a whole head arrived: close without an answer
    }
  }
  try {
    std::thread([self = shared_from_this(), refusal] {
      try {
        self->run(refusal);
      } catch (const std::exception& e) {
        write_error_line(std::string("connection error: ") + e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    write_error_line(std::string("cannot start a connection thread: ") + e.what());
  }
}

template <class Initiate>
Connection::Outcome Connection::await(Clock::time_point deadline, Initiate initiate) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  asio::post(ioc_, [this, self = shared_from_this(), deadline, initiate, done] {
    stream_.expires_at(deadline);
    initiate([this, self, done](boost::system::error_code ec, std::size_t n) {
      stream_.expires_never();
      done->set_value(Outcome{ec, n});
    });
  });
  return result.get();
}

void Connection::run(std::optional<int> refusal) {
  if (refusal) {
    refuse(*refusal, raw_first_line(head_), "request header too large");
    close_gracefully();
    return;
  }
  const std::string request_line_seen = raw_first_line(head_);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
  parser.body_limit(boost::none);  // the body is read by the handler, not the parser
  boost::system::error_code ec;
  parser.put(asio::buffer(head_.data(), head_size_), ec);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) {
    refuse(400, request_line_seen, "bad request: " + ec.message());
    close_gracefully();
    return;
  }
  pending_offset_ = head_size_;

  const auto& req = parser.get();
  RequestHead head;
  head.received_at = accepted_at_;
  head.client_address = client_;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  head.request_line = head.method + " " + utf8::log_text(head.target, REQUEST_TEXT_MAX_CHARS) + " " + head.version;
  for (const auto& field : req) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  if (head.method != "GET" && head.method != "POST") {
    refuse(501, head.request_line, "Unsupported method ('" + head.method + "')");
    close_gracefully();
    return;
  }

  const std::string request_line = head.request_line;
  // However it trickles, a body must arrive within its overall deadline.
  std::uint64_t declared = 0;
  if (auto length = req.find(http::field::content_length); length != req.end()) {
    try {
      declared = parse_content_length(length->value()).value_or(0);
    } catch (const std::exception&) {
      // Answered by the handler that reads the body.
    }
  }
  body_deadline_ = Clock::now() + body_time_allowed(declared);
  Handler handler(*this, std::move(head));
  try {
    if (handler.method() == "GET") {
      handler.do_GET();
    } else {
      handler.do_POST();
    }
  } catch (const std::exception& e) {
    // Only writing the answer fails here (the handler answers every other error): the
    // connection is closed, a report goes to the error output.
    write_error_line("error while answering \"" + request_line + "\" from " + client_ + ": " + e.what());
    // Reset rather than close: a streamed body cut short must not look complete to the client.
    asio::post(ioc_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      self->stream_.close();
    });
    return;
  }
  close_gracefully();
}

std::size_t Connection::read_some(char* out, std::size_t max) {
  if (max == 0) return 0;
  if (pending_offset_ < head_.size()) {
    std::size_t n = std::min(max, head_.size() - pending_offset_);
    std::memcpy(out, head_.data() + pending_offset_, n);
    pending_offset_ += n;
    return n;
  }
  // A body that advances by less than BODY_PROGRESS_BYTES in a window is cut off.
  const auto now = Clock::now();
  if (window_start_ == Clock::time_point{} || window_bytes_ >= BODY_PROGRESS_BYTES) {
    window_start_ = now;
    window_bytes_ = 0;
  }
  if (now >= body_deadline_) throw boost::system::system_error(beast::error::timeout, "request body too slow");
  Outcome r = await(std::min(window_start_ + BODY_PROGRESS_WINDOW, body_deadline_), [&, out, max](auto&& done) {
    stream_.async_read_some(asio::buffer(out, max), std::move(done));
  });
  if (r.ec == asio::error::eof) return 0;
  if (r.timed_out()) throw boost::system::system_error(beast::error::timeout, "request body too slow");
  if (r.ec) throw boost::system::system_error(r.ec, "reading the request body");
  window_bytes_ += r.bytes;
  return r.bytes;
}

template <class Serializer>
void Connection::write_serialized(Serializer& serializer, bool head_only) {
  serializer.limit(WRITE_CHUNK_BYTES);
  while (head_only ? !serializer.is_header_done() : !serializer.is_done()) {
    boost::system::error_code ec;
    std::vector<asio::const_buffer> pieces;
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
        pieces.emplace_back(*it);
    });
    if (ec) throw boost::system::system_error(ec, "writing the response");
    Outcome r = await(Clock::now() + CONNECTION_IDLE_TIMEOUT, [&, pieces](auto&& done) {
      stream_.async_write_some(pieces, std::move(done));
    });
    if (r.timed_out()) throw boost::system::system_error(beast::error::timeout, "writing the response");
    if (r.ec) throw boost::system::system_error(r.ec, "writing the response");
    serializer.consume(r.bytes);
  }
}

void Connection::write_response(int status, const HeaderList& headers, std::string_view body) {
  Answer answer = make_answer(status, headers, body);
  http::response_serializer<http::span_body<const char>> serializer{answer};
  write_serialized(serializer);
}

void Connection::write_response_head(int status, const HeaderList& headers) {
  // The same head as make_answer's; an HTTP/1.0 body without a length runs to the close.
  Answer answer = make_answer(status, headers, {});
  http::response_serializer<http::span_body<const char>> serializer{answer};
  serializer.split(true);
  write_serialized(serializer, /*head_only=*/true);
}

void Connection::write_body_piece(std::string_view bytes) {
  // Each piece waits until the client has taken it: the host holds one piece at a time,
  // however long the body is.
  while (!bytes.empty()) {
    Outcome r = await(Clock::now() + CONNECTION_IDLE_TIMEOUT, [&, bytes](auto&& done) {
      stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()), std::move(done));
    });
    if (r.timed_out()) throw boost::system::system_error(beast::error::timeout, "writing the response");
    if (r.ec) throw boost::system::system_error(r.ec, "writing the response");
    bytes.remove_prefix(r.bytes);
  }
}

void Connection::refuse(int status, const std::string& request_line, const std::string& message) {
  write_access_log(client_, "\"" + request_line + "\" " + std::to_string(status) + " -");
  const std::string body = json_error_body(message);
  try {
    write_response(status, json_fields(body), body);
  } catch (const std::exception&) {
  }
}

void Connection::close_gracefully() {
  // Discard what the client still sends (an unread body) until it closes or time runs out.
  auto scratch = std::make_shared<std::array<char, 16 * 1024>>();
  const auto deadline = Clock::now() + LINGER_TIME;
  std::size_t drained = 0;
  bool first = true;
  for (;;) {
    Outcome r = await(deadline, [&, scratch, first](auto&& done) {
      if (first) {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      stream_.async_read_some(asio::buffer(*scratch), std::move(done));
    });
    first = false;
    drained += r.bytes;
    if (r.ec || drained >= LINGER_MAX_BYTES) break;
  }
  asio::post(ioc_, [self = shared_from_this()] { self->stream_.close(); });
}

// A connection turned away before its request is read: a short answer, then the socket is
// drained briefly and closed, all on the I/O thread.
void turn_away(tcp::socket socket, const std::string& client, const std::string& message, const char* reason) {
  // Counted into one operation-log record per address and minute; one access line each minute.
  if (log_tally().count(LogTally::Key{client, "", "", ACTION_THROTTLED, false, reason}))
    write_access_log(client, "\"-\" 503 -");
  struct Refusal {
    beast::tcp_stream stream;
    std::string body;
    Answer answer;
    std::array<char, 4096> scratch{};

    // Discards what the client still sends until it closes or the linger time is over.
    static void drain(const std::shared_ptr<Refusal>& state) {
      state->stream.async_read_some(asio::buffer(state->scratch), [state](boost::system::error_code e, std::size_t) {
        if (e) {
          state->stream.close();
          return;
        }
        drain(state);
      });
    }
  };
  auto state = std::make_shared<Refusal>(Refusal{beast::tcp_stream(std::move(socket)), json_error_body(message), {}});
  state->answer = make_answer(503, json_fields(state->body), state->body);
  state->stream.expires_after(LINGER_TIME);
  http::async_write(state->stream, state->answer, [state](boost::system::error_code ec, std::size_t) {
    if (ec) {
      state->stream.close();
      return;
    }
    boost::system::error_code ignored;
    state->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Refusal::drain(state);
  });
}

}  // namespace

std::string http_date_now() {
  static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday],
                tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::string server_header_value() {
  return std::string(Handler::server_version) + " " + BOOST_BEAST_VERSION_STRING;
}

struct HttpServer::State {
  asio::io_context ioc{1};
  std::atomic<bool> stopping{false};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::steady_timer flush{ioc};
  ConnectionCounter counter;
  Clock::time_point last_accept_report{};

  void accept_next();
  // Writes the counted log records of each minute soon after it ends.
  void flush_counts();
};

void HttpServer::State::flush_counts() {
  flush.expires_after(std::chrono::seconds(5));
  flush.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping) return;
    flush_log_tally();
    flush_counts();
  });
}

void HttpServer::State::accept_next() {
  acceptor.async_accept(ioc, [this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping) return;  // the listening socket was closed by stop()
    if (ec) {
      // Out of descriptors or an aborted handshake: report (at most once a second), pause
      // briefly and go on; the waiting client stays in the backlog.
      const auto now = Clock::now();
      if (now - last_accept_report >= std::chrono::seconds(1)) {
        last_accept_report = now;
        write_error_line("accept failed: " + ec.message());
      }
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](boost::system::error_code) { accept_next(); });
      return;
    }
    boost::system::error_code remote_ec;
    auto remote = socket.remote_endpoint(remote_ec);
    if (!remote_ec) {
      std::string client = client_text(remote);
      switch (counter.enter(client)) {
        case ConnectionCounter::Entry::admitted:
          std::make_shared<Connection>(ioc, std::move(socket), std::move(client), counter)->start();
          break;
        case ConnectionCounter::Entry::address_full:
          turn_away(std::move(socket), client, MSG_ADDRESS_FULL, "too many connections from this address");
          break;
        case ConnectionCounter::Entry::server_full:
          turn_away(std::move(socket), client, MSG_SERVER_FULL, "too many connections");
          break;
      }
    }
    accept_next();
  });
}

std::size_t raise_open_file_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
#else
  return 0;
#endif
}

HttpServer::HttpServer(const std::string& host, int port) : state_(std::make_unique<State>()) {
  {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    tcp::endpoint endpoint;
    if (!ec) {
      endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(state_->ioc);
      auto results = resolver.resolve(tcp::v4(), host, std::to_string(port));
      endpoint = *results.begin();
    }
    if (port < 0 || port > 65535) {
      throw boost::system::system_error(asio::error::invalid_argument, "port " + std::to_string(port));
    }
    state_->acceptor.open(endpoint.protocol());
#ifndef _WIN32
    // Lets a restarted host bind while old connections linger in TIME_WAIT; a port held by a
    // listening process still fails.
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    platform::claim_listening_socket(state_->acceptor.native_handle());
    boost::system::error_code bind_error;
    state_->acceptor.bind(endpoint, bind_error);
    if (bind_error) platform::throw_bind_error(bind_error.value(), port);
    state_->acceptor.listen(asio::socket_base::max_listen_connections);
  }
}

HttpServer::~HttpServer() = default;

void HttpServer::serve_forever() {
  const std::size_t files = raise_open_file_limit();
  if (files != 0) {
    // Every connection holds one descriptor; the rest stay free for the host's own files.
    state_->counter.set_total_limit(
        std::min(MAX_CONNECTIONS, files > 2 * RESERVED_DESCRIPTORS ? files - RESERVED_DESCRIPTORS : files / 2));
  }
  state_->accept_next();
  state_->flush_counts();
  while (!state_->stopping) {
    try {
      state_->ioc.run();
      state_->ioc.restart();
    } catch (const std::exception& e) {
      write_error_line(std::string("I/O error: ") + e.what());
    }
  }
  flush_log_tally(/*all=*/true);
}

void HttpServer::stop() {
  state_->stopping = true;
  asio::post(state_->ioc, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->ioc.stop();
  });
}

}  // namespace tarnwick
