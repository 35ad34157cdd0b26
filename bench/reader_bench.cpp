// Streaming reader benchmark on the record master (200,000 rows x 30 columns by default).
//   reader_bench make PATH ROWS    writes the record master (seeded, deterministic)
//   reader_bench scan PATH [--rounds K] [--skip-openpyxl]
//       prints side by side, best of K rounds (5): our full scan, the zlib inflate of the same
//       sheet part (libzip), its ISA-L inflate (Package::stream), a six-column scan and the
//       shared-strings load; then openpyxl's read-only scan (once), our peak memory and the
//       targets with PASS/MISS.
// Run `scan` in a process of its own so that the peak memory it reports is the reader's.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "xlsx/reader.h"

using namespace tarnwick;
using bench::Best;

namespace {

int scan(const char* path, int rounds, bool openpyxl) {
  Best zlib, isal, full, cols, sst;
  std::uint64_t xml_bytes = 0;
  long rss_before = 0;
  std::size_t rows = 0, cells = 0, strings = 0, string_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // The references: inflating the sheet part and nothing else, measured next to each scan
    // so that all see the same machine load.
    zlib.take(bench::time_here([&] { xml_bytes = bench::zlib_inflate(path, bench::kSummaryPart); }));
    isal.take(bench::time_here([&] { bench::package_inflate(path, bench::kSummaryPart); }));
    if (round == 0) rss_before = bench::self_peak_rss_kb();
    {
      // Loading the shared strings alone: reading a tiny second sheet loads the table.
      xlsx::StreamReader reader(path);
      sst.take(bench::time_here([&] {
        if (reader.sheet_names().size() > 1) {
          reader.for_each_row(std::size_t{1}, [](const xlsx::Row&) { return false; });
        }
      }));
    }
    {
      xlsx::StreamReader reader(path);
      full.take(bench::time_here([&] {  // includes loading the shared strings
        rows = cells = 0;
        reader.for_each_row(std::size_t{0}, [&](const xlsx::Row& row) {
          ++rows;
          for (const auto& v : row.values) cells += !is_empty(v);
          return true;
        });
      }));
      strings = reader.shared_string_count();
      string_bytes = reader.shared_string_bytes();
    }
    {
      xlsx::StreamReader reader(path);
      cols.take(bench::time_here([&] {
        std::size_t found = 0;
        reader.for_each_row(
            std::size_t{0},
            [&](const xlsx::Row& row) {
              found += !is_empty(row.at(20));
              return true;
            },
            {.first_row = 2, .columns = {1, 2, 9, 10, 18, 20}});
      }));
    }
  }
  const long rss = bench::self_peak_rss_kb();

  std::printf("sheet part:    %.1f MB of XML, %zu rows, %zu non-empty cells\n", xml_bytes / 1e6,
              rows, cells);
  std::printf("shared strings: %zu items, %.1f MB in memory\n\n", strings, string_bytes / 1e6);
  std::printf("best of %d rounds\n", rounds);
  bench::print_header();
  bench::print_row("zlib inflate (libzip)", zlib, zlib, isal);
  bench::print_row(bench::package_inflate_label(), isal, zlib, isal);
  bench::print_row("full scan (ours)", full, zlib, isal);
  bench::print_row("six columns (ours)", cols, zlib, isal);
  bench::print_row("shared strings load (ours)", sst, zlib, isal);
  Best theirs;
  if (openpyxl) {
    std::string counts;
    const std::filesystem::path work = std::filesystem::path(path).parent_path();
    theirs.take(bench::openpyxl_scan(path, work, counts));
    bench::print_row("openpyxl read-only scan (once)", theirs, zlib, isal);
    std::printf("openpyxl counted %s (rows, non-empty cells)\n", counts.c_str());
  }
  std::printf("peak RSS of the scan process: %.1f MB (%.1f MB before the first scan)\n",
              rss / 1024.0, rss_before / 1024.0);
  // XML parsed per second of the parser's own CPU: the scan's CPU time less inflating the
  // sheet (ISA-L, on the helper thread) and loading the shared strings.
  auto parse_rate = [&](const Best& scan) {
    const double parse_cpu = scan.cpu - isal.cpu - sst.cpu;
    return parse_cpu > 0 ? xml_bytes / 1e9 / parse_cpu : 0.0;
  };
  char rates[160];
  std::snprintf(rates, sizeof rates, "sheet XML parsed per CPU second: full scan %.2f GB/s, six columns %.2f GB/s",
                parse_rate(full), parse_rate(cols));
  std::printf("%s\n", rates);

  std::vector<bench::Target> targets = {
      {"full scan cpu / zlib inflate cpu", full.cpu / zlib.cpu, 1.5, true,
       bench::seconds_pair(full.cpu, zlib.cpu)}};
  if (openpyxl) {
    targets.push_back({"openpyxl wall / full scan wall (times faster)", theirs.wall / full.wall,
                       60, false, bench::seconds_pair(theirs.wall, full.wall)});
  }
  char rss_line[96];
  std::snprintf(rss_line, sizeof rss_line, "peak RSS of our scan: %.1f MB", rss / 1024.0);
  std::vector<std::string> notes = {rss_line, rates};
  if (!bench::kPackageUsesIsal) notes.push_back("this build has no ISA-L: the isal column is zlib");
  bench::print_summary("reader, " + std::to_string(rows - 1) + " rows x " +
                           std::to_string(bench::kRecordColumns) + " columns",
                       targets, notes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) {
    bench::write_record_master(argv[2], std::stoul(argv[3]));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "scan") == 0) {
    int rounds = 5;
    bool openpyxl = true;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
        rounds = std::max(1, std::atoi(argv[++i]));
      } else if (std::strcmp(argv[i], "--skip-openpyxl") == 0) {
        openpyxl = false;
      } else {
        rounds = -1;
        break;
      }
    }
    if (rounds > 0) return scan(argv[2], rounds, openpyxl);
  }
  std::fprintf(stderr,
               "usage: reader_bench make PATH ROWS\n"
               "       reader_bench scan PATH [--rounds K] [--skip-openpyxl]\n");
  return 2;
}
