#include "host/server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/version.hpp>

#include "common/json_text.h"
#include "common/time.h"
#include "host/access_log.h"
#include "host/handler.h"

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

std::string client_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The first line of what the client sent, for the log of a request that could not be parsed.
std::string raw_first_line(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  bytes = bytes.substr(0, std::min(bytes.find('\n'), std::size_t{200}));
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  std::string line;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    line += (u < 0x20 || u == 0x7f || c == '"') ? '?' : c;
  }
  return line;
}

// One connection: its own io_context, so every blocking step runs asynchronously with a
// deadline on the connection's own thread.
class Connection final : public Transport {
 public:
  explicit Connection(std::unique_ptr<asio::io_context> ioc, tcp::socket socket)
      : ioc_(std::move(ioc)), stream_(std::move(socket)) {}

  void run();

  std::size_t read_some(char* out, std::size_t max) override;
  void write_response(int status, const HeaderList& headers, std::string_view body) override;

 private:
  // Runs the pending operation to completion on this thread.
  void run_pending() {
    ioc_->restart();
    ioc_->run();
  }
  void refuse(int status, const std::string& request_line, const std::string& message);
  void close_gracefully();

  std::unique_ptr<asio::io_context> ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string client_;
};

void Connection::run() {
  boost::system::error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (ec) return;
  client_ = client_text(remote);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
  parser.body_limit(boost::none);  // the body is read by the handler, not the parser
  stream_.expires_after(CONNECTION_IDLE_TIMEOUT);
  http::async_read_header(stream_, buffer_, parser,
                          [&](boost::system::error_code e, std::size_t) { ec = e; });
  run_pending();
  if (ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == http::error::partial_message) {
      return;  // nothing (complete) was sent: close without an answer
    }
    const std::string line = raw_first_line(buffer_);
    if (ec == http::error::header_limit) {
      refuse(431, line, "request header too large");
    } else {
      refuse(400, line, "bad request: " + ec.message());
    }
    close_gracefully();
    return;
  }

  const auto& req = parser.get();
  RequestHead head;
  head.client_address = client_;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  head.request_line = head.method + " " + head.target + " " + head.version;
  for (const auto& field : req) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  if (head.method != "GET" && head.method != "POST") {
    refuse(501, head.request_line, "Unsupported method ('" + head.method + "')");
    close_gracefully();
    return;
  }

  const std::string request_line = head.request_line;
  Handler handler(*this, std::move(head));
  try {
    if (handler.method() == "GET") {
      handler.do_GET();
    } else {
      handler.do_POST();
    }
  } catch (const std::exception& e) {
    // The request is dropped: no answer (or a cut one), a report on the error output.
    write_error_line("error while handling \"" + request_line + "\" from " + client_ + ": " + e.what());
    stream_.socket().close(ec);
    return;
  }
  close_gracefully();
}

std::size_t Connection::read_some(char* out, std::size_t max) {
  if (max == 0) return 0;
  if (buffer_.size() > 0) {
    auto data = buffer_.data();
    std::size_t n = std::min(max, data.size());
    std::memcpy(out, data.data(), n);
    buffer_.consume(n);
    return n;
  }
  boost::system::error_code ec;
  std::size_t n = 0;
  stream_.expires_after(CONNECTION_IDLE_TIMEOUT);
  stream_.async_read_some(asio::buffer(out, max), [&](boost::system::error_code e, std::size_t k) {
    ec = e;
    n = k;
  });
  run_pending();
  if (ec == asio::error::eof) return 0;
  if (ec) throw boost::system::system_error(ec, "reading the request body");
  return n;
}

void Connection::write_response(int status, const HeaderList& headers, std::string_view body) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " ";
  head += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  head += "\r\nServer: " + server_header_value() + "\r\nDate: " + http_date_now() + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  const std::string_view parts[2] = {head, body};
  for (std::string_view part : parts) {
    while (!part.empty()) {
      boost::system::error_code ec;
      std::size_t n = 0;
      stream_.expires_after(CONNECTION_IDLE_TIMEOUT);
      stream_.async_write_some(
          asio::buffer(part.data(), std::min(part.size(), WRITE_CHUNK_BYTES)),
          [&](boost::system::error_code e, std::size_t k) {
            ec = e;
            n = k;
          });
      run_pending();
      if (ec) throw boost::system::system_error(ec, "writing the response");
      part.remove_prefix(n);
    }
  }
}

void Connection::refuse(int status, const std::string& request_line, const std::string& message) {
  write_access_log(client_, "\"" + request_line + "\" " + std::to_string(status) + " -");
  const std::string body = json_spaced(Json{{"ok", false}, {"error", message}});
  try {
    write_response(status,
                   {{"Content-Type", "application/json; charset=utf-8"},
                    {"Content-Length", std::to_string(body.size())},
                    {"Cache-Control", "no-store"}},
                   body);
  } catch (const std::exception&) {
  }
}

void Connection::close_gracefully() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Discard what the client still sends (an unread body) until it closes or time runs out.
  const auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  std::size_t drained = buffer_.size();
  char scratch[16 * 1024];
  while (!ec && drained < LINGER_MAX_BYTES) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    stream_.expires_after(left);
    std::size_t n = 0;
    stream_.async_read_some(asio::buffer(scratch), [&](boost::system::error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    run_pending();
    drained += n;
  }
  stream_.socket().close(ec);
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
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

HttpServer::HttpServer(const std::string& host, int port) : state_(new State) {
  try {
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
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    delete state_;
    throw;
  }
}

HttpServer::~HttpServer() { delete state_; }

void HttpServer::serve_forever() {
  for (;;) {
    auto ioc = std::make_unique<asio::io_context>(1);
    tcp::socket socket(*ioc);
    boost::system::error_code ec;
    state_->acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors or an aborted handshake: report, pause briefly, go on.
      write_error_line("accept failed: " + ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      auto connection = std::make_shared<Connection>(std::move(ioc), std::move(socket));
      std::thread([connection] {
        try {
          connection->run();
        } catch (const std::exception& e) {
          write_error_line(std::string("connection error: ") + e.what());
        }
      }).detach();
    } catch (const std::exception& e) {
      write_error_line(std::string("cannot start a connection thread: ") + e.what());
    }
  }
}

}  // namespace tarnwick
