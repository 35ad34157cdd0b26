#pragma once
// Backups of a whole host: the configuration file and the files of the data directory in one
// file, encrypted under a key derived from the administrator's passphrase, in authenticated
// chunks that are written and read as a stream (docs/backup-format.md gives every byte).
//
// Taking a backup:  key = derive_backup_key(passphrase)  (or a stored BackupKey),
//                   snapshot = snapshot_data_dir(data_dir), then write_backup into a sink or
//                   write_backup_file into a folder.
// Restoring:        restore_backup checks the whole file first (verify_backup), then builds the
//                   tree beside the target and moves it into place.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace tarnwick {

inline constexpr std::string_view BACKUP_MAGIC{"TWBKUP1\n", 8};
inline constexpr int BACKUP_ITERATIONS = 600000;           // PBKDF2 rounds of a new key
inline constexpr int BACKUP_MAX_ITERATIONS = 10000000;     // more is refused when reading
inline constexpr std::size_t BACKUP_CHUNK_BYTES = 1 << 20;  // largest plaintext of one chunk
inline constexpr std::size_t BACKUP_MIN_PASSPHRASE_CHARS = 12;

// The messages a user sees.
inline constexpr const char* BACKUP_PASSPHRASE_TOO_SHORT = "备份口令至少 12 个字符";
inline constexpr const char* BACKUP_WRONG_PASSPHRASE = "备份口令不正确";
inline constexpr const char* BACKUP_DAMAGED = "备份文件不完整或已损坏";
inline constexpr const char* BACKUP_TARGET_NOT_EMPTY = "数据目录不是空的，不能恢复到这里";

// "tarnwick-backup-YYYYMMDD-HHMMSS.twbk" in local time.
std::string backup_file_name(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Throws ValueError "备份口令至少 12 个字符" for fewer than 12 characters (code points).
void check_backup_passphrase(std::string_view passphrase);

// A backup key with what derived it: key = PBKDF2-HMAC-SHA256(passphrase, salt, iterations).
// Scheduled backups keep this record (backup_key_to_json), never the passphrase: every backup
// written with it carries its salt and iterations, so the passphrase alone opens it.
struct BackupKey {
  std::string salt;  // 16 random bytes
  int iterations = BACKUP_ITERATIONS;
  std::string key;   // 32 bytes
};

// Checks the passphrase (check_backup_passphrase) and derives a key under a fresh salt.
BackupKey derive_backup_key(std::string_view passphrase, int iterations = BACKUP_ITERATIONS);

// {"kdf": "PBKDF2-HMAC-SHA256", "salt", "iterations", "key"} (bytes in URL-safe base64) and
// back; from_json throws ValueError for a record that is not of this form.
Json backup_key_to_json(const BackupKey& key);
BackupKey backup_key_from_json(const Json& record);

// ---- what a backup takes from the data directory ----------------------------------------------

// One file to back up: its path inside the backup (relative, UTF-8, "/" between components),
// where to read it, and at most how many bytes to take. `content`, when set, holds the bytes
// already read when the snapshot was taken (files that the host rewrites while running).
struct SnapshotFile {
  std::string path;
  std::filesystem::path source;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> content;
};

// A file or folder left out, with the reason.
struct SkippedFile {
  std::string path;
  std::string reason;
};

struct DataSnapshot {
  std::vector<SnapshotFile> files;
  std::vector<SkippedFile> skipped;
};

// The data directory as of now, by the rules that keep a backup consistent while the host
// runs: the operation log up to its present size; the current-source pointer read now; job
// folders only when their job has finished ("completed" or "failed", or a synchronous export
// that left "result.json" or "error.log"); library entries only when their "manifest.json"
// exists; temporary files (".tmp"), links and other non-regular files, and names that are not
// portable (is_portable_name) left out. Records are listed before what they refer to (jobs,
// then sources, then the library), so everything a listed record names is listed too.
// A missing data directory gives an empty snapshot.
DataSnapshot snapshot_data_dir(const std::filesystem::path& data_dir);

// ---- writing --------------------------------------------------------------------------------

// Receives the backup's bytes in order, in pieces of at most one chunk (about 1 MiB).
using BackupSink = std::function<void(std::string_view bytes)>;

struct BackupOptions {
  std::size_t chunk_size = BACKUP_CHUNK_BYTES;  // 1 to BACKUP_CHUNK_BYTES; tests use small ones
  // When set and true, the backup ends with std::runtime_error "backup stopped" before its next
  // chunk (a host that stops does not wait for a long backup).
  const std::atomic<bool>* stop = nullptr;
};

struct BackupReport {
  std::uint64_t files = 0;           // data-directory files in the backup
  std::uint64_t bytes = 0;           // their bytes
  std::uint64_t written = 0;         // bytes of the backup itself
  std::vector<SkippedFile> skipped;  // the snapshot's, plus files that vanished before reading
};

// Writes a backup of the configuration file's bytes and the snapshot's files into `sink`.
// Memory stays at about two chunks whatever the sizes. Each file's size is taken once when it
// is opened and exactly that many bytes are copied (at most its `limit`); a file gone by then is
// recorded as skipped; one that shrinks while read fails the backup (std::runtime_error), as do
// read errors and errors thrown by the sink. Throws ValueError for a key that is not 32 bytes.
BackupReport write_backup(const BackupSink& sink, const BackupKey& key, std::string_view config,
                          const DataSnapshot& snapshot, const BackupOptions& options = {});

// Writes the backup into `folder` (which must exist) as backup_file_name(), through the
// temporary name "<name>.part" that is renamed when the file is complete; a failed run removes
// its temporary file. Returns the final path.
struct BackupFile {
  std::filesystem::path path;
  BackupReport report;
};
BackupFile write_backup_file(const std::filesystem::path& folder, const BackupKey& key,
                             std::string_view config, const DataSnapshot& snapshot,
                             const BackupOptions& options = {});

// Deletes the oldest files named "tarnwick-backup-YYYYMMDD-HHMMSS.twbk" in `folder` beyond the
// newest `keep` (by the time in the name); other files are never touched. Returns the deleted
// paths.
std::vector<std::filesystem::path> prune_backups(const std::filesystem::path& folder, std::size_t keep);

// ---- reading --------------------------------------------------------------------------------

struct BackupEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  // When the file was last changed, nanoseconds since 1970-01-01 UTC; a restore gives the file
  // this time again (the history lists exports by the time of their records).
  std::optional<std::int64_t> modified_ns;
};

// What a checked backup holds.
struct BackupContents {
  std::string created_at;              // UtcTimestamp of the backup
  std::string config;                  // the configuration file's bytes
  std::vector<BackupEntry> files;      // the manifest, in the order of the backup
  std::vector<SkippedFile> skipped;    // what the backup left out
  std::size_t users = 0;               // accounts in the configuration's "users"
  std::size_t sources = 0;             // source records (sources/{id}/manifest.json)
  std::size_t exports = 0;             // finished exports (jobs/{id}/result.json)
};

// Reads and checks the whole backup without writing anything. Throws ValueError
// "备份口令不正确" for a wrong passphrase and "备份文件不完整或已损坏" for anything else that is
// not a whole, unaltered backup (truncated, reordered, changed, trailing bytes, a configuration
// that is not a JSON object, or a path that could leave the target folder).
BackupContents verify_backup(std::istream& in, std::string_view passphrase);
BackupContents verify_backup(const std::filesystem::path& file, std::string_view passphrase);

// Restores a backup into `data_dir`, which must not exist or be an empty folder (else ValueError
// "数据目录不是空的，不能恢复到这里"). The whole file is checked first (the errors of
// verify_backup); the tree is then written into a private folder beside `data_dir` and moved into
// place in one rename, and `write_config` is called with the configuration's bytes (the caller
// points its "dataDir" at `data_dir` and saves it). If anything fails, including `write_config`,
// nothing of the restore remains and the error reaches the caller.
using ConfigWriter = std::function<void(const std::string& config)>;
BackupContents restore_backup(const std::filesystem::path& file, std::string_view passphrase,
                              const std::filesystem::path& data_dir, const ConfigWriter& write_config);
// The same from a backup held in memory (an uploaded form part); the bytes are not copied.
BackupContents restore_backup(std::string_view backup, std::string_view passphrase,
                              const std::filesystem::path& data_dir, const ConfigWriter& write_config);

// Whether a path taken from a backup may be written below a target folder: relative, "/"
// between components, each component portable (is_portable_name), at most 1024 bytes. Drive
// letters, back-slashes, "..", "." and empty components are refused.
bool is_safe_backup_path(std::string_view path);

}  // namespace tarnwick
