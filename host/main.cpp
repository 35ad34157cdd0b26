// The host program: reads its settings from the environment, binds the HTTP server, prints
// one JSON line describing itself and serves until the process is stopped.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include <boost/system/system_error.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/json_text.h"
#include "common/path_text.h"
#include "platform/process.h"
#include "host/config.h"
#include "host/server.h"
#include "library/jobs.h"

int main() {
  using namespace tarnwick;
  platform::use_utf8_console();
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a closed peer or stdout is an error result, not a signal
  // Whatever the host creates (data directory, temporary folders, configuration) is for its
  // own account only; on Windows the private access lists of those folders do the same.
  ::umask(077);
#endif
  try {
    const StartupSettings& settings = startup_settings();
    const std::optional<HostConfig> config = load_config();
    HttpServer server(settings.host, settings.port);
    // Exports that an earlier process left unfinished end before the first request is served.
    if (config) {
      try {
        sweep_interrupted_jobs(*config);
      } catch (const std::exception& e) {
        std::cerr << "tarnwick: cannot sweep interrupted exports: " << e.what() << std::endl;
      }
    }
    const std::string port = std::to_string(settings.port);
    Json data_dir = nullptr;
    if (config && config->data_dir_text) data_dir = *config->data_dir_text;
    const Json line = {
        {"ok", true},
        {"app", "tarnwick"},
        {"listen", "http://" + settings.host + ":" + port},
        {"lanUrl", "http://" + local_ip() + ":" + port},
        {"configured", config.has_value()},
        {"configFile", path_to_utf8(settings.config_file)},
        {"dataDir", data_dir},
    };
    std::string text = json_spaced(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    server.serve_forever();
  } catch (const boost::system::system_error& e) {
    std::cerr << "tarnwick: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tarnwick: " << e.what() << std::endl;
    return 2;
  }
}
