// The example sources rewritten by openpyxl with the faults real files carry (shifted columns,
// codes stored as padded numbers, units and currency marks in figures, the header in row 1, a
// disagreeing total row, a hidden old column, formulas without results): the command-line
// generator reads each right, refuses it or warns (tests/generator/openpyxl_variants.py).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/generator/cli_run.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen_test;

namespace {

class OpenpyxlSources : public test::ScratchDirTest {};

TEST_F(OpenpyxlSources, RealWorldVariantsAreReadRightRefusedOrWarned) {
#ifndef TARNWICK_GENERATE_EXE
  GTEST_SKIP() << "the command-line program is not built";
#else
  const fs::path python = "/usr/bin/python3";
  TARNWICK_REQUIRE_TOOL(fs::exists(python), "/usr/bin/python3 with openpyxl");
  const fs::path here = fs::path(__FILE__).parent_path();
  const CommandResult check =
      run_command(quoted(python) + " " + quoted(here / "openpyxl_variants.py") + " " +
                  quoted(TARNWICK_GENERATE_EXE) + " " + quoted(here.parent_path().parent_path() / "examples") +
                  " " + quoted(dir_) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
#endif
}

}  // namespace
