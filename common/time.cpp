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
  utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm);
#endif
  return tm;
}

std::string format_tm(const char* format, const std::tm& tm) {
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  return format_tm("%Y-%m-%dT%H:%M:%SZ", to_tm(t, true));
}

std::string local_time_text(const char* format, std::chrono::system_clock::time_point t) {
  return format_tm(format, to_tm(t, false));
}

}  // namespace tarnwick
