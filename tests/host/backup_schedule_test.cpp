// When a scheduled backup is due, in local time, and the schedule record as the configuration
// keeps it.
#include <gtest/gtest.h>

#include <ctime>

#include "common/time.h"
#include "host/backup_schedule.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::system_clock;

// A local date and time of this machine's time zone.
Clock::time_point local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies on that date, so the
  // helper gives the machine's real instant on both sides of a clock change.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The schedule record keeps instants as UTC timestamp text, so the local times of a case pass
// through this before going into updated_at or last_run->at.
std::string utc(Clock::time_point t) { return utc_timestamp(t); }

TEST(BackupScheduleTest, LatestDueTimeIsTodayOrYesterdayAtTheTime) {
  struct Case {
    const char* time;
    Clock::time_point now;
    Clock::time_point due;
  };
  // The due time is the newest HH:MM at or before now: at 02:29:59 on the 10th it is 02:30 on the
  // 9th, and at 08:00 on 1 March 23:59 falls on 28 February.
  const Case cases[] = {
      {"02:30", local(2026, 3, 10, 10, 0), local(2026, 3, 10, 2, 30)},
      {"02:30", local(2026, 3, 10, 2, 30), local(2026, 3, 10, 2, 30)},    // at the minute itself
      {"02:30", local(2026, 3, 10, 2, 29, 59), local(2026, 3, 9, 2, 30)},  // a second before
      {"23:59", local(2026, 3, 1, 8, 0), local(2026, 2, 28, 23, 59)},      // across a month
      {"00:00", local(2026, 1, 1, 0, 0, 1), local(2026, 1, 1, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(latest_due_time(c.time, c.now), c.due) << c.time;
}

TEST(BackupScheduleTest, DueOnceADayAfterTheSettingsAndTheLastRun) {
  const Clock::time_point now = local(2026, 3, 10, 10, 0);
  struct Case {
    const char* what;
    std::optional<Clock::time_point> updated;
    std::optional<Clock::time_point> last_run;
    bool due;
  };
  // At 10:00 with 02:30 set, the latest due time is 02:30 today; each case expects a backup only
  // when that instant is later than both the settings change and the last run, and a missing
  // change time sets no bar.
  const Case cases[] = {
      {"set this morning for 02:30: first run tomorrow", local(2026, 3, 10, 9, 0), std::nullopt, false},
      {"set yesterday, never ran: the host was off at 02:30", local(2026, 3, 9, 9, 0), std::nullopt, true},
      {"ran at 02:30 today", local(2026, 3, 9, 9, 0), local(2026, 3, 10, 2, 30, 4), false},
      {"last ran yesterday", local(2026, 3, 9, 1, 0), local(2026, 3, 9, 2, 30, 4), true},
      {"a run-now this morning counts for today", local(2026, 3, 1, 9, 0), local(2026, 3, 10, 8, 0), false},
      {"no time of change recorded", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    BackupSchedule schedule;
    schedule.time = "02:30";
    if (c.updated) schedule.updated_at = utc(*c.updated);
    if (c.last_run) {
      schedule.last_run.emplace();
      schedule.last_run->at = utc(*c.last_run);
    }
    EXPECT_EQ(backup_due(schedule, now), c.due) << c.what;
  }
  // A time without its leading zero is expected never to make a backup due.
  BackupSchedule broken;
  broken.time = "2:30";
  EXPECT_FALSE(backup_due(broken, now));
}

TEST(BackupScheduleTest, RecordKeepsUnknownKeysAndRoundTrips) {
  // The unmodelled "later" key, the nested key object and the non-ASCII error text must all come
  // back unchanged from from_json and to_json.
  const Json stored = Json::parse(R"({"folder": "D:\\备份", "time": "02:30", "keep": 5, "key": {"kdf": "PBKDF2-HMAC-SHA256"},
    "later": 1, "lastRun": {"at": "2026-03-10T02:30:00Z", "ok": false, "error": "备份文件夹不存在或无法访问：D:\\备份"}})");
  const BackupSchedule schedule = BackupSchedule::from_json(stored);
  EXPECT_EQ(schedule.keep, 5);
  ASSERT_TRUE(schedule.last_run);
  EXPECT_FALSE(schedule.last_run->ok);
  EXPECT_EQ(schedule.to_json(), stored);
  // The public form leaves the key object out.
  const Json shown = public_backup_schedule(schedule);
  EXPECT_FALSE(shown.contains("key"));
  // A record without keep gets 14.
  EXPECT_EQ(BackupSchedule::from_json(Json::parse(R"({"folder": "x"})")).keep, 14);
}

}  // namespace
}  // namespace tarnwick
