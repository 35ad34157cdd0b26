/*
 * Keeps an in-memory map of revoked token ids to their expiry times, guarded by one mutex. The map
 * is read from the JSON file on the first contains or revoke call. Lookups only read the map.
 * Revoking prunes expired entries, adds the new one and rewrites the whole file through an atomic
 * replace, so after each successful revoke the file matches the map.
 */
#include "store/revoked_sessions.h"

#include "common/json_text.h"
#include "platform/files.h"
#include "store/atomic_file.h"

namespace tarnwick {

void RevokedSessions::load() {
  if (loaded_) return;
  entries_.clear();
  if (auto text = platform::read_shared_file(file_)) {
    Json stored = json_parse(*text);
    const Json* list = stored.is_object() && stored.contains("revoked") ? &stored["revoked"] : nullptr;
    if (list && list->is_array()) {
      for (const Json& entry : *list) {
        // Entries that are not objects, or lack a string id or an integer exp, are skipped rather
        // than failing the load.
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        auto exp = entry.find("exp");
        if (id != entry.end() && id->is_string() && exp != entry.end() && exp->is_number_integer())
          entries_[id->get<std::string>()] = exp->get<std::int64_t>();
      }
    }
  }
  loaded_ = true;
}

void RevokedSessions::prune(std::int64_t now) {
  // An entry whose exp equals now is kept, which agrees with the >= test in contains: a token is
  // still revoked during its last second.
  std::erase_if(entries_, [now](const auto& entry) { return entry.second < now; });
}

bool RevokedSessions::contains(std::string_view id, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  load();
  auto it = entries_.find(id);
  return it != entries_.end() && it->second >= now;
}

void RevokedSessions::revoke(std::string_view id, std::int64_t exp, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  load();
  prune(now);
  entries_[std::string(id)] = exp;
  Json list = Json::array();
  for (const auto& [key, expiry] : entries_) list.push_back(Json{{"id", key}, {"exp", expiry}});
  Json record = Json::object();
  record["revoked"] = std::move(list);
  if (file_.has_parent_path()) platform::create_private_directories(file_.parent_path());
  atomic_write_file(file_, json_indented(record), appended_temp_path(file_));
}

}  // namespace tarnwick
