#pragma once
// Shared by the reader and generator benchmarks: the record master both measure, timers,
// child processes timed with their own CPU time and peak memory, the two inflate references
// (zlib through libzip, ISA-L through Package::stream), openpyxl's read-only scan and the
// summary of targets with PASS/MISS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/fixtures/sheet_writer.h"
#include "tools/fixtures/sources.h"
#include "xlsx/package.h"

extern char** environ;

namespace tarnwick::bench {

namespace fs = std::filesystem;

// ---- the record master ----------------------------------------------------------------------

inline constexpr int kRecordColumns = 30;
inline constexpr const char* kSummaryPart = "xl/worksheets/sheet1.xml";  // "备案汇总"

// The items a generator run exports; their record rows are the workbook's last rows, so a
// lookup has to read the whole sheet.
inline std::vector<fixtures::SourceItem> target_items() { return fixtures::sample_items(5); }

// "record-master-200000x30.xlsx"
inline std::string record_master_name(std::size_t rows) {
  return "record-master-" + std::to_string(rows) + "x" + std::to_string(kRecordColumns) + ".xlsx";
}

// Writes a record master of `rows` data rows by 30 columns (seeded, deterministic): a
// "备案汇总" sheet with shared-string text, numbers and dates in the fixed layout (A SKU,
// B item number, I spec, J description, R HS code, T origin code), the target items in its
// last rows, and a "国家代码" sheet. Written beside `path` first, then renamed into place.
inline void write_record_master(const fs::path& path, std::size_t rows) {
  static const char* const words[] = {"保湿", "面霜", "精华", "洗发水", "护发素", "奶粉", "维生素",
                                      "鱼油", "牙膏", "沐浴露", "口红", "防晒", "婴儿", "儿童",
                                      "成人", "有机", "天然", "进口"};
  static const char* const countries[] = {"502", "303", "304", "305", "306", "307", "309", "312",
                                          "315", "116", "133", "601", "609", "110", "132", "143"};
  const std::vector<fixtures::SourceItem> targets = target_items();
  const std::size_t fillers = rows > targets.size() ? rows - targets.size() : 0;

  fixtures::SheetData sheet;
  sheet.name = "备案汇总";
  fixtures::SheetRow header;
  for (int c = 1; c <= kRecordColumns; ++c) header.push_back("列" + std::to_string(c));
  header[0] = std::string("SKU");
  header[1] = std::string("备案货号");
  header[8] = std::string("规格型号");
  header[9] = std::string("商品名称");
  header[17] = std::string("HS编码");
  header[19] = std::string("原产国代码");
  sheet.rows.push_back(header);
  sheet.generated_rows = fillers + targets.size();
  sheet.date_format = "yyyy-mm-dd";
  sheet.generate = [fillers, &targets](std::size_t i, fixtures::SheetRow& row) {
    std::mt19937_64 rng(0x7a17c0deULL + i);  // each row from its own seed: deterministic
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    char buf[64];
    std::snprintf(buf, sizeof buf, "SKU%08zu", i + 1);
    row.emplace_back(std::string(buf));                                   // 1 SKU
    std::snprintf(buf, sizeof buf, "HH%07zu", i * 7 + 3);
    row.emplace_back(std::string(buf));                                   // 2 item number
    std::snprintf(buf, sizeof buf, "690%010llu",
                  static_cast<unsigned long long>(rng() % 10000000000ULL));
    row.emplace_back(std::string(buf));                                   // 3 barcode as text
    for (int c = 4; c <= 8; ++c) {
      row.emplace_back(std::string(words[pick(18)]) + words[pick(18)]);   // 4-8 vocabulary
    }
    std::snprintf(buf, sizeof buf, "%zuml*%zu", 50 + pick(20) * 25, 1 + pick(6));
    row.emplace_back(std::string(buf));                                   // 9 spec
    row.emplace_back(std::string(words[pick(18)]) + words[pick(18)] + words[pick(18)]);  // 10
    row.emplace_back(static_cast<std::int64_t>(pick(1000)));                // 11 quantity
    row.emplace_back(static_cast<double>(pick(100000)) / 100.0);            // 12 price
    row.emplace_back(static_cast<double>(pick(5000)) / 1000.0);             // 13 net weight
    row.emplace_back(static_cast<double>(pick(6000)) / 1000.0);             // 14 gross weight
    row.emplace_back(static_cast<std::int64_t>(pick(100)));                 // 15
    row.emplace_back(static_cast<std::int64_t>(i + 1));                     // 16 line number
    row.emplace_back(static_cast<double>(pick(1000000)) / 7.0);             // 17
    std::snprintf(buf, sizeof buf, "33049900%02zu", pick(50));
    row.emplace_back(std::string(buf));                                   // 18 HS code as text
    row.emplace_back(DateTime{2020 + static_cast<int>(pick(5)), 1 + static_cast<int>(pick(12)),
                              1 + static_cast<int>(pick(28))});               // 19 date
    row.emplace_back(std::string(countries[pick(16)]));                   // 20 country code
    for (int c = 21; c <= kRecordColumns; ++c) {
      switch (c % 3) {
        case 0: row.emplace_back(std::to_string(pick(100000))); break;     // number as text
        case 1: row.emplace_back(static_cast<double>(pick(1000000)) / 100.0); break;
        default: row.emplace_back(std::string(words[pick(18)])); break;
      }
    }
    if (i >= fillers) {
      const fixtures::SourceItem& item = targets[i - fillers];
      row[0] = item.sku;
      row[1] = item.sku;
      row[8] = item.spec;
      row[9] = item.description;
      row[17] = item.hs_code;
      row[19] = item.origin_code;
    }
  };
  fixtures::SheetData codes;
  codes.name = "国家代码";
  codes.rows.push_back({std::string("序号"), std::string("代码"), std::string("名称")});
  for (std::int64_t i = 0; i < 16; ++i) {
    codes.rows.push_back(
        {i + 1, std::string(countries[i]), std::string("国家") + std::to_string(i)});
  }
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  temp += ".tmp";
  fixtures::write_workbook(temp, {sheet, codes});
  fs::rename(temp, path);
}

// ---- timing -------------------------------------------------------------------------------

// Seconds; CPU is user + system. Other work shares the machine, so CPU is the steadier figure.
struct Timing {
  double wall = 0, cpu = 0;
  long peak_rss_kb = 0;  // children only
};

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline long self_peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Best wall and best CPU over the runs, and the highest peak memory seen.
struct Best {
  double wall = 1e300, cpu = 1e300;
  long peak_rss_kb = 0;
  int runs = 0;
  void take(const Timing& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
    peak_rss_kb = std::max(peak_rss_kb, t.peak_rss_kb);
    ++runs;
  }
};

// Times fn in this process.
inline Timing time_here(const std::function<void()>& fn) {
  const double wall0 = wall_seconds(), cpu0 = cpu_seconds();
  fn();
  return {wall_seconds() - wall0, cpu_seconds() - cpu0, 0};
}

// Runs a program with stdout into `out` (stderr stays); exits the benchmark when it fails.
// Wall time from spawn to exit; CPU time and peak memory are the child's own.
inline Timing run_child(const std::vector<std::string>& argv, const fs::path& out = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const double wall0 = wall_seconds();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  pid_t waited;
  while ((waited = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    std::fprintf(stderr, "lost the child process of %s\n", args[0]);
    std::exit(1);
  }
  const double wall = wall_seconds() - wall0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {wall, seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss};
}

// ---- references ---------------------------------------------------------------------------

// Package::stream inflates deflated parts with ISA-L in builds that have it.
#ifdef TARNWICK_BENCH_ISAL
inline constexpr bool kPackageUsesIsal = true;
#else
inline constexpr bool kPackageUsesIsal = false;
#endif

// Inflates a member with zlib (libzip's own reading) and nothing else; returns its size.
inline std::uint64_t zlib_inflate(const fs::path& path, const char* part) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  zip_file_t* f = za ? zip_fopen(za, part, 0) : nullptr;
  if (!f) {
    std::fprintf(stderr, "cannot open %s in %s\n", part, path.c_str());
    std::exit(1);
  }
  std::vector<char> buf(256 * 1024);
  std::uint64_t total = 0;
  zip_int64_t n;
  while ((n = zip_fread(f, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
  const bool failed = n < 0;
  zip_fclose(f);
  zip_discard(za);
  if (failed) {
    std::fprintf(stderr, "cannot inflate %s in %s\n", part, path.c_str());
    std::exit(1);
  }
  return total;
}

// Inflates a member through Package::stream (ISA-L where built with it); returns its size.
inline std::uint64_t package_inflate(const fs::path& path, const char* part) {
  xlsx::Package package(path);
  std::uint64_t total = 0;
  package.stream(part, [&](const char*, std::size_t n) {
    total += n;
    return true;
  });
  return total;
}

inline const char* package_inflate_label() {
  return kPackageUsesIsal ? "ISA-L inflate (Package::stream)"
                          : "Package::stream inflate (zlib, no ISA-L in this build)";
}

// openpyxl's read-only scan of the first sheet with Debian's /usr/bin/python3 (which has
// openpyxl), run once: wall and CPU time, and "ROWS CELLS" it counted in `counts`.
inline Timing openpyxl_scan(const fs::path& workbook, const fs::path& work_dir,
                            std::string& counts) {
  fs::create_directories(work_dir);
  const fs::path script = work_dir / "openpyxl_scan.py";
  const fs::path out = work_dir / "openpyxl_scan.out";
  std::ofstream(script) << "import sys, openpyxl\n"
                           "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, "
                           "data_only=True)\n"
                           "rows = cells = 0\n"
                           "for row in wb.worksheets[0].iter_rows(values_only=True):\n"
                           "    rows += 1\n"
                           "    cells += sum(v is not None for v in row)\n"
                           "wb.close()\n"
                           "print(rows, cells)\n";
  const Timing t = run_child({"/usr/bin/python3", script.string(), workbook.string()}, out);
  std::ifstream in(out);
  std::getline(in, counts);
  return t;
}

// ---- report -------------------------------------------------------------------------------

// One row of the side-by-side table, with its ratios to the two inflate references.
inline void print_header() {
  std::printf("%-46s %9s %9s %10s %10s %10s %10s\n", "measure", "wall s", "cpu s", "wall/zlib",
              "cpu/zlib", "wall/isal", "cpu/isal");
}

inline void print_row(const char* what, const Best& b, const Best& zlib, const Best& isal) {
  std::printf("%-46s %9.3f %9.3f %9.2fx %9.2fx %9.2fx %9.2fx\n", what, b.wall, b.cpu,
              b.wall / zlib.wall, b.cpu / zlib.cpu, b.wall / isal.wall, b.cpu / isal.cpu);
}

// A target: value compared with a limit (at most or at least); prints PASS or MISS.
struct Target {
  std::string what;
  double value;
  double limit;
  bool at_most;
  std::string detail;  // the figures compared
};

// "0.912 s / 0.640 s"
inline std::string seconds_pair(double a, double b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s / %.3f s", a, b);
  return buf;
}

// Prints the summary block; returns whether every target passed.
inline bool print_summary(const std::string& title, const std::vector<Target>& targets,
                          const std::vector<std::string>& notes) {
  bool all = true;
  std::printf("\n== summary: %s ==\n", title.c_str());
  for (const Target& t : targets) {
    const bool pass = t.at_most ? t.value <= t.limit : t.value >= t.limit;
    all = all && pass;
    std::printf("  %-4s %-46s %7.2fx  (%s %.1fx)   %s\n", pass ? "PASS" : "MISS",
                t.what.c_str(), t.value, t.at_most ? "<=" : ">=", t.limit, t.detail.c_str());
  }
  for (const std::string& note : notes) std::printf("  %s\n", note.c_str());
  return all;
}

}  // namespace tarnwick::bench
