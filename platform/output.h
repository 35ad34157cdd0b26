#pragma once
// Where standard output and error go, and how writes to them are kept from blocking.
//
// Both redirections put a pipe under file descriptors 1 and 2 (and the standard handles), so
// everything the program prints, whoever prints it, takes the same path; a pump thread drains
// the pipe. Writers then never wait for a console (a console window with a selection in it
// stops every write to it until the selection ends) or for a log rotation.
#include <cstdint>
#include <filesystem>

namespace tarnwick::platform {

// Lines of the service log: UTF-8, each ending with CR LF. When a write would take the file
// past LOG_ROTATE_BYTES it is renamed to "<name>.1" (older ones shift to ".2" ... up to
// ".{LOG_KEPT}", the oldest dropped) and a new file is begun.
inline constexpr std::uint64_t LOG_ROTATE_BYTES = 10u << 20;
inline constexpr int LOG_KEPT = 5;

// Sends standard output and error to the log file `file` (its folder is created private).
// Windows only; elsewhere nothing changes.
void send_output_to_log(const std::filesystem::path& file);

// When standard output or error is a console, lets a thread of its own write to the console
// from an in-memory queue (capped; lines beyond the cap are dropped and counted), and switches
// the console's QuickEdit mode off. Windows only; elsewhere nothing changes.
void decouple_console_output();

// Flushes standard output and error and waits until the pump has written everything it holds
// (at most about two seconds). Called once, at the end of the orderly stop.
void flush_output();

// Shifts "<file>.1" ... to make room and renames `file` to "<file>.1", keeping `kept` old
// files. Missing files are skipped.
void rotate_log_files(const std::filesystem::path& file, int kept);

}  // namespace tarnwick::platform
