/*
 * Converts between clock time points and text: UTC timestamps in both directions, local
 * formatting, and the most recent local occurrence of a time of day. The private helpers to_tm and
 * format_tm carry the conversions to broken-down time and through strftime.
 */
#include "common/time.h"

#include <ctime>

namespace tarnwick {
namespace {
std::tm to_tm(std::chrono::system_clock::time_point t, bool utc) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  utc ? gmtime_s(&tm, &tt) : localtime_s(&tm, &tt);
#else
  // The reentrant variants fill the caller's tm instead of a shared static one.
  utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm);
#endif
  return tm;
}

std::string format_tm(const char* format, const std::tm& tm) {
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // strftime gives 0 when the result would not fit in 128 bytes, which yields an empty string.
  return std::string(buf, n);
}
}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  return format_tm("%Y-%m-%dT%H:%M:%SZ", to_tm(t, true));
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
  // Exactly 20 characters: digits at the numeric places, the fixed separators elsewhere.
  static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != SHAPE.size()) return std::nullopt;
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  // A seconds value of 60 is accepted and counts as the next minute's first second.
  if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // Example: "1970-01-02T00:00:01Z" is day 1, so the result is 86400 + 1 = 86401.
  return days * 86400 + h * 3600 + m * 60 + s;
}

std::chrono::system_clock::time_point latest_local_time_of_day(int minutes,
                                                               std::chrono::system_clock::time_point now) {
  using Clock = std::chrono::system_clock;
  std::tm tm = to_tm(now, false);
  tm.tm_hour = minutes / 60;
  tm.tm_min = minutes % 60;
  tm.tm_sec = 0;
  // An isdst of -1 lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  // Example: minutes 90 with now at 01:00 gives today at 01:30, which is still to come, so
  // yesterday at 01:30 is returned.
  if (at > Clock::to_time_t(now)) {
    tm.tm_mday -= 1;  // yesterday at that time; mktime normalises the date
    tm.tm_isdst = -1;
    at = std::mktime(&tm);
  }
  return Clock::from_time_t(at);
}

std::string local_time_text(const char* format, std::chrono::system_clock::time_point t) {
  return format_tm(format, to_tm(t, false));
}

}  // namespace tarnwick
