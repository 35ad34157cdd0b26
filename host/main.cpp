// The host program: reads its settings from the environment, binds the HTTP server, prints
// one JSON line describing itself and serves until it is stopped. As a Windows service or a
// console program (platform/service.h) it stops in one order: no new requests, the stop
// steps (running exports), output flushed.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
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
#include "platform/service.h"
#include "host/backup_schedule.h"
#include "host/config.h"
#include "host/server.h"
#include "library/history.h"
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
  // The server exists while `serve` runs; a stop may arrive before it is bound.
  std::mutex server_lock;
  HttpServer* running = nullptr;
  bool stop_requested = false;
  auto request_stop = [&] {
    std::lock_guard<std::mutex> lock(server_lock);
    stop_requested = true;
    if (running != nullptr) running->stop();
  };
  auto serve = [&](platform::RunForm) -> int {
    try {
      const StartupSettings& settings = startup_settings();
      const std::optional<HostConfig> config = load_config();
      protect_config_location(settings.config_file);
      // Connection threads still closing may touch the server's I/O context until the process
      // ends, so the server is never destroyed: the program ends through _Exit after the stop.
      HttpServer& server = *new HttpServer(settings.host, settings.port);
      // Exports that an earlier process left unfinished end before the first request is served.
      if (config) {
        try {
          sweep_interrupted_jobs(*config);
        } catch (const std::exception& e) {
          std::cerr << "tarnwick: cannot sweep interrupted exports: " << e.what() << std::endl;
        }
        // The export history is read once in the background, so its first page comes quickly.
        std::thread([dir = config->data_dir()] {
          try {
            warm_export_history(dir);
          } catch (const std::exception&) {
            // A history that cannot be read is reported by the history request itself.
          }
        }).detach();
      }
      {
        std::lock_guard<std::mutex> lock(server_lock);
        if (stop_requested) return 0;
        running = &server;
      }
      backup_scheduler().start();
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
      std::lock_guard<std::mutex> lock(server_lock);
      running = nullptr;
      return 0;
    } catch (const boost::system::system_error& e) {
      std::cerr << "tarnwick: " << e.what() << std::endl;
      return 1;
    } catch (const std::exception& e) {
      std::cerr << "tarnwick: " << e.what() << std::endl;
      return 2;
    }
  };
  // A stop waits for no request: requests still being handled end with the process.
  // The service log lies under the application-data root (the environment of the service is
  // applied later, inside run_program, before the settings are first read).
  const std::filesystem::path service_log = app_data_root(process_env) / "Tarnwick" / "logs" / "host.log";
  // A stop ends a scheduled backup that is being written (its temporary file goes) and the
  // scheduler's thread before anything else.
  platform::add_stop_step([](platform::StopDeadline) { backup_scheduler().stop(); });
  // At a stop, running exports get until the deadline to finish; those still running then end
  // as the start-up sweep ends them (failed record, error.log, log record, temporary folders).
  platform::add_stop_step([](platform::StopDeadline deadline) {
    if (wait_for_running_jobs(deadline)) return;
    try {
      if (const std::optional<HostConfig> config = load_config()) sweep_interrupted_jobs(*config);
    } catch (const std::exception& e) {
      std::cerr << "tarnwick: cannot end running exports: " << e.what() << std::endl;
    }
  });
  const int code = platform::run_program("Tarnwick", service_log, serve, request_stop);
  std::fflush(nullptr);
  std::_Exit(code);
}
