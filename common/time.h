#pragma once
// Clock helpers: stored and logged times are UTC text, identifiers use local time.
#include <chrono>
#include <string>

namespace tarnwick {

// "YYYY-MM-DDTHH:MM:SSZ"
std::string utc_timestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// strftime-style formatting in local time ("%Y%m%d-%H%M%S", "%d/%b/%Y %H:%M:%S" ...).
std::string local_time_text(const char* format,
                            std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace tarnwick
