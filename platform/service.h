#pragma once
// The two forms of a long-running program and their common stop order.
//
// On Windows the same executable runs as a service when the service manager starts it and as
// a console program otherwise; on POSIX it is always the console form. Either way a stop
// (service stop or system shutdown; Ctrl+C, closing the console window, logoff or shutdown;
// SIGINT or SIGTERM) runs the same steps in the same order:
//   1. `request_stop` is called: the program stops taking new work and `serve` returns;
//   2. the stop steps registered with add_stop_step run, each given the same deadline;
//   3. standard output and error are flushed (and their pumps drained, see output.h);
//   4. the program ends (the service reports itself stopped).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tarnwick::platform {

enum class RunForm { console, service };

// Time that running work gets to finish once a stop has begun.
inline constexpr std::chrono::seconds STOP_GRACE{20};

using StopDeadline = std::chrono::steady_clock::time_point;

// Registers a step of the orderly stop (for example: wait for running exports until the
// deadline, then mark the rest failed and remove their temporary folders). Steps run in the
// order registered, on the thread that called run_program, after `serve` has returned.
void add_stop_step(std::function<void(StopDeadline)> step);

// Runs the program in the form the process was started in. `serve` does the work and returns
// when `request_stop` has been called (or throws; its exit code is returned). `request_stop`
// may be called from any thread and more than once. In the service form standard output and
// error go to `service_log` (see output.h) and the service's own environment (the registry
// value "Environment" of the service) is in force before `serve` starts.
// Returns the exit code.
int run_program(const std::string& service_name, const std::filesystem::path& service_log,
                const std::function<int(RunForm)>& serve, const std::function<void()>& request_stop);

// Runs the stop steps now (run_program does this itself after `serve` returns).
void run_stop_steps(StopDeadline deadline);

}  // namespace tarnwick::platform
