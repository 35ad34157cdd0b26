#pragma once
// Backups the host takes itself: what a backup of this host reads, the schedule as the
// administrator sets it, when a scheduled backup is due, the run that writes one into the
// folder, and the thread that runs it daily.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json_text.h"
#include "store/backup.h"
#include "store/host_config.h"
#include "store/oplog.h"

namespace tarnwick {

inline constexpr std::int64_t BACKUP_KEEP_DEFAULT = 14;
inline constexpr std::int64_t BACKUP_KEEP_MAX = 365;

// What a backup of this host holds, read now: the configuration file's bytes as they are at
// this moment and the snapshot of the data directory.
struct HostSnapshot {
  std::string config;
  DataSnapshot data;
};
HostSnapshot snapshot_host(const HostConfig& config);

// The schedule as sent: "folder" (a full path: a drive, a mounted disk or a \\server\share
// path), "time" ("HH:MM"), "keep" (1 to 365, default 14) and "passphrase" (nullopt when left
// empty: the stored key stays). Throws ValueError with the reason in Chinese.
struct BackupScheduleForm {
  std::string folder;
  std::string time;
  std::int64_t keep = BACKUP_KEEP_DEFAULT;
  std::optional<std::string> passphrase;
};
BackupScheduleForm read_backup_schedule_form(const Json& body);

// The settings as the page shows them: no key.
Json public_backup_schedule(const BackupSchedule& schedule);

// The latest moment at "HH:MM" local time that is not after `now`.
std::chrono::system_clock::time_point latest_due_time(std::string_view hhmm,
                                                      std::chrono::system_clock::time_point now);

// Whether a scheduled backup is due at `now`: the latest due moment came after the last run and
// after the settings were last changed (a schedule set at 10:00 for 02:00 first runs the next
// night; a host that was off at 02:00 catches up when it runs again).
bool backup_due(const BackupSchedule& schedule, std::chrono::system_clock::time_point now);

// Runs the configured scheduled backup now: the backup is written into the folder under a
// temporary name and renamed when complete, backups beyond "keep" are deleted, the outcome is
// kept in the configuration as "lastRun" and logged as "backup.scheduled" by `actor`. A failed
// backup does not throw: the outcome carries the reason the administrators see. A run ended
// through `stop` is neither kept nor logged. Runs are serialised within the process.
BackupRun run_scheduled_backup(const HostConfig& config, const std::string& actor,
                               const std::optional<RequestContext>& request, const std::atomic<bool>* stop = nullptr);

// The thread that runs scheduled backups: it looks at the configuration every half minute
// (and when woken after a change of the settings) and runs the backup when it is due.
class BackupScheduler {
 public:
  ~BackupScheduler();
  void start();
  // Ends a running backup (its temporary file is removed) and the thread; safe to call more
  // than once and without start().
  void stop();
  void wake();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  bool woken_ = false;
  std::thread thread_;
};

BackupScheduler& backup_scheduler();

}  // namespace tarnwick
