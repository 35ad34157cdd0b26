// End-to-end generator benchmark on a large record master.
//
// Builds (once, cached by row count) a record master with filler rows and the five target
// SKUs in its last rows, then prints side by side:
//   - a Shanghai export through the command-line program (process start to exit),
//   - the decompression floor: inflating the record master's summary sheet part, nothing else,
//   - an openpyxl read-only scan of the same sheet (Debian's /usr/bin/python3),
//   - a 5-item export with a small record master, as a program and inside this process.
// Wall and CPU times are shown; on a busy machine the CPU column is the steadier one.
//
// usage: generator_e2e [--rows N] [--dir DIR] [--runs K] [--skip-openpyxl]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "generator/pipeline.h"
#include "tools/fixtures/sources.h"
#include "xlsx/package.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::fixtures;

namespace {

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system, of this process or of the child
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs a shell command; wall time and the child's CPU time.
Timing run_command(const std::string& command) {
  const double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  const double start = now_ms();
  const int raw = std::system(command.c_str());
  Timing t{now_ms() - start, cpu_ms(RUSAGE_CHILDREN) - cpu_before};
  if (raw == -1 || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
    std::cerr << "command failed: " << command << "\n";
    std::exit(1);
  }
  return t;
}

Timing best_of(const std::vector<Timing>& runs) {
  Timing best = runs.front();
  for (const Timing& t : runs) {
    if (t.wall_ms < best.wall_ms) best.wall_ms = t.wall_ms;
    if (t.cpu_ms < best.cpu_ms) best.cpu_ms = t.cpu_ms;
  }
  return best;
}

double median_wall(std::vector<Timing> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Timing& a, const Timing& b) { return a.wall_ms < b.wall_ms; });
  return runs[runs.size() / 2].wall_ms;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string export_command(const fs::path& exe, const SourcePaths& src, const fs::path& out) {
  return quote(exe) + " --merge " + quote(src.merge) + " --record " + quote(src.record) +
         " --purchase " + quote(src.purchase) + " --output-dir " + quote(out) + " >/dev/null";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 190000;
  fs::path dir = fs::temp_directory_path() / "tarnwick-generator-bench";
  int runs = 3;
  bool openpyxl = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::stoul(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--skip-openpyxl") openpyxl = false;
    else {
      std::cerr << "usage: generator_e2e [--rows N] [--dir DIR] [--runs K] [--skip-openpyxl]\n";
      return 2;
    }
  }
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "tarnwick-generate";
  if (!fs::exists(exe)) {
    std::cerr << "missing " << exe << " (build the tarnwick-generate target)\n";
    return 1;
  }

  const std::vector<SourceItem> items = sample_items(5);
  const fs::path big_dir = dir / ("big-" + std::to_string(rows));
  SourcePaths big{big_dir / "merge.xlsx", big_dir / "record.xlsx", big_dir / "purchase.xlsx"};
  if (!fs::exists(big_dir / "done")) {
    std::cerr << "writing record master with " << rows << " filler rows...\n";
    big = write_sources(big_dir, items, rows);
    std::ofstream(big_dir / "done") << rows;
  }
  const SourcePaths small = write_sources(dir / "small", items);
  const double record_mb = static_cast<double>(fs::file_size(big.record)) / 1e6;

  // Decompression floor: inflate the summary sheet part (the first sheet) and count bytes.
  std::vector<Timing> floor_runs;
  std::uint64_t inflated = 0;
  for (int r = 0; r < runs; ++r) {
    const double cpu_before = cpu_ms(RUSAGE_SELF);
    const double start = now_ms();
    xlsx::Package package(big.record);
    inflated = 0;
    package.stream("xl/worksheets/sheet1.xml", [&](const char*, std::size_t n) {
      inflated += n;
      return true;
    });
    floor_runs.push_back({now_ms() - start, cpu_ms(RUSAGE_SELF) - cpu_before});
  }

  std::vector<Timing> e2e_runs;
  for (int r = 0; r < runs; ++r) e2e_runs.push_back(run_command(export_command(exe, big, dir / "out-big")));

  Timing openpyxl_time{};
  if (openpyxl) {
    const fs::path script = dir / "openpyxl_scan.py";
    std::ofstream(script) << "import sys, openpyxl\n"
                             "wanted = set(sys.argv[2:])\n"
                             "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
                             "ws = wb['备案汇总']\n"
                             "for row in ws.iter_rows(min_row=2, values_only=True):\n"
                             "    for v in row[:2]:\n"
                             "        if v is not None and str(v).strip() in wanted:\n"
                             "            wanted.discard(str(v).strip())\n"
                             "            break\n"
                             "    if not wanted:\n"
                             "        break\n"
                             "wb.close()\n"
                             "sys.exit(1 if wanted else 0)\n";
    std::string command = "/usr/bin/python3 " + quote(script) + " " + quote(big.record);
    for (const SourceItem& item : items) command += " " + item.sku;
    openpyxl_time = run_command(command);
  }

  std::vector<Timing> small_runs;
  for (int r = 0; r < std::max(runs, 9); ++r) {
    small_runs.push_back(run_command(export_command(exe, small, dir / "out-small")));
  }

  // The same 5-item export inside this process: the pipeline alone, without process start-up.
  std::vector<Timing> in_process_runs;
  for (int r = 0; r < std::max(runs, 9); ++r) {
    const double cpu_before = cpu_ms(RUSAGE_SELF);
    const double start = now_ms();
    gen::generate_from_files(small.merge, small.record, small.purchase, dir / "out-small");
    in_process_runs.push_back({now_ms() - start, cpu_ms(RUSAGE_SELF) - cpu_before});
  }

  const Timing floor = best_of(floor_runs);
  const Timing e2e = best_of(e2e_runs);
  const Timing five = best_of(small_runs);
  std::printf("record master: %.1f MB on disk, summary sheet %.1f MB inflated, %zu filler rows, "
              "targets in the last 5 rows\n",
              record_mb, static_cast<double>(inflated) / 1e6, rows);
  std::printf("%-44s %10s %10s\n", "measure (best of runs)", "wall ms", "cpu ms");
  std::printf("%-44s %10.1f %10.1f\n", "end-to-end CLI export (Shanghai, 5 items)", e2e.wall_ms, e2e.cpu_ms);
  std::printf("%-44s %10.1f %10.1f\n", "decompression floor (inflate sheet only)", floor.wall_ms, floor.cpu_ms);
  if (openpyxl) {
    std::printf("%-44s %10.1f %10.1f\n", "openpyxl read-only scan (same sheet)", openpyxl_time.wall_ms,
                openpyxl_time.cpu_ms);
  }
  std::printf("%-44s %10.1f %10.1f   (median wall %.1f ms over %zu runs)\n",
              "5-item export, small record master", five.wall_ms, five.cpu_ms,
              median_wall(small_runs), small_runs.size());
  const Timing in_process = best_of(in_process_runs);
  std::printf("%-44s %10.1f %10.1f   (median wall %.1f ms)\n", "5-item export, pipeline in process",
              in_process.wall_ms, in_process.cpu_ms, median_wall(in_process_runs));
  std::printf("ratios: e2e / floor = %.2f (cpu %.2f)", e2e.wall_ms / floor.wall_ms,
              e2e.cpu_ms / floor.cpu_ms);
  if (openpyxl) {
    std::printf(", openpyxl / e2e = %.1f (cpu %.1f)", openpyxl_time.wall_ms / e2e.wall_ms,
                openpyxl_time.cpu_ms / e2e.cpu_ms);
  }
  std::printf("\n");
  return 0;
}
