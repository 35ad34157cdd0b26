#pragma once
// Operation-log records that anybody can cause without logging in (failed logins, refusals by
// the login throttle and by the connection limits, logouts without a session) are bounded per
// client address: each minute an address gets at most INDIVIDUAL_RECORDS_PER_MINUTE records of
// its own; refusals by the limits, and whatever exceeds that share, are counted and written as
// one record per address, action and outcome when the minute is over, with the count.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "store/host_config.h"
#include "store/oplog.h"

namespace tarnwick {

// The action of a counted refusal by the login throttle or the connection limits.
inline constexpr const char* ACTION_THROTTLED = "auth.login.throttled";

class LogTally {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t INDIVIDUAL_RECORDS_PER_MINUTE = 5;
  // Addresses counted at once; beyond them further addresses are counted together as "*".
  static constexpr std::size_t MAX_ADDRESSES = 4096;

  // What a counted record says: the address and request, the action and its outcome.
  struct Key {
    std::string address;
    std::string method;
    std::string path;
    std::string action;
    bool success = false;
    std::string error;
    auto tie() const { return std::tie(address, method, path, action, success, error); }
    bool operator<(const Key& other) const { return tie() < other.tie(); }
  };
  struct Summary {
    Key key;
    std::int64_t minute = 0;  // Unix minutes
    std::size_t count = 0;
  };

  // Whether the address may still write a record of its own in the minute of `now`; when it
  // may, its share of the minute shrinks by one, else the record is counted under `key`.
  bool admit(const Key& key, Clock::time_point now = Clock::now());
  // Counts one event under `key` (nothing is written now); true for the first event of its key
  // in that minute.
  bool count(const Key& key, Clock::time_point now = Clock::now());
  // The counts of minutes that ended before the minute of `now`, removed from the tally;
  // with `all`, every count.
  std::vector<Summary> take(Clock::time_point now, bool all = false);

  // The record of one summary: actor "anonymous", target {}, the request's address, method and
  // path, result {"success", "error" (when failed), "count"}, details {"minute": the minute's
  // start as a UTC timestamp}.
  static OperationRecord record_of(const Summary& summary);

 private:
  static std::int64_t minute_of(Clock::time_point t);
  std::string slot(const std::string& address);  // the address, or "*" when too many are counted

  std::mutex mutex_;
  std::map<std::pair<std::string, std::int64_t>, std::size_t> written_;  // records of their own
  std::map<std::pair<Key, std::int64_t>, std::size_t> counted_;
};

// The tally of this process.
LogTally& log_tally();

// Writes the counted records of ended minutes (with `all`, of every minute) to the operation
// log of the configuration as it is now; nothing when the host is not configured.
void flush_log_tally(bool all = false);

}  // namespace tarnwick
