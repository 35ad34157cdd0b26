// Editable-workbook benchmark: what one export does to a template.
//   workbook_insert_bench TEMPLATE.xlsx [ITEMS=500] [RUNS=5]
// Per run: open the template, insert ITEMS rows into the middle of every sheet (references on
// every sheet are rewritten), give each new row the format of the row above it and write a
// value or formula into each of its columns, mark every fifth row with a fill, set the
// recalculation flags and save. Prints the median time of each step over the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "xlsx/workbook.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TEMPLATE.xlsx [ITEMS=500] [RUNS=5]\n", argv[0]);
    return 2;
  }
  std::filesystem::path templ = argv[1];
  int items = argc > 2 ? std::atoi(argv[2]) : 500;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  auto out = std::filesystem::temp_directory_path() / "workbook_insert_bench.xlsx";
  std::vector<double> t_open, t_insert, t_fill, t_save, t_total;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto t = Clock::now();
    auto book = xlsx::Workbook::open(templ);
    t_open.push_back(ms_since(t));

    t = Clock::now();
    std::vector<std::pair<int, int>> areas;  // first inserted row, columns
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
      xlsx::Worksheet& s = book.sheet_at(i);
      int at = std::max(2, s.max_row() / 2);
      areas.emplace_back(at, std::max(1, s.max_column()));
      s.insert_rows(at, items);
    }
    t_insert.push_back(ms_since(t));

    t = Clock::now();
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
      xlsx::Worksheet& s = book.sheet_at(i);
      auto [at, columns] = areas[i];
      for (int r = at; r < at + items; ++r) {
        s.set_row_height(r, s.row_height(at - 1));
        for (int c = 1; c <= columns; ++c) {
          if (s.is_covered(r, c)) continue;
          s.copy_format(at - 1, c, r, c);
          if (c == 1) s.set_value(r, c, std::int64_t{r - at + 1});
          else if (c == 2) s.set_number_format(r, c, "@"), s.set_value(r, c, "SKU" + std::to_string(r));
          else if (c == columns) s.set_value(r, c, "=B" + std::to_string(r) + "&\"x\"");
          else s.set_value(r, c, 1.5 * c);
        }
        if ((r - at) % 5 == 0) s.set_solid_fill(r, std::min(3, columns), "FFFFC7CE");
      }
    }
    t_fill.push_back(ms_since(t));

    t = Clock::now();
    book.set_full_calc_on_load();
    book.save(out);
    t_save.push_back(ms_since(t));
    t_total.push_back(ms_since(start));
  }
  std::printf("template %s, %d items per sheet, median of %d runs\n", templ.string().c_str(), items,
              runs);
  std::printf("open %.1f ms, insert %.1f ms, fill %.1f ms, save %.1f ms, total %.1f ms\n",
              median(t_open), median(t_insert), median(t_fill), median(t_save), median(t_total));
  std::filesystem::remove(out);
  return 0;
}
