// The cached values of every template's output against LibreOffice's recalculation: one item,
// a middle count, exactly the capacity of the data areas and past it
// (tests/generator/cached_values_check.py compares every formula cell).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "generator/sheet_fill.h"
#include "tests/generator/cli_run.h"
#include "tests/support/scratch_dir.h"
#include "tools/fixtures/sources.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen_test;

namespace {

// Items whose figures exercise the number formats: quantities past a thousand, prices with
// cents (and one exactly halfway at the third decimal), a missing price and a text quantity.
std::vector<fixtures::SourceItem> varied_items(int n) {
  auto items = fixtures::sample_items(static_cast<std::size_t>(n), 3);
  for (int i = 0; i < n; ++i) {
    auto& item = items[static_cast<std::size_t>(i)];
    item.qty = static_cast<std::int64_t>((i * 377) % 2400 + 1);
    item.price = 0.35 + (i % 11) * 1.17;
  }
  if (n > 2) items[1].price = 2.675;
  if (n > 3) items[2].price = Empty{};
  if (n > 5) items[4].qty = std::string("12");
  return items;
}

class CachedValues : public test::ScratchDirTest {};

TEST_F(CachedValues, EveryFormulaCellHoldsTheValueLibreOfficeComputes) {
#ifndef TARNWICK_GENERATE_EXE
  GTEST_SKIP() << "the command-line program is not built";
#else
  const fs::path python = "/usr/bin/python3";
  TARNWICK_REQUIRE_TOOL(fs::exists(python) && fs::exists("/usr/bin/soffice"),
                        "/usr/bin/python3 with openpyxl and /usr/bin/soffice");
  Json manifest = Json::array();
  for (const std::string id : {"shanghai", "ningbo", "zhengzhou", "qingbaijiang", "huangpu"}) {
    const gen::RegionFill& layout = gen::region_layout(id);
    int smallest = 0, largest = 0;
    bool grows = true;
    for (const gen::SheetFill& fill : layout.sheets) {
      const int capacity = fill.template_capacity();
      smallest = smallest == 0 ? capacity : std::min(smallest, capacity);
      largest = std::max(largest, capacity);
      grows = grows && fill.grows;
    }
    // One item, a middle count, each sheet's data area exactly full, and (where the sheets
    // grow) three items past the largest.
    std::vector<int> counts = {1, smallest / 2, smallest};
    if (largest != smallest) counts.push_back(largest);
    if (grows) counts.push_back(largest + 3);
    for (int n : counts) {
      SCOPED_TRACE(id + " " + std::to_string(n));
      const std::string name = id + "-" + std::to_string(n);
      const auto sources = fixtures::write_sources(dir_ / ("src-" + name), varied_items(n));
      const CommandResult cli = run_generate(sources, dir_ / name, id);
      ASSERT_EQ(cli.status, 0) << cli.output;
      manifest.push_back({{"output", json_parse(cli.output)["outputPath"]}});
    }
  }
  const fs::path manifest_path = dir_ / "manifest.json";
  std::ofstream(manifest_path) << json_compact(manifest);
  const fs::path checker = fs::path(__FILE__).parent_path() / "cached_values_check.py";
  const CommandResult check =
      run_command(quoted(python) + " " + quoted(checker) + " " + quoted(manifest_path) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
#endif
}

}  // namespace
