#pragma once
// Host configuration: the start-up settings taken from the environment once, the
// configuration file (host-config.json) with its atomic owner-only write, the default data
// directory and the host's own IPv4 addresses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "store/host_config.h"

namespace tarnwick {

// Start-up settings, fixed for the life of the process.
struct StartupSettings {
  int port = 5320;                                   // "TARNWICK_PORT", then "PORT"
  std::string host = "0.0.0.0";                      // "TARNWICK_HOST", then "HOST"
  std::int64_t max_upload_bytes = 260ll << 20;      // "TARNWICK_MAX_UPLOAD_MB" in bytes
  // Request bodies of all uploads in progress together; twice the upload limit unless set,
  // never below that (one account may hold half of it, and one upload of the largest size
  // must fit in that half).
  std::int64_t max_upload_total_bytes = 520ll << 20;
  // Further names under which browsers may reach the host ("TARNWICK_ALLOWED_HOSTS",
  // comma-separated, blanks around each name dropped).
  std::vector<std::string> allowed_hosts;
  std::filesystem::path config_file;                 // "CUSTOMS_CONFIG_FILE" or the default
  std::filesystem::path app_data_root;               // root of the default paths
};

// Looks an environment variable up: nullopt when it is absent (present-but-empty is "").
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// Computes the settings from an environment. Throws ValueError naming the bad value when a
// port or a present "TARNWICK_MAX_UPLOAD_MB" or "TARNWICK_MAX_UPLOAD_TOTAL_MB" is not a
// decimal integer.
StartupSettings read_startup_settings(const EnvLookup& env);

// The settings of this process, read from the environment on first use (main calls it before
// anything else so that a bad value stops the program at start).
const StartupSettings& startup_settings();

// The application-data root: PROGRAMDATA whenever present (even empty); otherwise
// C:/ProgramData on Windows, and $XDG_DATA_HOME (when non-empty) or ~/.local/share elsewhere.
std::filesystem::path app_data_root(const EnvLookup& env);

// Normalised path text: separators unified to the platform's, repeated separators and "."
// components dropped (".." is kept), a trailing separator dropped, an empty path written
// as ".".
std::string normalized_path_text(const std::string& path);

// root/Tarnwick/data in native form.
std::string default_data_dir();

// The answer to a configuration file that does not parse.
inline constexpr const char* MSG_CONFIG_DAMAGED = "主机配置文件已损坏，请联系管理员修复或恢复备份后重试";

// What a configuration file that the access list keeps from this account reports.
inline constexpr const char* CONFIG_ACCESS_DENIED =
    "配置文件无法读取：权限不足。请用安装 Tarnwick 的账户运行，或以管理员身份修复";

// The configuration, or nullopt when the host is not configured: the file does not exist or
// holds null or an empty object. Read errors reach the caller; a file that does not parse is a
// DamagedDataError; a file the account may not read fails with CONFIG_ACCESS_DENIED.
std::optional<HostConfig> load_config();
std::optional<HostConfig> load_config_from(const std::filesystem::path& file);

// Writes the record to the configuration file through "<stem>.tmp" and one atomic replace; both files
// are created readable and writable only by the current account. Writes within this process
// are serialised. Errors reach the caller.
void save_config(const HostConfig& config);
void save_config_to(const std::filesystem::path& file, const HostConfig& config);

// Makes the configuration file (when it exists) and Tarnwick's own configuration folder (the
// default location) private, repairing their access lists; throws when that is impossible.
// Called at start and before every save: the keys never go into a place others can read.
void protect_config_location(const std::filesystem::path& file);

// One read-change-save of the configuration file as a single step: reads the current file,
// applies `change` to it and saves the result. Updates within this process run one at a time,
// so two changes made at the same moment both survive. An exception from `change` leaves the
// file untouched and reaches the caller; so does ValueError "请先初始化主机" when the host is
// not configured. Returns the saved record.
HostConfig update_config(const std::function<void(HostConfig&)>& change);

// The temporary name used by save_config: last extension replaced by ".tmp".
std::filesystem::path config_temp_path(const std::filesystem::path& file);

// The host's usable IPv4 addresses, best first; never empty ("127.0.0.1" as the fallback).
std::vector<std::string> local_ips();
std::string local_ip();

// Filtering and ordering of candidate addresses, apart from their discovery.
std::vector<std::string> rank_local_ips(const std::vector<std::string>& candidates);

}  // namespace tarnwick
