// End-to-end generator benchmark on the record master (200,000 rows x 30 columns by default,
// the five exported items in its last rows, so the lookup reads the whole sheet). Prints side
// by side, best of K runs:
//   - a Shanghai export of the five items through the command-line program (process start to
//     exit) and its peak RSS,
//   - the zlib inflate (libzip) and the ISA-L inflate (Package::stream) of the record master's
//     summary sheet part, nothing else,
//   - openpyxl's read-only scan of the same sheet (Debian's /usr/bin/python3, run once),
//   - a 5-item export with a small record master, as a program and inside this process,
// then the targets with PASS/MISS. The record master is written once into DIR and reused.
//
// usage: generator_e2e [--rows N] [--dir DIR] [--runs K] [--skip-openpyxl]
//        generator_e2e --write-record-master FILE ROWS | --write-sources DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "generator/pipeline.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using bench::Best;

namespace {

double median_wall(std::vector<bench::Timing> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const bench::Timing& a, const bench::Timing& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2].wall;
}

std::vector<std::string> export_command(const fs::path& exe, const fs::path& merge,
                                        const fs::path& record, const fs::path& purchase,
                                        const fs::path& out) {
  return {exe.string(),    "--merge",        merge.string(), "--record",
          record.string(), "--purchase",     purchase.string(), "--output-dir",
          out.string()};
}

}  // namespace

int main(int argc, char** argv) {
  // Writes the record master in a process of its own: a child spawned by this one would
  // otherwise report this process's peak memory from before its exec as its own.
  if (argc == 4 && std::string(argv[1]) == "--write-record-master") {
    bench::write_record_master(argv[2], std::stoul(argv[3]));
    return 0;
  }
  // The three small sources of the five exported items, for benchmarks of other programs.
  if (argc == 3 && std::string(argv[1]) == "--write-sources") {
    fixtures::write_sources(argv[2], bench::target_items());
    return 0;
  }
  std::size_t rows = 200000;
  fs::path dir = fs::temp_directory_path() / "tarnwick-generator-bench";
  int runs = 5;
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
  dir = fs::absolute(dir);

  const fs::path record = dir / bench::record_master_name(rows);
  if (!fs::exists(record)) {
    std::cerr << "writing " << record.string() << " ...\n";
    bench::run_child({fs::canonical("/proc/self/exe").string(), "--write-record-master",
                      record.string(), std::to_string(rows)});
  }
  // The merge summary and purchase detail of the five items; their own small record master
  // serves the small export.
  const fixtures::SourcePaths small = fixtures::write_sources(dir / "small", bench::target_items());
  const double record_mb = static_cast<double>(fs::file_size(record)) / 1e6;

  Best zlib, isal, e2e;
  std::uint64_t inflated = 0;
  for (int r = 0; r < runs; ++r) {
    zlib.take(bench::time_here([&] { inflated = bench::zlib_inflate(record, bench::kSummaryPart); }));
    isal.take(bench::time_here([&] { bench::package_inflate(record, bench::kSummaryPart); }));
    e2e.take(bench::run_child(
        export_command(exe, small.merge, record, small.purchase, dir / "out-big")));
  }

  Best theirs;
  std::string counts;
  if (openpyxl) theirs.take(bench::openpyxl_scan(record, dir, counts));

  std::vector<bench::Timing> small_runs;
  Best five;
  for (int r = 0; r < std::max(runs, 9); ++r) {
    small_runs.push_back(bench::run_child(
        export_command(exe, small.merge, small.record, small.purchase, dir / "out-small")));
    five.take(small_runs.back());
  }
  // The same 5-item export inside this process: the pipeline alone, without process start-up.
  std::vector<bench::Timing> in_process_runs;
  Best in_process;
  for (int r = 0; r < std::max(runs, 9); ++r) {
    in_process_runs.push_back(bench::time_here([&] {
      gen::generate_from_files(small.merge, small.record, small.purchase, dir / "out-small");
    }));
    in_process.take(in_process_runs.back());
  }

  std::printf("record master: %s\n  %.1f MB on disk, summary sheet %.1f MB inflated, %zu rows x %d "
              "columns, the 5 exported items in the last rows\n\n",
              record.string().c_str(), record_mb, static_cast<double>(inflated) / 1e6, rows,
              bench::kRecordColumns);
  std::printf("best of %d runs\n", runs);
  bench::print_header();
  bench::print_row("end-to-end CLI export (Shanghai, 5 items)", e2e, zlib, isal);
  bench::print_row("zlib inflate of the sheet (libzip)", zlib, zlib, isal);
  bench::print_row(bench::package_inflate_label(), isal, zlib, isal);
  if (openpyxl) {
    bench::print_row("openpyxl read-only scan (once)", theirs, zlib, isal);
    std::printf("openpyxl counted %s (rows, non-empty cells)\n", counts.c_str());
  }
  std::printf("peak RSS of the export process: %.1f MB\n\n", e2e.peak_rss_kb / 1024.0);
  std::printf("5-item export, small record master:  wall %.3f s  cpu %.3f s  (median wall %.3f s "
              "over %zu runs)\n",
              five.wall, five.cpu, median_wall(small_runs), small_runs.size());
  std::printf("5-item export, pipeline in process:  wall %.3f s  cpu %.3f s  (median wall %.3f s)\n",
              in_process.wall, in_process.cpu, median_wall(in_process_runs));

  std::vector<bench::Target> targets = {
      {"export wall / zlib inflate wall", e2e.wall / zlib.wall, 0.8, true,
       bench::seconds_pair(e2e.wall, zlib.wall)},
      {"export wall / ISA-L inflate wall", e2e.wall / isal.wall, 2.0, true,
       bench::seconds_pair(e2e.wall, isal.wall)}};
  if (openpyxl) {
    targets.push_back({"openpyxl wall / export wall (times faster)", theirs.wall / e2e.wall, 60,
                       false, bench::seconds_pair(theirs.wall, e2e.wall)});
  }
  char rss_line[96];
  std::snprintf(rss_line, sizeof rss_line, "peak RSS of our export: %.1f MB",
                e2e.peak_rss_kb / 1024.0);
  std::vector<std::string> notes = {rss_line};
  if (!bench::kPackageUsesIsal) notes.push_back("this build has no ISA-L: the isal column is zlib");
  bench::print_summary("generator, " + std::to_string(rows) + " rows x " +
                           std::to_string(bench::kRecordColumns) + " columns",
                       targets, notes);
  return 0;
}
