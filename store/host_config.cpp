/*
 * Converts the host configuration object and its account, password and backup records between JSON
 * and typed fields, and looks accounts up by name. Reading takes a known field only when it has
 * the expected JSON type and leaves it unset otherwise. Writing starts from the object that was
 * read, so unknown keys survive, and put overwrites only the fields that are set. PasswordRecord
 * and BackupRun keep no such object, and the lookups skip non-account and disabled entries.
 */
#include "store/host_config.h"

#include "common/utf8.h"

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/path_text.h"

namespace tarnwick {
namespace {

std::optional<std::string> text_of(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  // Any value that is not a JSON string reads as unset, so a number stored under a text key counts
  // as absent.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> integer_of(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  // Signed and unsigned integers are accepted; a floating-point value reads as unset.
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  return integer_field(record, key);
}

// Writes a set field over its key (in place, or appended); an unset one leaves the stored
// value as it is.
template <class T, class Convert>
void put(Json& out, const char* key, const std::optional<T>& value, Convert convert) {
  if (value) out[key] = convert(*value);
}
template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
  put(out, key, value, [](const T& v) { return Json(v); });
}

// Arrays, numbers and null become an empty object so that keys can be written into it.
Json object_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }

}  // namespace

std::string_view role_text(Role role) { return role == Role::Admin ? "admin" : "operator"; }

// Only the exact text "admin" maps to Admin; "Admin" or "viewer" both count as operators.
Role role_from_text(std::string_view text) { return text == "admin" ? Role::Admin : Role::Operator; }

PasswordRecord PasswordRecord::from_json(const Json& value) {
  PasswordRecord r;
  // An absent "alg" reads as "", and to_json then writes "alg": "" because alg is always written.
  r.alg = text_of(value, "alg").value_or("");
  r.iterations = integer_of(value, "iterations");
  r.salt = text_of(value, "salt");
  r.hash = text_of(value, "hash");
  return r;
}

Json PasswordRecord::to_json() const {
  // This starts from an empty object, so keys of the stored passwordHash other than these four are
  // not written back.
  Json out = Json::object();
  out["alg"] = alg;
  put(out, "iterations", iterations);
  put(out, "salt", salt);
  put(out, "hash", hash);
  return out;
}

UserEntry UserEntry::from_json(const Json& value) {
  UserEntry e;
  e.stored = value;
  e.username = text_of(value, "username").value_or("");
  if (auto role = text_of(value, "role"); role && !role->empty()) e.role = role_from_text(*role);
  if (field(value, "passwordHash").is_object()) e.password_hash = PasswordRecord::from_json(field(value, "passwordHash"));
  e.created_at = text_of(value, "createdAt");
  if (field(value, "disabled").is_boolean()) e.disabled = field(value, "disabled").get<bool>();
  e.password_set_at = text_of(value, "passwordSetAt");
  e.disabled_at = text_of(value, "disabledAt");
  if (field(value, "sessionsValidFrom").is_number_integer())
    e.sessions_valid_from = field(value, "sessionsValidFrom").get<std::int64_t>();
  return e;
}

Json UserEntry::to_json() const {
  // A non-object element, such as a string or null in the array, goes back unchanged when no name
  // is set.
  if (!stored.is_object() && username.empty()) return stored;  // an element that is no account
  Json out = object_or_empty(stored);
  // The name is written when set or when the element had the key, so a cleared name is stored as
  // "".
  if (!username.empty() || out.contains("username")) out["username"] = username;
  // A role text read as it was stays as it was, also one that only counts as an operator.
  if (role && !(text_of(stored, "role") && role_from_text(*text_of(stored, "role")) == *role))
    out["role"] = std::string(role_text(*role));
  put(out, "passwordHash", password_hash, [](const PasswordRecord& p) { return p.to_json(); });
  put(out, "createdAt", created_at);
  put(out, "disabled", disabled);
  put(out, "passwordSetAt", password_set_at);
  put(out, "disabledAt", disabled_at);
  put(out, "sessionsValidFrom", sessions_valid_from);
  return out;
}

BackupRun BackupRun::from_json(const Json& value) {
  BackupRun r;
  r.at = text_of(value, "at").value_or("");
  r.ok = field(value, "ok").is_boolean() && field(value, "ok").get<bool>();
  r.file = text_of(value, "file");
  r.files = integer_of(value, "files");
  r.bytes = integer_of(value, "bytes");
  r.error = text_of(value, "error");
  return r;
}

Json BackupRun::to_json() const {
  Json out = Json::object();
  // "at" and "ok" are always written, the optional keys only when set; other keys of lastRun are
  // not kept.
  out["at"] = at;
  out["ok"] = ok;
  put(out, "file", file);
  put(out, "files", files);
  put(out, "bytes", bytes);
  put(out, "error", error);
  return out;
}

BackupSchedule BackupSchedule::from_json(const Json& value) {
  BackupSchedule s;
  s.stored = object_or_empty(value);
  s.folder = text_of(value, "folder").value_or("");
  s.time = text_of(value, "time").value_or("");
  // 14 is used when "keep" is absent or not an integer.
  s.keep = integer_of(value, "keep").value_or(14);
  s.key = object_or_empty(field(value, "key"));
  s.updated_at = text_of(value, "updatedAt");
  s.updated_by = text_of(value, "updatedBy");
  if (field(value, "lastRun").is_object()) s.last_run = BackupRun::from_json(field(value, "lastRun"));
  return s;
}

Json BackupSchedule::to_json() const {
  // folder, time, keep and key are always written, so a schedule read without them gains "", "",
  // 14 and {}.
  Json out = stored;
  out["folder"] = folder;
  out["time"] = time;
  out["keep"] = keep;
  out["key"] = key;
  put(out, "updatedAt", updated_at);
  put(out, "updatedBy", updated_by);
  put(out, "lastRun", last_run, [](const BackupRun& run) { return run.to_json(); });
  return out;
}

DataDir HostConfig::data_dir() const {
  if (!data_dir_text) throw ValueError("configuration has no dataDir");
  // The text is only converted to a path; nothing here checks that it is absolute or that it
  // exists.
  return DataDir{path_from_utf8(*data_dir_text)};
}

std::optional<HostConfig> HostConfig::from_json(const Json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  HostConfig c;
  c.stored = value;
  c.version = integer_of(value, "version");
  c.created_at = text_of(value, "createdAt");
  c.data_dir_text = text_of(value, "dataDir");
  c.app_secret = text_of(value, "appSecret");
  c.file_master_key = text_of(value, "fileMasterKey");
  // users stays unset unless the key holds an array; every element is converted, whether it names
  // an account or not.
  if (const Json& users = field(value, "users"); users.is_array()) {
    c.users.emplace();
    for (const Json& entry : users) c.users->push_back(UserEntry::from_json(entry));
  }
  c.data_dir_updated_at = text_of(value, "dataDirUpdatedAt");
  c.data_dir_updated_by = text_of(value, "dataDirUpdatedBy");
  if (field(value, "backupSchedule").is_object())
    c.backup_schedule = BackupSchedule::from_json(field(value, "backupSchedule"));
  return c;
}

Json HostConfig::to_json() const {
  Json out = object_or_empty(stored);
  put(out, "version", version);
  put(out, "createdAt", created_at);
  put(out, "dataDir", data_dir_text);
  put(out, "appSecret", app_secret);
  put(out, "fileMasterKey", file_master_key);
  put(out, "users", users, [](const std::vector<UserEntry>& list) {
    Json array = Json::array();
    for (const UserEntry& entry : list) array.push_back(entry.to_json());
    return array;
  });
  put(out, "dataDirUpdatedAt", data_dir_updated_at);
  put(out, "dataDirUpdatedBy", data_dir_updated_by);
  put(out, "backupSchedule", backup_schedule, [](const BackupSchedule& s) { return s.to_json(); });
  return out;
}

// This looks at stored, not at username, so an entry built in memory with only a name set is not
// an account until it has been written and read back.
bool UserEntry::is_account() const { return text_of(stored, "username").has_value(); }

const UserEntry* find_user(const HostConfig& config, std::string_view username) {
  if (!config.users) return nullptr;
  for (const UserEntry& entry : *config.users) {
    // Names compare byte for byte and the first match wins; disabled entries are passed over even
    // when their name matches.
    if (!entry.is_account() || entry.username != username || entry.is_disabled()) continue;
    return &entry;
  }
  return nullptr;
}

bool same_account_name(std::string_view a, std::string_view b) { return utf8::fold_name(a) == utf8::fold_name(b); }

const UserEntry* find_login_user(const HostConfig& config, std::string_view typed) {
  // The exact match is tried over the whole list first, so with entries "Ann" then "ann", typing
  // "ann" finds the second entry.
  if (const UserEntry* exact = find_user(config, typed)) return exact;
  if (!config.users) return nullptr;
  const std::string folded = utf8::fold_name(typed);
  for (const UserEntry& entry : *config.users) {
    if (entry.is_account() && !entry.is_disabled() && utf8::fold_name(entry.username) == folded) return &entry;
  }
  return nullptr;
}

}  // namespace tarnwick
