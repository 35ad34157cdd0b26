#pragma once
// Lines on the host's standard output and error: the access log and request diagnostics,
// written whole under one lock so that threads never interleave them.
#include <string_view>

namespace tarnwick {

// One access-log line on standard output: "<ip> - - [DD/Mon/YYYY HH:MM:SS] <message>".
void write_access_log(std::string_view client_address, std::string_view message);

// One diagnostic line on standard error.
void write_error_line(std::string_view line);

}  // namespace tarnwick
