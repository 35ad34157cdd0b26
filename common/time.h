#pragma once
// Clock helpers: stored and logged times are UTC text, identifiers use local time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// "YYYY-MM-DDTHH:MM:SSZ"
std::string utc_timestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// Unix seconds of a "YYYY-MM-DDTHH:MM:SSZ" text; nullopt when the text is not of that form.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);
// The latest moment not after `now` at which the local clock read `minutes` after midnight
// (0 to 1439): today at that time, or yesterday when that is still to come.
std::chrono::system_clock::time_point latest_local_time_of_day(int minutes,
                                                               std::chrono::system_clock::time_point now);
// strftime-style formatting in local time ("%Y%m%d-%H%M%S", "%d/%b/%Y %H:%M:%S" ...).
std::string local_time_text(const char* format,
                            std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace tarnwick
