// Streaming reader benchmark.
//   reader_bench make PATH ROWS   writes a record-master-like workbook (seeded, deterministic)
//   reader_bench scan PATH [ROUNDS] times the reader against the raw inflate of the same
//                                 sheet, best of ROUNDS (3)
// Run `scan` in a process of its own so that the peak memory it reports is the reader's.
#ifndef _WIN32
#include <sys/resource.h>
#include <time.h>
#endif

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "tools/fixtures/sheet_writer.h"
#include "xlsx/reader.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kColumns = 30;

void make(const char* path, std::size_t rows) {
  static const char* const words[] = {"保湿", "面霜", "精华", "洗发水", "护发素", "奶粉", "维生素",
                                      "鱼油", "牙膏", "沐浴露", "口红", "防晒", "婴儿", "儿童",
                                      "成人", "有机", "天然", "进口"};
  static const char* const countries[] = {"502", "303", "304", "305", "306", "307", "309", "312",
                                          "315", "116", "133", "601", "609", "110", "132", "143"};
  fixtures::SheetData sheet;
  sheet.name = "备案汇总";
  fixtures::SheetRow header;
  for (int c = 1; c <= kColumns; ++c) header.push_back(std::string("列") + std::to_string(c));
  sheet.rows.push_back(header);
  sheet.generated_rows = rows;
  sheet.date_format = "yyyy-mm-dd";
  sheet.generate = [](std::size_t i, fixtures::SheetRow& row) {
    std::mt19937_64 rng(0x7a17c0deULL + i);  // each row from its own seed: deterministic
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    char buf[64];
    std::snprintf(buf, sizeof buf, "SKU%08zu", i + 1);
    row.emplace_back(std::string(buf));                                   // 1 SKU
    std::snprintf(buf, sizeof buf, "HH%07zu", i * 7 + 3);
    row.emplace_back(std::string(buf));                                   // 2 item number
    std::snprintf(buf, sizeof buf, "690%010llu", static_cast<unsigned long long>(rng() % 10000000000ULL));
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
    for (int c = 21; c <= kColumns; ++c) {
      switch (c % 3) {
        case 0: row.emplace_back(std::to_string(pick(100000))); break;     // number as text
        case 1: row.emplace_back(static_cast<double>(pick(1000000)) / 100.0); break;
        default: row.emplace_back(std::string(words[pick(18)])); break;
      }
    }
  };
  fixtures::SheetData codes;
  codes.name = "国家代码";
  codes.rows.push_back({std::string("序号"), std::string("代码"), std::string("名称")});
  for (std::int64_t i = 0; i < 16; ++i) {
    codes.rows.push_back({i + 1, std::string(countries[i]), std::string("国家") + std::to_string(i)});
  }
  fixtures::write_workbook(path, {sheet, codes});
}

double cpu_now() {
#ifdef _WIN32
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#else
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
#endif
}

// Wall time and CPU time of one measured step; other helpers share the machine, so CPU time
// is the steadier figure.
struct Timer {
  Clock::time_point wall0 = Clock::now();
  double cpu0 = cpu_now();
  double wall() const { return std::chrono::duration<double>(Clock::now() - wall0).count(); }
  double cpu() const { return cpu_now() - cpu0; }
};

struct Best {
  double wall = 1e9, cpu = 1e9;
  void take(const Timer& t) {
    wall = std::min(wall, t.wall());
    cpu = std::min(cpu, t.cpu());
  }
};

long peak_rss_kb() {
#ifdef _WIN32
  return 0;  // not measured on this platform
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

void scan(const char* path, int rounds) {
  Best floor, full, cols, sst;
  std::uint64_t xml_bytes = 0;
  long rss_before = 0;
  std::size_t rows = 0, cells = 0, strings = 0, string_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // The floor: inflating the sheet part and nothing else, measured next to each scan so
    // that both see the same machine load.
    {
      xlsx::Package pkg(path);
      Timer t;
      xml_bytes = 0;
      pkg.stream("xl/worksheets/sheet1.xml", [&](const char*, std::size_t n) {
        xml_bytes += n;
        return true;
      });
      floor.take(t);
      if (round == 0) rss_before = peak_rss_kb();
    }
    {
      // Loading the shared strings alone: reading a tiny second sheet loads the table.
      xlsx::StreamReader reader(path);
      Timer t;
      if (reader.sheet_names().size() > 1) {
        reader.for_each_row(std::size_t{1}, [](const xlsx::Row&) { return false; });
      }
      sst.take(t);
    }
    {
      xlsx::StreamReader reader(path);
      Timer t;  // includes loading the shared strings
      rows = cells = 0;
      reader.for_each_row(std::size_t{0}, [&](const xlsx::Row& row) {
        ++rows;
        for (const auto& v : row.values) cells += !is_empty(v);
        return true;
      });
      full.take(t);
      strings = reader.shared_string_count();
      string_bytes = reader.shared_string_bytes();
    }
    {
      xlsx::StreamReader reader(path);
      Timer t;
      std::size_t found = 0;
      reader.for_each_row(
          std::size_t{0},
          [&](const xlsx::Row& row) {
            found += !is_empty(row.at(20));
            return true;
          },
          {.first_row = 2, .columns = {1, 2, 9, 10, 18, 20}});
      cols.take(t);
    }
  }
  auto line = [&](const char* what, const Best& b) {
    std::printf("%-22s wall %.3f s (%.2fx)   cpu %.3f s (%.2fx)\n", what, b.wall, b.wall / floor.wall,
                b.cpu, b.cpu / floor.cpu);
  };
  std::printf("sheet part:            %.1f MB of XML, %zu rows, %zu non-empty cells\n",
              xml_bytes / 1e6, rows, cells);
  line("inflate only (floor):", floor);
  line("full scan:", full);
  line("six columns:", cols);
  line("shared strings load:", sst);
  std::printf("shared strings:        %zu items, %.1f MB in memory\n", strings, string_bytes / 1e6);
  std::printf("peak RSS:              %.1f MB (%.1f MB before the first scan)\n",
              peak_rss_kb() / 1024.0, rss_before / 1024.0);
  std::printf("FULL_SCAN_WALL_SECONDS=%.3f\n", full.wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make") == 0) {
    make(argv[2], std::stoul(argv[3]));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "scan") == 0) {
    scan(argv[2], argc >= 4 ? std::atoi(argv[3]) : 3);
    return 0;
  }
  std::fprintf(stderr, "usage: reader_bench make PATH ROWS | reader_bench scan PATH\n");
  return 2;
}
