#pragma once
// The host configuration record (host-config.json) with its accounts and password records.
//
// Nothing in the file is validated when it is read: a field the file lacks (or holds in another
// type) stays empty here, and the step that needs it fails when it gets there. Each record keeps
// the object it was read from, so that writing it back leaves every other key, whatever it is,
// in its place; known fields that are set are written over their key (or appended).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "store/datastore.h"

namespace tarnwick {

// The role of an account: shown, and required by the account administration.
enum class Role { Admin, Operator };

// "admin" or "operator".
std::string_view role_text(Role role);
// "admin" is the administrator; any other text counts as an operator.
Role role_from_text(std::string_view text);

// {"alg", "iterations", "salt", "hash"}.
struct PasswordRecord {
  std::string alg;
  std::optional<std::int64_t> iterations;
  std::optional<std::string> salt;  // URL-safe base64
  std::optional<std::string> hash;  // URL-safe base64

  static PasswordRecord from_json(const Json& value);
  Json to_json() const;
};

// One element of "users".
struct UserEntry {
  std::string username;
  std::optional<Role> role;  // absent: counts as an operator
  std::optional<PasswordRecord> password_hash;
  std::optional<std::string> created_at;
  std::optional<bool> disabled;
  std::optional<std::string> password_set_at;
  std::optional<std::string> disabled_at;  // "disabledAt": the last time the account was disabled
  // "sessionsValidFrom": Unix time in milliseconds of the last password change or disable;
  // sessions issued before it are refused, also after the account is enabled again.
  std::optional<std::int64_t> sessions_valid_from;
  Json stored = Json::object();  // the element as read

  Role effective_role() const { return role.value_or(Role::Operator); }
  // An object with a text "username": an element that names an account.
  bool is_account() const;
  bool is_disabled() const { return disabled.value_or(false); }

  static UserEntry from_json(const Json& value);
  Json to_json() const;
};

// The outcome of one scheduled (or run-now) backup: {"at", "ok", "file", "files", "bytes",
// "error"}, the absent ones left out.
struct BackupRun {
  std::string at;                 // UtcTimestamp of the start
  bool ok = false;
  std::optional<std::string> file;   // the backup's path
  std::optional<std::int64_t> files;  // data-directory files in it
  std::optional<std::int64_t> bytes;  // size of the backup file
  std::optional<std::string> error;  // what the administrator sees when it failed

  static BackupRun from_json(const Json& value);
  Json to_json() const;
};

// "backupSchedule": the daily backup into a folder. Holds the key derived from the passphrase
// (the record of backup_key_to_json), never the passphrase itself.
struct BackupSchedule {
  std::string folder;
  std::string time;        // "HH:MM", local time
  std::int64_t keep = 14;  // backups kept in the folder
  Json key = Json::object();
  std::optional<std::string> updated_at;
  std::optional<std::string> updated_by;
  std::optional<BackupRun> last_run;
  Json stored = Json::object();  // the object as read

  static BackupSchedule from_json(const Json& value);
  Json to_json() const;
};

struct HostConfig {
  std::optional<std::int64_t> version;
  std::optional<std::string> created_at;
  std::optional<std::string> data_dir_text;  // "dataDir"
  std::optional<std::string> app_secret;
  std::optional<std::string> file_master_key;
  std::optional<std::vector<UserEntry>> users;
  std::optional<std::string> data_dir_updated_at;
  std::optional<std::string> data_dir_updated_by;
  std::optional<BackupSchedule> backup_schedule;  // "backupSchedule"
  Json stored = Json::object();  // the object as read

  // The data directory; ValueError "configuration has no dataDir" without one.
  DataDir data_dir() const;

  // The configuration of a file's content, or nullopt when the host is not configured by it
  // (null, or an empty object).
  static std::optional<HostConfig> from_json(const Json& value);
  Json to_json() const;
};

// The first entry with exactly this name that is not disabled, or nullptr.
const UserEntry* find_user(const HostConfig& config, std::string_view username);

// Whether two account names count as the same account (utf8::fold_name: letter case and
// full-width forms do not count).
bool same_account_name(std::string_view a, std::string_view b);

// The account a login names: the enabled entry with exactly this name, else the first enabled
// one whose name is the same after folding; nullptr when there is none.
const UserEntry* find_login_user(const HostConfig& config, std::string_view typed);

}  // namespace tarnwick
