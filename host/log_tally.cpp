/*
 * Keeps per-minute counts of events under one mutex. admit spends an address's share of individual
 * records and otherwise falls back to count, take removes the counts of ended minutes, and
 * flush_log_tally writes each removed summary as one operation-log record. Both maps key their
 * entries on the Unix minute, and each admit erases share entries of earlier minutes.
 */
#include "host/log_tally.h"

#include "common/time.h"
#include "host/access_log.h"
#include "host/config.h"

namespace tarnwick {

// Whole minutes since the epoch, truncated: a time 90 seconds after the epoch gives minute 1.
std::int64_t LogTally::minute_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}

std::string LogTally::slot(const std::string& address) {
  // Counts map entries, not distinct addresses; once both maps together hold MAX_ADDRESSES
  // entries, only addresses already present keep their own slot. Callers hold mutex_.
  if (written_.size() + counted_.size() < MAX_ADDRESSES) return address;
  for (const auto& [key, n] : written_)
    if (key.first == address) return address;
  for (const auto& [key, n] : counted_)
    if (key.first.address == address) return address;
  return "*";
}

bool LogTally::admit(const Key& key, Clock::time_point now) {
  const std::int64_t minute = minute_of(now);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shares of earlier minutes are of no more use.
    std::erase_if(written_, [minute](const auto& entry) { return entry.first.second < minute; });
    std::size_t& used = written_[{slot(key.address), minute}];
    if (used < INDIVIDUAL_RECORDS_PER_MINUTE) {
      ++used;
      return true;
    }
  }
  // Called after the lock is released, since count locks mutex_ itself.
  count(key, now);
  return false;
}

bool LogTally::count(const Key& key, Clock::time_point now) {
  const std::int64_t minute = minute_of(now);
  std::lock_guard<std::mutex> lock(mutex_);
  Key counted = key;
  counted.address = slot(key.address);
  // True only when this increment created the entry.
  return ++counted_[{counted, minute}] == 1;
}

std::vector<LogTally::Summary> LogTally::take(Clock::time_point now, bool all) {
  const std::int64_t minute = minute_of(now);
  std::vector<Summary> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = counted_.begin(); it != counted_.end();) {
    // The current minute stays unless `all`, since its counts can still grow.
    if (all || it->first.second < minute) {
      ended.push_back(Summary{it->first.first, it->first.second, it->second});
      it = counted_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

OperationRecord LogTally::record_of(const Summary& summary) {
  const Key& key = summary.key;
  Json result = Json::object();
  result["success"] = key.success;
  if (!key.success) result["error"] = key.error;
  result["count"] = summary.count;
  const auto start = Clock::time_point(std::chrono::minutes(summary.minute));
  return OperationRecord("", key.action, Json::object(), std::move(result), Json{{"minute", utc_timestamp(start)}},
                         RequestContext{key.address, key.method, key.path, ""});  // path as already logged
}

LogTally& log_tally() {
  static LogTally tally;
  return tally;
}

void flush_log_tally(bool all) {
  std::vector<LogTally::Summary> ended = log_tally().take(LogTally::Clock::now(), all);
  if (ended.empty()) return;
  try {
    const std::optional<HostConfig> config = load_config();
    // Without a configuration the taken summaries are dropped; they are already gone from the
    // tally.
    if (!config) return;
    for (const auto& summary : ended) append_operation_log(*config, LogTally::record_of(summary));
  } catch (const std::exception& e) {
    write_error_line(std::string("cannot write counted log records: ") + e.what());
  }
}

}  // namespace tarnwick
