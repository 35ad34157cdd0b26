// Peak memory of backups: a data directory of the given size (MiB, default 500) of random
// upload containers is written below a scratch folder, then each step runs in a child process
// of its own whose peak resident set size (ru_maxrss) is reported: a snapshot alone (the base),
// a backup into a sink that drops the bytes (the way a download streams it), a backup into a
// file, the check of that file, and a restore. Prints one JSON line.
//
//   backup_memory [MiB] [scratch folder]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "common/json_text.h"
#include "store/atomic_file.h"
#include "store/backup.h"
#include "store/crypto.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileMiB = 20;
const char* const kPassphrase = "bench backup passphrase";

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `step` in a child process; its wall time and peak resident memory.
Measured in_child(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      step();
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "step failed: %s\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child step failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void write_data_dir(const fs::path& data, std::size_t mib) {
  fs::create_directories(data / "audit");
  append_to_file(data / "audit/operation-log.jsonl", "{\"action\":\"host.setup\"}\n");
  std::string block;
  for (std::size_t file = 0; file * kFileMiB < mib; ++file) {
    char id[32];
    std::snprintf(id, sizeof id, "20250101-%06zu-%08zx", file, file);
    const fs::path entry = data / "uploads" / id;
    fs::create_directories(entry);
    const std::size_t size = std::min(kFileMiB, mib - file * kFileMiB);
    for (std::size_t m = 0; m < size; ++m) {
      block = random_bytes(1 << 20);
      append_to_file(entry / "file.enc", block);
    }
    write_whole_file(entry / "manifest.json", "{\"kind\": \"merge\"}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tarnwick-backup-bench";
  fs::remove_all(root);
  const fs::path data = root / "data", folder = root / "backups", restored = root / "restored";
  fs::create_directories(folder);
  write_data_dir(data, mib);
  const std::string config = R"({"version": 1, "users": []})";
  const BackupKey key = derive_backup_key(kPassphrase);

  const Measured base = in_child([&] { snapshot_data_dir(data); });
  const Measured streamed = in_child([&] {
    write_backup([](std::string_view) {}, key, config, snapshot_data_dir(data));
  });
  const Measured to_file = in_child([&] { write_backup_file(folder, key, config, snapshot_data_dir(data)); });
  fs::path file;
  for (const auto& entry : fs::directory_iterator(folder)) file = entry.path();
  const std::uint64_t backup_bytes = fs::file_size(file);
  const Measured verified = in_child([&] { verify_backup(file, kPassphrase); });
  const Measured restore = in_child([&] { restore_backup(file, kPassphrase, restored, [](const std::string&) {}); });

  auto step = [&](const Measured& m, bool with_data) {
    Json j{{"seconds", std::round(m.seconds * 100) / 100}, {"peakRssMiB", std::round(m.peak_mib * 10) / 10},
           {"growthMiB", std::round((m.peak_mib - base.peak_mib) * 10) / 10}};
    if (with_data) j["MiBPerSecond"] = std::round(static_cast<double>(mib) / m.seconds);
    return j;
  };
  std::printf("%s\n", json_spaced(Json{{"bench", "backup_memory"},
                                       {"dataMiB", mib},
                                       {"backupBytes", backup_bytes},
                                       {"snapshotOnly", step(base, false)},
                                       {"backupToSink", step(streamed, true)},
                                       {"backupToFile", step(to_file, true)},
                                       {"verify", step(verified, true)},
                                       {"restore", step(restore, true)}})
                          .c_str());
  fs::remove_all(root);
  return 0;
}
