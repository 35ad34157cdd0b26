#pragma once
// Session tokens ended by a logout before their expiry. The host keeps the id of each such
// token (the SHA-256 of its signature) with its expiry in one JSON file beside the
// configuration file, rewritten whole through an atomic replace, so that a restart keeps
// them. Entries are dropped once their token has expired anyway.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr const char* REVOKED_SESSIONS_FILE = "revoked-sessions.json";

class RevokedSessions {
 public:
  explicit RevokedSessions(std::filesystem::path file) : file_(std::move(file)) {}

  // Whether the token id was revoked (and its token has not yet expired at `now`, Unix seconds).
  bool contains(std::string_view id, std::int64_t now);
  // Records the id with the token's expiry and saves the file. Throws when it cannot be saved.
  void revoke(std::string_view id, std::int64_t exp, std::int64_t now);

 private:
  // Reads the file on first use; a missing file is an empty list. Caller holds mutex_.
  void load();
  void prune(std::int64_t now);

  std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, std::int64_t, std::less<>> entries_;  // id -> exp
};

}  // namespace tarnwick
