// Backups: what a snapshot takes while the host runs, the round trip through restore, and every
// way a damaged, altered or hostile backup must be refused before anything is written.
#include "store/backup.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/path_text.h"
#include "store/atomic_file.h"
#include "store/crypto.h"
#include "tests/support/scratch_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::string kPassphrase = "办公室的备份口令 2025";
const std::string kConfig =
    R"({"version": 1, "dataDir": "/old/data", "users": [{"username": "admin"}, {"username": "李雷"}]})";

// One key for the whole run: deriving costs 600,000 PBKDF2 rounds.
const BackupKey& test_key() {
  static const BackupKey key = derive_backup_key(kPassphrase);
  return key;
}

std::string digest_hex(const std::string& bytes) { return sha256_hex(bytes); }

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// `path` below `root` as UTF-8 text with "/" separators.
std::string relative_text(const fs::path& path, const fs::path& root) {
  std::string text;
  for (const fs::path& part : path.lexically_relative(root)) {
    if (!text.empty()) text += '/';
    text += path_to_utf8(part);
  }
  return text;
}

// Every regular file below `root` by its "/"-separated relative path.
std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[relative_text(entry.path(), root)] = read_whole_file(entry.path());
  return files;
}

std::string backup_bytes(const std::string& config, const DataSnapshot& snapshot, std::size_t chunk_size) {
  std::string out;
  write_backup([&](std::string_view bytes) { out += bytes; }, test_key(), config, snapshot,
               BackupOptions{chunk_size});
  return out;
}

// Offsets of the chunk frames (the first one after magic, length, header and header digest).
std::vector<std::size_t> frame_offsets(const std::string& backup) {
  const std::size_t header_size = (static_cast<unsigned char>(backup[8]) << 24) |
                                  (static_cast<unsigned char>(backup[9]) << 16) |
                                  (static_cast<unsigned char>(backup[10]) << 8) |
                                  static_cast<unsigned char>(backup[11]);
  std::vector<std::size_t> offsets;
  for (std::size_t at = 12 + header_size + 32; at < backup.size();) {
    offsets.push_back(at);
    const std::size_t n = ((static_cast<unsigned char>(backup[at]) & 0x7F) << 24) |
                          (static_cast<unsigned char>(backup[at + 1]) << 16) |
                          (static_cast<unsigned char>(backup[at + 2]) << 8) |
                          static_cast<unsigned char>(backup[at + 3]);
    at += 4 + n + GCM_TAG_BYTES;
  }
  return offsets;
}

class BackupTest : public test::ScratchDirTest {
 protected:
  // A data directory as the host leaves it while an export runs and an upload is being stored.
  void SetUp() override {
    put(data_ / "audit/operation-log.jsonl", "{\"action\":\"host.setup\"}\n");
    put(data_ / "jobs/20250101-090000-aaaaaaaa/progress.json", R"({"status": "completed", "progress": 100})");
    put(data_ / "jobs/20250101-090000-aaaaaaaa/result.json", R"({"ok": true})");
    put(data_ / "jobs/20250101-090000-aaaaaaaa/outputs/generated-output.enc", random_bytes(300));
    put(data_ / "jobs/20250101-090500-bbbbbbbb/progress.json", R"({"status": "failed", "progress": 38})");
    put(data_ / "jobs/20250101-090500-bbbbbbbb/error.log", "生成失败");
    put(data_ / "jobs/20250101-091000-cccccccc/result.json", R"({"ok": true})");  // synchronous export
    put(data_ / "jobs/20250101-092000-dddddddd/progress.json", R"({"status": "running", "progress": 38})");
    put(data_ / "jobs/20250101-092000-dddddddd/inputs.json", "{}");
    put(data_ / "jobs/20250101-093000-eeeeeeee/inputs.json", "{}");  // synchronous, still running
    put(data_ / "sources/current.json", R"({"sourceId": "20250101-080000-11111111"})");
    put(data_ / "sources/20250101-080000-11111111/manifest.json", R"({"files": {}})");
    put(data_ / "uploads/20250101-075900-22222222/manifest.json", R"({"kind": "merge"})");
    put(data_ / "uploads/20250101-075900-22222222/file.enc", random_bytes(200));
    put(data_ / "uploads/20250101-095900-33333333/file.enc", random_bytes(50));  // being stored
    put(data_ / "sources/current.json.tmp", "{");
    put(data_ / "报关资料/空文件.txt", "");
  }

  // The files a backup of SetUp's tree must hold.
  std::map<std::string, std::string> expected_tree() {
    std::map<std::string, std::string> files = read_tree(data_);
    for (const char* left_out :
         {"jobs/20250101-092000-dddddddd/progress.json", "jobs/20250101-092000-dddddddd/inputs.json",
          "jobs/20250101-093000-eeeeeeee/inputs.json", "uploads/20250101-095900-33333333/file.enc",
          "sources/current.json.tmp"})
      EXPECT_EQ(files.erase(left_out), 1u) << left_out;
    return files;
  }

  fs::path write_backup_to(const std::string& bytes, const std::string& name = "backup.twbk") {
    const fs::path path = in_ / name;
    put(path, bytes);
    return path;
  }

  // Restores into out/data, expecting a refusal with `message` that leaves out/ empty.
  void expect_refused(const fs::path& backup, const std::string& passphrase, const std::string& message,
                      const std::string& label) {
    bool config_written = false;
    try {
      restore_backup(backup, passphrase, target_, [&](const std::string&) { config_written = true; });
      ADD_FAILURE() << label << ": restored";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message) << label;
    }
    EXPECT_FALSE(config_written) << label;
    EXPECT_TRUE(fs::is_empty(out_)) << label;
  }

  fs::path data_ = dir_ / "in/data";
  fs::path in_ = dir_ / "in";
  fs::path out_ = [this] {
    fs::create_directories(dir_ / "out");
    return dir_ / "out";
  }();
  fs::path target_ = out_ / "data";
};

TEST_F(BackupTest, RestoreGivesBackEveryFinishedFileAndTheConfiguration) {
  // Two results of the same second, the later one finished first: their times come back to the
  // nanosecond, so the history lists them in the same order.
  const fs::path first_result = data_ / "jobs/20250101-090000-aaaaaaaa/result.json";
  const fs::path second_result = data_ / "jobs/20250101-091000-cccccccc/result.json";
  const auto moment = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(first_result, moment + std::chrono::nanoseconds(700));
  fs::last_write_time(second_result, moment + std::chrono::nanoseconds(300));
  const DataSnapshot snapshot = snapshot_data_dir(data_);
  // Small chunks: the files and records cross many chunk boundaries.
  const fs::path backup = write_backup_to(backup_bytes(kConfig, snapshot, 64));
  std::string config;
  const BackupContents contents =
      restore_backup(backup, kPassphrase, target_, [&](const std::string& bytes) { config = bytes; });

  EXPECT_EQ(config, kConfig);
  const std::map<std::string, std::string> expected = expected_tree();
  EXPECT_EQ(read_tree(target_), expected);
  for (const char* top : {"jobs", "sources", "uploads", "audit"}) EXPECT_TRUE(fs::is_directory(target_ / top));
  EXPECT_EQ(contents.users, 2u);
  EXPECT_EQ(contents.sources, 1u);
  EXPECT_EQ(contents.exports, 2u);  // the background and the synchronous export that finished
  ASSERT_EQ(contents.files.size(), expected.size());
  for (const BackupEntry& entry : contents.files) {
    ASSERT_TRUE(expected.count(entry.path)) << entry.path;
    EXPECT_EQ(entry.size, expected.at(entry.path).size());
    EXPECT_EQ(entry.sha256, digest_hex(expected.at(entry.path)));
  }
  std::map<std::string, std::string> skipped;
  for (const SkippedFile& s : contents.skipped) skipped[s.path] = s.reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {"jobs/20250101-092000-dddddddd", "job not finished"},
                         {"jobs/20250101-093000-eeeeeeee", "job not finished"},
                         {"sources/current.json.tmp", "temporary file"},
                         {"uploads/20250101-095900-33333333", "library entry incomplete"}}));
  EXPECT_EQ(fs::last_write_time(target_ / "jobs/20250101-090000-aaaaaaaa/result.json"),
            fs::last_write_time(first_result));
  EXPECT_EQ(fs::last_write_time(target_ / "jobs/20250101-091000-cccccccc/result.json"),
            fs::last_write_time(second_result));
  // Nothing of the restore's private working folder stays beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

// What the host changes after the backup started stays out of it: the log beyond its length at
// the start, a newer current-source pointer, files made later. A file that grows while it is
// copied is taken at the length it had when opened; one removed before it is read is recorded.
TEST_F(BackupTest, SnapshotHoldsTheStateAtItsStart) {
  const std::string log_at_start = read_whole_file(data_ / "audit/operation-log.jsonl");
  const std::string pointer_at_start = read_whole_file(data_ / "sources/current.json");
  const std::string big = random_bytes(5000);
  put(data_ / "uploads/20250101-075900-22222222/file.enc", big);
  const DataSnapshot snapshot = snapshot_data_dir(data_);

  append_to_file(data_ / "audit/operation-log.jsonl", "{\"action\":\"auth.login\"}\n");
  put(data_ / "sources/current.json", R"({"sourceId": "20250102-080000-99999999"})");
  put(data_ / "sources/20250102-080000-99999999/manifest.json", "{}");
  fs::remove(data_ / "jobs/20250101-090000-aaaaaaaa/result.json");

  std::string bytes;
  bool grown = false;
  BackupReport report = write_backup(
      [&](std::string_view piece) {
        bytes += piece;
        // Once the copy of the big file is under way, it grows.
        if (!grown && bytes.size() > 3000) {
          append_to_file(data_ / "uploads/20250101-075900-22222222/file.enc", "appended later");
          grown = true;
        }
      },
      test_key(), kConfig, snapshot, BackupOptions{256});
  ASSERT_TRUE(grown);
  EXPECT_EQ(report.skipped.back().path, "jobs/20250101-090000-aaaaaaaa/result.json");
  EXPECT_EQ(report.skipped.back().reason, "vanished before it was read");

  restore_backup(std::string_view(bytes), kPassphrase, target_, [](const std::string&) {});  // from memory
  const std::map<std::string, std::string> restored = read_tree(target_);
  EXPECT_EQ(restored.at("audit/operation-log.jsonl"), log_at_start);
  EXPECT_EQ(restored.at("sources/current.json"), pointer_at_start);
  EXPECT_EQ(restored.at("uploads/20250101-075900-22222222/file.enc"), big);
  EXPECT_FALSE(restored.count("sources/20250102-080000-99999999/manifest.json"));
  EXPECT_FALSE(restored.count("jobs/20250101-090000-aaaaaaaa/result.json"));
}

// Every alteration of the file is refused before anything is written, and a wrong passphrase
// is told apart from damage.
TEST_F(BackupTest, AlteredBackupsAreRefusedAndLeaveNothingBehind) {
  const std::string good = backup_bytes(kConfig, snapshot_data_dir(data_), 64);
  const std::vector<std::size_t> frames = frame_offsets(good);
  ASSERT_GT(frames.size(), 10u);
  auto flipped = [&](std::size_t at, unsigned char mask = 0x01) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  // Two chunks change places. Inside a run of equal bytes both hold the same plaintext, so only
  // the chunk index bound into nonce and additional data can tell.
  put(in_ / "z.bin", std::string(3000, 'z'));
  const std::string runs = backup_bytes(kConfig, DataSnapshot{{{"z.bin", in_ / "z.bin", {}, {}}}, {}}, 64);
  const std::vector<std::size_t> run_frames = frame_offsets(runs);
  const std::size_t frame_size = run_frames[11] - run_frames[10];
  std::string swapped = runs;
  swapped.replace(run_frames[10], frame_size, runs.substr(run_frames[20], frame_size));
  swapped.replace(run_frames[20], frame_size, runs.substr(run_frames[10], frame_size));
  ASSERT_NE(swapped, runs);

  struct Case {
    std::string label;
    std::string bytes;
    std::string passphrase = kPassphrase;
    std::string message = BACKUP_DAMAGED;
  };
  const std::vector<Case> cases = {
      {"wrong passphrase", good, "另一个备份口令 2025", BACKUP_WRONG_PASSPHRASE},
      {"empty file", ""},
      {"not a backup", "TWKENC1\n" + good.substr(8)},
      {"cut inside the header", good.substr(0, 40)},
      {"cut after the header", good.substr(0, frames[0])},
      {"cut at a chunk boundary", good.substr(0, frames[5])},
      {"cut inside the last chunk", good.substr(0, good.size() - 3)},
      {"byte appended", good + "x"},
      {"header byte flipped", flipped(30)},
      {"header digest flipped", flipped(frames[0] - 1)},
      {"chunk length flipped", flipped(frames[3] + 3)},
      {"last-chunk flag set early", flipped(frames[3], 0x80)},
      {"ciphertext byte flipped", flipped(frames[4] + 10)},
      {"tag byte flipped", flipped(frames[5] - 2)},
      {"two chunks swapped", swapped},
      {"first chunk dropped",
       good.substr(0, frames[0]) + good.substr(frames[1])},
  };
  for (const Case& c : cases) expect_refused(write_backup_to(c.bytes, "case.twbk"), c.passphrase, c.message, c.label);
}

// Re-encrypts the single chunk of a backup after `edit` changed its plaintext, as somebody who
// knows the passphrase could: the reader must still refuse paths that leave the target.
std::string reseal(const std::string& backup, const BackupKey& key,
                   const std::function<void(std::string&)>& edit) {
  const std::vector<std::size_t> frames = frame_offsets(backup);
  EXPECT_EQ(frames.size(), 1u);
  const std::size_t header_size = frames[0] - 12 - 32;
  const Json header = json_parse(backup.substr(12, header_size));
  const std::string file_key =
      hmac_sha256(key.key, "tarnwick-backup file key" + b64_decode(header["fileSalt"].get<std::string>()));
  const std::string digest = backup.substr(frames[0] - 32, 32);
  const std::string nonce = std::string(8, '\0') + std::string("\0\0\0\1", 4);  // chunk 0, last
  const std::string aad = digest + std::string(8, '\0') + std::string(1, '\1');
  const std::size_t n = backup.size() - frames[0] - 4 - GCM_TAG_BYTES;
  std::string plain(n, '\0');
  EXPECT_TRUE(aes256_gcm_decrypt(file_key, nonce, aad, std::string_view(backup).substr(frames[0] + 4, n),
                                 std::string_view(backup).substr(frames[0] + 4 + n), plain.data()));
  edit(plain);
  std::string out = backup.substr(0, frames[0] + 4);
  out.resize(frames[0] + 4 + n + GCM_TAG_BYTES);
  aes256_gcm_encrypt(file_key, nonce, aad, plain, out.data() + frames[0] + 4, out.data() + frames[0] + 4 + n);
  return out;
}

TEST_F(BackupTest, PathsThatLeaveTheTargetAreRefused) {
  struct PathCase {
    std::string path;
    bool safe;
  };
  const std::vector<PathCase> paths = {
      {"audit/operation-log.jsonl", true}, {"报关资料/空文件.txt", true}, {"a", true},
      {"", false}, {"/etc/passwd", false}, {"../x", false}, {"a/../../x", false}, {"./a", false},
      {"a//b", false}, {"a/", false}, {"C:/x", false}, {"C:x", false}, {"a\\..\\x", false},
      {"nul.txt", false}, {"a/con", false}, {"a./b", false}, {"a /b", false}, {"a\x01", false},
      {"\xff\xfe", false}, {std::string(1025, 'a'), false}};
  for (const PathCase& c : paths) EXPECT_EQ(is_safe_backup_path(c.path), c.safe) << c.path;

  // A backup whose entry is renamed inside the encryption, with the manifest renamed alike.
  DataSnapshot snapshot;
  put(in_ / "evil.txt", "owned");
  snapshot.files.push_back({"ab/evil.txt", in_ / "evil.txt", std::nullopt, std::nullopt});
  const std::string clean = backup_bytes(kConfig, snapshot, BACKUP_CHUNK_BYTES);
  for (const std::string hostile : {"../evil.txt", "C:/evil.txt", "ab\\evil.txt", "/b/evil.txt"}) {
    const std::string bytes = reseal(clean, test_key(), [&](std::string& plain) {
      for (std::size_t at; (at = plain.find("ab/evil.txt")) != std::string::npos;)
        plain.replace(at, hostile.size(), hostile);
    });
    expect_refused(write_backup_to(bytes, "hostile.twbk"), kPassphrase, BACKUP_DAMAGED, hostile);
    EXPECT_FALSE(fs::exists(out_.parent_path() / "evil.txt"));
  }
  // The resealing itself keeps a backup valid: the same edit with a harmless name restores.
  const std::string renamed = reseal(clean, test_key(), [](std::string& plain) {
    for (std::size_t at; (at = plain.find("ab/evil.txt")) != std::string::npos;) plain.replace(at, 11, "cd/fine.txt");
  });
  restore_backup(write_backup_to(renamed, "renamed.twbk"), kPassphrase, target_, [](const std::string&) {});
  EXPECT_EQ(read_whole_file(target_ / "cd/fine.txt"), "owned");
}

// A reader written from docs/backup-format.md alone (Python, python3-cryptography) opens our
// backup and finds the same files, and refuses a wrong passphrase and a changed byte.
TEST_F(BackupTest, IndependentReaderFromTheFormatDocumentAgrees) {
  TARNWICK_REQUIRE_TOOL(std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") == 0,
                        "python3-cryptography");
  const fs::path reader = fs::path(TARNWICK_STORE_TEST_DIR) / "backup_reader.py";
  const std::string good = backup_bytes(kConfig, snapshot_data_dir(data_), 100);
  auto run = [&](const std::string& bytes, const std::string& passphrase) {
    const fs::path backup = write_backup_to(bytes, "python.twbk");
    fs::remove_all(out_ / "python");
    fs::create_directories(out_ / "python");
    const fs::path log = out_ / "python.log";
    const std::string command = "/usr/bin/python3 '" + reader.string() + "' '" + backup.string() + "' '" +
                                passphrase + "' '" + (out_ / "python").string() + "' >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return std::make_pair(status, read_whole_file(log));
  };

  const auto [status, output] = run(good, kPassphrase);
  ASSERT_EQ(status, 0) << output;
  const Json manifest = json_parse(output);
  EXPECT_EQ(read_whole_file(out_ / "python/config"), kConfig);
  EXPECT_EQ(read_tree(out_ / "python/files"), expected_tree());
  EXPECT_EQ(manifest["files"].size(), expected_tree().size());
  EXPECT_EQ(manifest["skipped"].size(), 4u);

  EXPECT_NE(run(good, "另一个备份口令 2025").second.find("wrong passphrase"), std::string::npos);
  std::string changed = good;
  changed[changed.size() / 2] ^= 0x20;
  EXPECT_NE(run(changed, kPassphrase).second.find("damaged"), std::string::npos);
}

TEST_F(BackupTest, RestoreNeedsAnEmptyTargetAndUndoesItselfWhenTheConfigurationFails) {
  const fs::path backup = write_backup_to(backup_bytes(kConfig, snapshot_data_dir(data_), 4096));
  put(target_ / "old.txt", "kept");
  try {
    restore_backup(backup, kPassphrase, target_, [](const std::string&) {});
    ADD_FAILURE() << "restored over a non-empty folder";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), BACKUP_TARGET_NOT_EMPTY);
  }
  EXPECT_EQ(read_tree(out_), (std::map<std::string, std::string>{{"data/old.txt", "kept"}}));

  fs::remove(target_ / "old.txt");  // an existing empty folder is a fine target
  EXPECT_THROW(restore_backup(backup, kPassphrase, target_,
                              [](const std::string&) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(fs::is_empty(target_));
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);

  // Folders made above a new target go too.
  EXPECT_THROW(restore_backup(backup, kPassphrase, out_ / "new/place/data",
                              [](const std::string&) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(out_ / "new"));

  restore_backup(backup, kPassphrase, target_, [](const std::string&) {});
  EXPECT_EQ(read_tree(target_), expected_tree());
}

TEST(BackupKeyTest, PassphraseLengthCountsCharacters) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"abcdefghijk", false},
                                         {"abcdefghijkl", true},
                                         {"一二三四五六七八九十一", false},  // 33 bytes, 11 characters
                                         {"一二三四五六七八九十一二", true}}) {
    if (c.accepted) {
      EXPECT_NO_THROW(check_backup_passphrase(c.passphrase)) << c.passphrase;
    } else {
      try {
        derive_backup_key(c.passphrase);
        ADD_FAILURE() << c.passphrase;
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), BACKUP_PASSPHRASE_TOO_SHORT);
      }
    }
  }
}

// A scheduled backup keeps only the derived key; every backup it writes opens with the
// passphrase, and no two share their chunk keys although the stored key is the same.
TEST(BackupKeyTest, StoredKeyWritesBackupsThatThePassphraseOpens) {
  const Json stored = backup_key_to_json(test_key());
  const BackupKey key = backup_key_from_json(json_parse(json_compact(stored)));
  EXPECT_EQ(key.key, test_key().key);
  EXPECT_THROW(backup_key_from_json(Json{{"kdf", "PBKDF2-HMAC-SHA256"}, {"salt", "AAAA"}}), ValueError);

  auto write = [&] {
    std::string out;
    write_backup([&](std::string_view b) { out += b; }, key, kConfig, DataSnapshot{});
    return out;
  };
  const std::string first = write(), second = write();
  const std::size_t body = frame_offsets(first)[0];
  EXPECT_NE(first.substr(body), second.substr(body));  // same plaintext, other ciphertext
  std::istringstream in(second);
  EXPECT_EQ(verify_backup(in, kPassphrase).config, kConfig);
}

TEST_F(BackupTest, ScheduledFilesAreRenamedWhenCompleteAndTheOldestPruned) {
  const fs::path folder = dir_ / "usb";
  fs::create_directories(folder);
  for (const char* name : {"tarnwick-backup-20250101-020000.twbk", "tarnwick-backup-20250102-020000.twbk",
                           "tarnwick-backup-20250103-020000.twbk", "tarnwick-backup-extra.twbk", "notes.txt",
                           "tarnwick-backup-20240101-020000.twbk.part"})
    put(folder / name, "x");
  const BackupFile written = write_backup_file(folder, test_key(), kConfig, snapshot_data_dir(data_));
  EXPECT_EQ(written.path.parent_path(), folder);
  EXPECT_EQ(verify_backup(written.path, kPassphrase).files.size(), written.report.files);
  EXPECT_FALSE(fs::exists(fs::path(written.path) += ".part"));

  const std::vector<fs::path> deleted = prune_backups(folder, 2);
  EXPECT_EQ(deleted, (std::vector<fs::path>{folder / "tarnwick-backup-20250101-020000.twbk",
                                            folder / "tarnwick-backup-20250102-020000.twbk"}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{"tarnwick-backup-20250103-020000.twbk", path_to_utf8(written.path.filename()),
                                         "tarnwick-backup-extra.twbk", "notes.txt",
                                         "tarnwick-backup-20240101-020000.twbk.part"}));

  EXPECT_THROW(write_backup_file(dir_ / "missing", test_key(), kConfig, DataSnapshot{}), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tarnwick
