/*
 * Validates the administrator's backup-schedule form, decides when a scheduled backup is due, and
 * runs one backup into the configured folder. Each run records its outcome in the configuration
 * and the operation log. BACKUP_RUN_LOCK makes scheduled and manual runs take turns. A background
 * loop re-reads the configuration every tick or on wake() and starts a run when backup_due says
 * so. It passes its own stopping_ flag as the run's stop signal, so stop() can end a backup in
 * progress.
 */
#include "host/backup_schedule.h"

#include <filesystem>
#include <iostream>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/path_text.h"
#include "common/time.h"
#include "store/datastore.h"
#include "common/utf8.h"
#include "host/config.h"
#include "library/sources.h"
#include "platform/files.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::system_clock;

constexpr auto SCHEDULER_TICK = std::chrono::seconds(30);
// Used as the actor of scheduler-started runs; any other actor is logged with trigger "manual".
constexpr const char* SCHEDULER_ACTOR = "scheduler";

// One scheduled or run-now backup at a time: two would race for the same file name.
std::mutex BACKUP_RUN_LOCK;

// Minutes after midnight of "HH:MM" (two digits each); nullopt for anything else.
std::optional<int> minutes_of(std::string_view hhmm) {
  // Example: "02:30" gives 2*60+30 = 150. "2:30" fails the length check and "24:00" fails the
  // range check.
  if (hhmm.size() != 5 || hhmm[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (hhmm[i] < '0' || hhmm[i] > '9') return std::nullopt;
  const int h = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
  const int m = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

Clock::time_point time_of(const std::optional<std::string>& utc) {
  // A missing or unparsable timestamp becomes the earliest possible time, so backup_due treats it
  // as older than any due moment.
  if (!utc) return Clock::time_point::min();
  const std::optional<std::int64_t> seconds = parse_utc_timestamp(*utc);
  return seconds ? Clock::time_point(std::chrono::seconds(*seconds)) : Clock::time_point::min();
}

// What the administrators read about a failed backup.
std::string failure_text(const std::exception& error, const fs::path& folder) {
  std::error_code ec;
  // The error_code overload makes an unreachable folder count as not a directory instead of
  // throwing. A missing folder then explains the failure better than the exception text.
  if (!fs::is_directory(folder, ec)) return "备份文件夹不存在或无法访问：" + path_to_utf8(folder);
  return "备份失败：" + user_error_text(error);
}

}  // namespace

HostSnapshot snapshot_host(const HostConfig& config) {
  HostSnapshot snapshot;
  // The configuration first: the backup holds it as of its start.
  snapshot.config = platform::read_shared_file(startup_settings().config_file).value_or("");
  snapshot.data = snapshot_data_dir(config.data_dir().root);
  return snapshot;
}

BackupScheduleForm read_backup_schedule_form(const Json& body) {
  BackupScheduleForm form;
  const std::string folder = utf8::trim(body_text_field(body, "folder"));
  if (folder.empty()) throw ValueError("请填写备份文件夹");
  // This checks bytes, so UTF-8 multibyte sequences (all bytes 0x80 or above) pass.
  for (unsigned char c : folder)
    if (c < 0x20 || c == 0x7f) throw ValueError("备份文件夹不能包含控制字符");
  if (!path_from_utf8(folder).is_absolute())
    throw ValueError("备份文件夹请填写完整路径，例如 D:\\Tarnwick备份 或 \\\\server\\share\\tarnwick");
  form.folder = normalized_path_text(folder);
  form.time = utf8::trim(body_text_field(body, "time"));
  if (!minutes_of(form.time)) throw ValueError("备份时间请按 HH:MM 填写，例如 02:30");
  // An absent, null or empty "keep" leaves the default of 14; anything else must be an integer
  // from 1 to 365.
  if (const Json& keep = field(body, "keep"); !keep.is_null() && keep != "") {
    const std::optional<std::int64_t> n = integer_field(body, "keep");
    if (!n || *n < 1 || *n > BACKUP_KEEP_MAX) throw ValueError("保留份数请填写 1 到 365 之间的整数");
    form.keep = *n;
  }
  const std::string passphrase = body_text_field(body, "passphrase");
  // An empty passphrase leaves the field nullopt.
  if (!passphrase.empty()) {
    check_backup_passphrase(passphrase);
    form.passphrase = passphrase;
  }
  return form;
}

Json public_backup_schedule(const BackupSchedule& schedule) {
  Json out = Json::object();
  out["folder"] = schedule.folder;
  out["time"] = schedule.time;
  out["keep"] = schedule.keep;
  out["updatedAt"] = schedule.updated_at ? Json(*schedule.updated_at) : Json(nullptr);
  out["updatedBy"] = schedule.updated_by ? Json(*schedule.updated_by) : Json(nullptr);
  return out;
}

Clock::time_point latest_due_time(std::string_view hhmm, Clock::time_point now) {
  // An invalid time would fall back to midnight, but backup_due rejects invalid times before
  // calling this.
  return latest_local_time_of_day(minutes_of(hhmm).value_or(0), now);
}

bool backup_due(const BackupSchedule& schedule, Clock::time_point now) {
  if (!minutes_of(schedule.time)) return false;
  const Clock::time_point due = latest_due_time(schedule.time, now);
  const Clock::time_point last_run = schedule.last_run ? time_of(schedule.last_run->at) : Clock::time_point::min();
  // Example: the schedule is set at 10:00 for "02:00". At 10:00:30 the due moment is 02:00 that
  // day, before updatedAt, so not due. At 02:00:30 the next day it is due. Once lastRun is later
  // than that 02:00, nothing is due until the following night.
  return due > last_run && due > time_of(schedule.updated_at);
}

BackupRun run_scheduled_backup(const HostConfig& config, const std::string& actor,
                               const std::optional<RequestContext>& request, const std::atomic<bool>* stop) {
  // Held for the whole run, including recording and logging, so two runs never interleave.
  std::lock_guard<std::mutex> lock(BACKUP_RUN_LOCK);
  BackupRun run;
  run.at = utc_now();
  // An unconfigured host still gets a folder and target; the throw inside the try turns it into a
  // recorded failure.
  const BackupSchedule schedule = config.backup_schedule.value_or(BackupSchedule{});
  const fs::path folder = path_from_utf8(schedule.folder);
  Json target = Json{{"folder", schedule.folder}};
  try {
    if (!config.backup_schedule) throw ValueError("尚未设置定时备份");
    const BackupKey key = backup_key_from_json(schedule.key);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw ValueError("备份文件夹不存在或无法访问：" + schedule.folder);
    const HostSnapshot snapshot = snapshot_host(config);
    BackupOptions options;
    options.stop = stop;
    const BackupFile written = write_backup_file(folder, key, snapshot.config, snapshot.data, options);
    // Clamped to at least 1 before the size_t conversion, so a zero or negative keep cannot wrap
    // to a huge count.
    prune_backups(folder, static_cast<std::size_t>(std::max<std::int64_t>(schedule.keep, 1)));
    run.ok = true;
    run.file = path_to_utf8(written.path);
    run.files = static_cast<std::int64_t>(written.report.files);
    run.bytes = static_cast<std::int64_t>(written.report.written);
  } catch (const ValueError& e) {
    run.error = e.what();
  } catch (const std::exception& e) {
    run.error = failure_text(e, folder);
  }
  // A run ended by the host's stop is not an outcome: the next start catches up on it.
  if (!run.ok && stop && stop->load()) return run;
  try {
    // The fresh configuration is changed, so if the schedule was removed meanwhile the outcome is
    // dropped. A failed save is only reported on stderr; the run is still logged and returned.
    update_config([&](HostConfig& current) {
      if (current.backup_schedule) current.backup_schedule->last_run = run;
    });
  } catch (const std::exception& e) {
    std::cerr << "tarnwick: cannot record the backup's outcome: " << e.what() << std::endl;
  }
  Json result = run.ok ? Json{{"success", true}, {"file", *run.file}, {"files", *run.files}, {"bytes", *run.bytes}}
                       : failure_result(*run.error);
  append_operation_log(config, OperationRecord{actor, "backup.scheduled", target, result,
                                               Json{{"trigger", actor == SCHEDULER_ACTOR ? "schedule" : "manual"}},
                                               request});
  return run;
}

BackupScheduler::~BackupScheduler() { stop(); }

void BackupScheduler::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After stop() this does nothing, so a stopped scheduler cannot be restarted.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void BackupScheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Join is skipped when called on the scheduler's own thread, where it would wait on itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackupScheduler::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void BackupScheduler::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Wakes on the 30-second timeout or on wake/stop. woken_ is cleared so a single wake causes
    // only one extra check.
    changed_.wait_for(lock, SCHEDULER_TICK, [this] { return stopping_ || woken_; });
    woken_ = false;
    if (stopping_) break;
    // Released during the run so wake() and stop() are not blocked. stopping_ is atomic and is
    // read by the run without the lock.
    lock.unlock();
    try {
      const std::optional<HostConfig> config = load_config();
      if (config && config->backup_schedule && backup_due(*config->backup_schedule, Clock::now()))
        run_scheduled_backup(*config, SCHEDULER_ACTOR, std::nullopt, &stopping_);
    } catch (const std::exception& e) {
      std::cerr << "tarnwick: scheduled backup: " << e.what() << std::endl;
    }
    lock.lock();
  }
}

BackupScheduler& backup_scheduler() {
  static BackupScheduler scheduler;
  return scheduler;
}

}  // namespace tarnwick
