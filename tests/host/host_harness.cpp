/*
 * Runs the host program as a child process for tests and talks raw HTTP to it. TempDir gives each
 * test a private folder. HostProcess spawns the host with its own port, configuration path and
 * data folder, and a reader thread collects the host's standard output line by line for
 * wait_for_line. Requests are built as HTTP/1.1 text by http, get and post_json, sent on a fresh
 * TCP connection by send_raw, and split into status, headers and body by parse_response. host_path
 * and host_command let the same tests drive a host that names files with drive letters and
 * backslashes. The HostProcess destructor stops and reaps the child, then joins the reader thread.
 */
#include "tests/host/host_harness.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/path_text.h"
#include "common/utf8.h"
#include "host/config.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Declared here so the HostProcess constructor can copy the test's own environment into the
// child's.
extern char** environ;
#endif

namespace tarnwick::harness {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  // Each attempt uses a random suffix. create_directory returns false when the name already
  // exists, so a collision just tries again; after 100 collisions the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back first so that folders a test made read-only can still be
  // emptied. Both calls use the error_code overloads, so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  // This is a linear scan in received order, so with repeated headers, such as two Set-Cookie
  // lines, only the first is returned.
  for (const auto& [key, value] : headers) {
    if (utf8::iequals_ascii(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

Json HttpResponse::json() const { return json_parse(body); }

HttpResponse send_raw(int port, const std::string& raw, const std::string& bind_address,
                      const std::string& server_address) {
  asio::io_context io;
  tcp::socket socket(io);
  // The socket must be open before it can be bound. Port 0 lets the system choose the client's
  // port, so only the source address is fixed.
  socket.open(tcp::v4());
  if (!bind_address.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(bind_address), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address(server_address),
                               static_cast<unsigned short>(port)));
  // Errors from write and shutdown are deliberately ignored through ec, so an answer the server
  // sent before closing is still read.
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(raw), ec);  // the server may answer before reading all
  // Half-closing the sending side tells a server that reads to end of stream that the request is
  // complete, while the answer can still be read.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string data;
  char buf[16384];
  for (;;) {
    // Bytes are appended before ec is checked, so nothing is lost on the last read. The loop stops
    // on any error, including end of stream.
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    data.append(buf, n);
    if (ec) break;
  }
  return parse_response(data);
}

HttpResponse parse_response(const std::string& data) {
  HttpResponse response;
  // The head ends at the first blank line. If none was received, the response keeps status 0 and
  // empty fields, even when some bytes did arrive.
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return response;  // closed without an answer
  response.raw_head = data.substr(0, end);
  response.body = data.substr(end + 4);
  std::istringstream lines(response.raw_head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  response.status_line = line;
  // The code sits at offsets 9 to 11. For "HTTP/1.0 404 Not Found", substr(9, 3) is "404". A line
  // shorter than 12 characters leaves status at 0.
  if (line.size() >= 12) response.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped rather than rejected.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces are removed; trailing blanks stay. A value made only of spaces becomes
    // empty, because erase(0, npos) clears it.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return response;
}

HttpResponse http(int port, const Request& request) {
  std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
  raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) raw += name + ": " + value + "\r\n";
  if (!request.cookie.empty()) raw += "Cookie: customs_session=" + request.cookie + "\r\n";
  // An explicit length wins even when it contradicts the body. This lets tests send empty,
  // negative, non-numeric or oversized lengths.
  if (request.content_length) {
    raw += "Content-Length: " + *request.content_length + "\r\n";
  } else if (request.method == "POST" || !request.body.empty()) {
    raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  raw += "\r\n" + request.body;
  return send_raw(port, raw, request.bind_address, request.server_address);
}

HttpResponse get(int port, const std::string& target, const std::string& cookie) {
  Request request;
  request.target = target;
  request.cookie = cookie;
  return http(port, request);
}

HttpResponse post_json(int port, const std::string& target, const Json& body,
                       const std::string& cookie) {
  Request request;
  request.method = "POST";
  request.target = target;
  request.body = json_compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
  request.cookie = cookie;
  return http(port, request);
}

int free_port() {
  asio::io_context io;
  // Binding to port 0 makes the system pick a free port. The acceptor is closed on return, so the
  // port is free again, but nothing reserves it until the host binds it.
  tcp::acceptor acceptor(io, tcp::endpoint(tcp::v4(), 0));
  return acceptor.local_endpoint().port();
}

std::optional<std::string> lan_address() {
  std::string ip = local_ip();
  // A loopback answer from local_ip means the machine has no other address to offer.
  if (ip == "127.0.0.1") return std::nullopt;
  // Only an address a socket can actually bind to is of use.
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // A trial bind proves the address belongs to this machine. Any failure is caught and reported
    // as no LAN address.
    socket.bind(tcp::endpoint(asio::ip::make_address(ip), 0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return ip;
}

std::string session_token(const HttpResponse& response) {
  auto cookie = response.header("Set-Cookie");
  if (!cookie) return "";
  const std::string prefix = "customs_session=";
  // rfind with position 0 is a starts-with test, so a Set-Cookie for any other cookie gives "".
  if (cookie->rfind(prefix, 0) != 0) return "";
  // For "customs_session=abc; Path=/", find(';') is 19 and 19 - 16 = 3, giving "abc". Without a
  // ';', npos minus 16 is still huge, so substr takes the rest of the value.
  return cookie->substr(prefix.size(), cookie->find(';') - prefix.size());
}

std::vector<std::string> host_command() {
  std::vector<std::string> words;
  const char* command = std::getenv("TARNWICK_HOST_COMMAND");
  // An unset or empty variable falls back to the single word TARNWICK_EXE.
  if (command == nullptr || *command == '\0') return {TARNWICK_EXE};
  std::istringstream in(command);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

bool host_sees_windows_paths() {
  const char* style = std::getenv("TARNWICK_HOST_PATHS");
  return style != nullptr && std::string(style) == "windows";
}

// A file that cannot be opened yields an empty stream, so the result is "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string host_path(const fs::path& path) {
  std::string text = path_to_utf8(path);
  if (!host_sees_windows_paths()) return text;
  // For example, "/tmp/a/b" becomes "Z:\tmp\a\b".
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

#ifndef _WIN32

HostProcess::HostProcess(const fs::path& dir, Options options) {
  // The port is picked before the environment is built, because TARNWICK_PORT passes it to the
  // child.
  port_ = free_port();
  config_file_ = dir / "config" / "host-config.json";
  programdata_ = dir / "programdata";
  stderr_file_ = dir / "host-stderr.txt";

  std::map<std::string, std::string> env;
  // Entries without '=' are dropped. The std::map keeps one value per name and sorts the names.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // These names are removed so settings in the test runner's own environment cannot reach the
  // host; only the values set below and from options.env apply.
  for (const char* name : {"TARNWICK_PORT", "PORT", "TARNWICK_HOST", "HOST",
                           "TARNWICK_MAX_UPLOAD_MB", "TARNWICK_MAX_UPLOAD_TOTAL_MB", "CUSTOMS_CONFIG_FILE",
                           "PROGRAMDATA"}) {
    env.erase(name);
  }
  env["TARNWICK_PORT"] = std::to_string(port_);
  env["TARNWICK_HOST"] = options.host;
  env["CUSTOMS_CONFIG_FILE"] = host_path(config_file_);
  env["PROGRAMDATA"] = host_path(programdata_);
  env["XDG_DATA_HOME"] = host_path(dir / "xdg");
  // Values from options.env are applied last, so they override everything above, including the
  // port and host. An empty value is passed on as empty, not removed.
  for (const auto& [key, value] : options.env) env[key] = value;
  // A configuration file given in options.env is a path of this machine. config_file_ follows it
  // so config() reads the right file, and the child receives its host_path form.
  if (auto it = options.env.find("CUSTOMS_CONFIG_FILE"); it != options.env.end()) {
    config_file_ = it->second;
    env["CUSTOMS_CONFIG_FILE"] = host_path(config_file_);
  }

  // env_text owns the strings that envp points into, so it must outlive the posix_spawnp call;
  // command plays the same role for argv.
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end. Both original descriptors are then
  // closed in the child, so fd 1 is the only writer left there.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  // Standard error goes to a file, truncated at each start, so stderr_text shows only this run.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> command = host_command();
  const std::string& exe = command.front();
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for exe and returns an error number instead of setting errno, hence
  // strerror(rc) below.
  int rc = posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  pid_ = pid;
  // The reader thread owns the read end and closes it when it finishes.
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_stdout(fd); });

  if (options.expect_startup) {
    // Waits up to 60 seconds for the start-up line. wait_for_line returns early with nullopt if
    // standard output closes first, which leads to the throw carrying the error output.
    auto line = wait_for_line(
        [](const std::string& l) { return l.find("\"app\": \"tarnwick\"") != std::string::npos; },
        std::chrono::seconds(60));
    if (!line) {
      throw std::runtime_error("the host did not start; error output: " + stderr_text());
    }
    startup_line_ = *line;
  }
}

HostProcess::~HostProcess() {
  // When wait_exit has already reaped the child, the child is neither signalled nor waited for
  // again. Otherwise it gets SIGTERM and a blocking waitpid.
  if (pid_ > 0 && !exited_) {
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  }
  // The join comes after the child is gone, so the pipe has reached end of stream and read_stdout
  // has returned.
  if (reader_.joinable()) reader_.join();
}

int HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes this a poll that is repeated every 20 ms until the deadline.
    pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid_)) {
      exited_ = true;
      // A normal exit gives its status; a signal gives 128 plus the signal number, so SIGTERM (15)
      // gives 143. On timeout exited_ stays false, so the destructor still kills the child.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void HostProcess::read_stdout(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // Only complete lines are published, without their '\n' ('\r' is kept). Each line is pushed
    // under the mutex, and waiters are woken per line.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // A last line without a newline is still kept. stdout_closed_ lets wait_for_line stop waiting
  // once no more output can arrive.
  if (!pending.empty()) lines_.push_back(pending);
  stdout_closed_ = true;
  changed_.notify_all();
}

#else

// Starting the host as a child process is implemented for POSIX systems only.
HostProcess::HostProcess(const fs::path&, Options) {
  throw std::runtime_error("HostProcess is not available on this platform");
}
HostProcess::~HostProcess() = default;
int HostProcess::wait_exit(std::chrono::milliseconds) { return -1; }
void HostProcess::read_stdout(int) {}

#endif

std::string HostProcess::programdata_text() const {
  const char* forced = std::getenv("TARNWICK_HOST_PROGRAMDATA");
  // A non-empty override is returned as given, without host_path translation.
  if (forced != nullptr && *forced != '\0') return forced;
  return host_path(programdata_);
}

std::vector<std::string> HostProcess::stdout_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, so the caller's vector does not change as more output
  // arrives.
  return lines_;
}

std::optional<std::string> HostProcess::wait_for_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  // On each wake the predicate rescans every line from the start. A line printed before the call
  // therefore counts, and the earliest match is returned. Closed output ends the wait even without
  // a match, giving nullopt.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (match(line)) {
        found = line;
        return true;
      }
    }
    return stdout_closed_;
  });
  return found;
}

std::string HostProcess::stderr_text() const {
  // Rereads the whole file on each call, since the child may still be writing to it.
  std::ifstream in(stderr_file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnwick::harness
