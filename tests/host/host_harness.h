#pragma once
// Test harness for the host program: runs build/bin/tarnwick as a child process with its own
// port, configuration file and application-data folder, and talks raw HTTP to it over
// 127.0.0.1 (or another local address).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace tarnwick::harness {

namespace fs = std::filesystem;

// A fresh empty folder below the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnwick-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct HttpResponse {
  std::string raw_head;     // status line and headers as received
  std::string status_line;  // "HTTP/1.0 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
  Json json() const;  // the body parsed as JSON
};

// Sends `raw` bytes on a new connection and reads the answer until the server closes.
// `bind_address` binds the client's end first (another loopback or a LAN address).
// Throws when the connection fails; a connection closed without an answer gives status 0.
HttpResponse send_raw(int port, const std::string& raw, const std::string& bind_address = "",
                      const std::string& server_address = "127.0.0.1");

// An answer as received, up to the server's close; status 0 when it holds no whole head.
HttpResponse parse_response(const std::string& data);

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::optional<std::string> content_length;  // default: body size for POST, none for GET
  std::string cookie;                         // customs_session value, when not empty
  std::string bind_address;
  std::string server_address = "127.0.0.1";
};
HttpResponse http(int port, const Request& request);
HttpResponse get(int port, const std::string& target, const std::string& cookie = "");
HttpResponse post_json(int port, const std::string& target, const Json& body,
                       const std::string& cookie = "");

// A TCP port that was free a moment ago.
int free_port();

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<std::string> lan_address();

// The host program runs as TARNWICK_HOST_COMMAND when that is set (words separated by blanks,
// e.g. "/usr/lib/wine/wine64 /path/tarnwick.exe"), else as the host built beside the tests.
// With TARNWICK_HOST_PATHS=windows the host sees this machine's files as Z:\... paths.
std::vector<std::string> host_command();
bool host_sees_windows_paths();
// A path of this machine as the host program names it.
std::string host_path(const fs::path& path);

// The whole content of a file the host wrote ("" when it cannot be read).
std::string read_file(const fs::path& path);

class HostProcess {
 public:
  struct Options {
    std::string host = "127.0.0.1";                 // TARNWICK_HOST
    std::map<std::string, std::string> env;         // further variables
    bool expect_startup = true;                     // wait for the start-up line
  };
  // Starts the host with CUSTOMS_CONFIG_FILE = <dir>/config/host-config.json and
  // PROGRAMDATA = <dir>/programdata (unless Options::env says otherwise; a configuration file
  // given there is a path of this machine).
  HostProcess(const fs::path& dir, Options options);
  explicit HostProcess(const fs::path& dir) : HostProcess(dir, Options{}) {}
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }
  const fs::path& config_file() const { return config_file_; }
  const fs::path& programdata() const { return programdata_; }
  // The application-data root as the host names it: programdata() unless
  // TARNWICK_HOST_PROGRAMDATA says the host overrides it (Wine sets its own C:\ProgramData).
  std::string programdata_text() const;
  const std::string& startup_line() const { return startup_line_; }

  // Lines written to standard output so far.
  std::vector<std::string> stdout_lines() const;
  // Waits until a line satisfies `match`; returns it, or nullopt after the timeout.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout =
                                               std::chrono::seconds(5)) const;
  std::string stderr_text() const;
  // Waits for the process to end; returns its exit status (or -1 on timeout).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void read_stdout(int fd);

  int port_ = 0;
  fs::path config_file_;
  fs::path programdata_;
  fs::path stderr_file_;
  std::string startup_line_;
  long pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool stdout_closed_ = false;
};

// The session token of a "Set-Cookie: customs_session=...; ..." answer, or "".
std::string session_token(const HttpResponse& response);

}  // namespace tarnwick::harness
