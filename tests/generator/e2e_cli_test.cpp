// End to end through the command line: every region, within its data area and past it, checked
// with openpyxl and recalculated with LibreOffice (tests/generator/e2e_check.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "tests/generator/cli_run.h"
#include "tests/support/scratch_dir.h"
#include "tools/fixtures/sources.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen_test;

namespace {

// One command-line run: a template region and how many sample items to feed it.
struct E2eRun {
  std::string region;
  int items;
};

TEST(E2eCli, EveryRegionWithinAndPastItsDataAreaRecalculatesCleanly) {
#ifndef TARNWICK_GENERATE_EXE
  GTEST_SKIP() << "the command-line program is not built";
#else
  const fs::path python = "/usr/bin/python3";
  const fs::path soffice = "/usr/bin/soffice";
  TARNWICK_REQUIRE_TOOL(fs::exists(python) && fs::exists(soffice),
                        "/usr/bin/python3 with openpyxl and /usr/bin/soffice");
  const fs::path checker = fs::path(__FILE__).parent_path() / "e2e_check.py";
  std::random_device random;
  // A random suffix keeps runs apart. The folder is removed only when the checker passes, so a
  // failing run's files remain for inspection.
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-e2e-" + std::to_string(random()));
  fs::create_directories(dir);

  // The second size of each region lies past the data area of every sheet (rows inserted),
  // except Shanghai, whose template holds 56 items and inserts nothing.
  const E2eRun runs[] = {{"shanghai", 20},    {"shanghai", 56},     {"ningbo", 20},
                         {"ningbo", 30},      {"zhengzhou", 10},    {"zhengzhou", 20},
                         {"qingbaijiang", 10}, {"qingbaijiang", 20}, {"huangpu", 20},
                         {"huangpu", 40}};
  Json manifest = Json::array();
  for (const E2eRun& run : runs) {
    SCOPED_TRACE(run.region + " " + std::to_string(run.items));
    const std::string name = run.region + "-" + std::to_string(run.items);
    auto items = fixtures::sample_items(run.items, 3);
    items[0].barcode = "0049000000017";
    // The second and last items lose their prices, so every run expects exactly two missing
    // prices; for 10 items those are positions 1 and 9.
    const std::vector<int> missing = {1, run.items - 1};
    for (int position : missing) items[position].price = Empty{};
    const fixtures::SourcePaths sources = fixtures::write_sources(dir / ("src-" + name), items);
    const fs::path out_dir = dir / ("out-" + name);
    const CommandResult cli = run_generate(sources, out_dir, run.region);
    ASSERT_EQ(cli.status, 0) << cli.output;
    const Json result = json_parse(cli.output);
    const fs::path output = result["outputPath"].get<std::string>();
    EXPECT_TRUE(fs::exists(output));
    // No intermediate _draft.xlsx may be left in the output folder after a successful run.
    EXPECT_FALSE(fs::exists(out_dir / "_draft.xlsx"));
    EXPECT_EQ(result["validation"]["missingPriceCount"], 2);
    Json totals = Json::object();
    // Keeps only populate keys longer than 8 characters that end in "TotalRow", handing the
    // checker the reported total rows.
    for (const auto& [key, value] : result["populate"].items()) {
      if (key.size() > 8 && key.compare(key.size() - 8, 8, "TotalRow") == 0) totals[key] = value;
    }
    // For each output, the manifest gives the checker its region, file, item count, the positions
    // without a price and the reported total rows.
    manifest.push_back({{"region", run.region},
                        {"output", output.string()},
                        {"items", run.items},
                        {"missing", missing},
                        {"totals", totals}});
  }
  const fs::path manifest_path = dir / "manifest.json";
  std::ofstream(manifest_path) << json_compact(manifest);
  // Standard error is joined to the captured output, so a failing check's messages appear in the
  // assertion.
  const CommandResult check =
      run_command(quoted(python) + " " + quoted(checker) + " " + quoted(manifest_path) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  if (check.status == 0) fs::remove_all(dir);
#endif
}

}  // namespace
