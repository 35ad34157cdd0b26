// The host program: reads its settings from the environment, binds the HTTP server, prints
// one JSON line describing itself and serves until the process is stopped.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include <boost/system/system_error.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/json_text.h"
#include "host/config.h"
#include "host/server.h"

int main() {
  using namespace tarnwick;
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);  // best effort: goes on with the console's code page otherwise
#else
  std::signal(SIGPIPE, SIG_IGN);  // a closed peer or stdout is an error result, not a signal
#endif
  try {
    const StartupSettings& settings = startup_settings();
    const Json config = load_config();
    const bool configured = is_configured(config);
    HttpServer server(settings.host, settings.port);
    const std::string port = std::to_string(settings.port);
    Json data_dir = nullptr;
    if (configured && config.contains("dataDir")) data_dir = config["dataDir"];
    const Json line = {
        {"ok", true},
        {"app", "tarnwick"},
        {"listen", "http://" + settings.host + ":" + port},
        {"lanUrl", "http://" + local_ip() + ":" + port},
        {"configured", configured},
        {"configFile", settings.config_file.string()},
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
