// Edited workbooks checked by independent tools: openpyxl reads them, LibreOffice recalculates
// them, and the parts an edit does not touch leave the package byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "xlsx/package.h"
#include "xlsx/workbook.h"
#include "tests/xlsx/workbook_fixture.h"
#include "tests/xlsx/zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::TempDir;
using nlohmann::json;

// Resolves the tools directory from this source file's path, two levels up and then "tools", so it
// depends on __FILE__ holding a usable path.
const std::filesystem::path kTools = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools";
const char* kPython = "/usr/bin/python3";

std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs a command; returns its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
  // Collects all standard output before closing; a non-zero status from pclose discards that
  // output, so a command that prints and then fails yields nullopt. Standard error is not
  // captured.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// True only when the interpreter exists and importing openpyxl exits with status 0; the import's
// error text is discarded.
bool have_openpyxl() {
  return std::filesystem::exists(kPython) &&
         run(std::string(kPython) + " -c 'import openpyxl' 2>/dev/null").has_value();
}

// Throws when the dump script fails; json::parse also throws if the output is not valid JSON.
json openpyxl_dump(const std::filesystem::path& file, bool data_only = false) {
  auto out = run(std::string(kPython) + " " + quote(kTools / "xlsx_dump.py") + " " + quote(file) +
                 (data_only ? " --data-only" : ""));
  if (!out) throw std::runtime_error("openpyxl could not read " + file.string());
  return json::parse(*out);
}

// The edits a population makes: rows inserted into a data area, values of every kind,
// formats, marks, merges, heights and the recalculation flags.
void edit_like_a_population(const std::filesystem::path& file) {
  // Rows 5..7 are the inserted, unstyled rows. Copying formats from row 4's C and D gives them the
  // price format and the yellow fill. Quantities r - 4 are 1, 2 and 3 at price 1.0.
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Data Sheet");
  s.insert_rows(5, 3);
  for (int r = 5; r <= 7; ++r) {
    s.copy_format(4, 3, r, 3);
    s.copy_format(4, 4, r, 4);
    s.set_value(r, 1, std::string("N") + std::to_string(r));
    s.set_value(r, 2, std::int64_t{r - 4});
    s.set_value(r, 3, 1.0);
    s.set_value(r, 4, "=B" + std::to_string(r) + "*C" + std::to_string(r));
  }
  s.set_row_height(5, 22.5);
  s.set_solid_fill(7, 3, "FFFFC7CE");
  // Row 11 is the old empty row 8. D11 gets the text format "@" before its string, and the test
  // below expects "00123" to keep its leading zeros.
  s.set_value(11, 3, DateTime{2024, 3, 5});
  s.set_number_format(11, 4, "@");
  s.set_value(11, 4, std::string("00123"));
  // {12,1,13,2} is the "Note" merge after its move from A9:B10. Removing it and adding A15:C15
  // leaves the three merges expected below.
  s.unmerge({12, 1, 13, 2});
  s.merge({15, 1, 15, 3});
  s.set_value(15, 1, std::string("merged"));
  book.set_full_calc_on_load();
  book.save(file);
}

// C6 copies C4's price format, so it has "0.00" and no fill, while D6 copies D4's yellow fill. The
// DateTime value is expected to read back with a yyyy-mm-dd format.
TEST(WorkbookInterop, OpenpyxlReadsTheEditedWorkbook) {
  TARNWICK_REQUIRE_TOOL(have_openpyxl(), "openpyxl under /usr/bin/python3");
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  edit_like_a_population(file);
  json d = openpyxl_dump(file);
  const json& data = d["sheets"]["Data Sheet"];
  const json& cells = data["cells"];
  const struct {
    const char* cell;
    const char* key;
    json expected;
  } cases[] = {
      {"A5", "value", "N5"},
      {"B6", "value", 2},
      {"D7", "value", "=B7*C7"},
      {"D8", "value", "=B8*C8"},
      {"D10", "value", "=SUM(D3:D9)"},
      {"C7", "fill", "FFFFC7CE"},
      {"C6", "fill", nullptr},
      {"C6", "numberFormat", "0.00"},
      {"D6", "fill", "FFFFFF00"},
      {"C11", "value", "2024-03-05T00:00:00"},
      {"C11", "numberFormat", "yyyy-mm-dd"},
      {"D11", "value", "00123"},
      {"D11", "numberFormat", "@"},
      {"A15", "value", "merged"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cells.contains(c.cell)) << c.cell;
    EXPECT_EQ(cells[c.cell][c.key], c.expected) << c.cell << " " << c.key;
  }
  EXPECT_EQ(data["merges"], json::array({"A15:C15", "A1:D1", "E4:E9"}));
  EXPECT_EQ(data["heights"]["4"], 30);
  EXPECT_EQ(data["heights"]["5"], 22.5);
  EXPECT_EQ(data["heights"]["9"], 25);
  EXPECT_EQ(data["validations"], json::array({"A3:A9", "B3:B9"}));
  EXPECT_EQ(data["conditionalFormats"], json::array({"D3:D9"}));
  EXPECT_EQ(data["comments"]["A2"], "Header note");
  EXPECT_EQ(data["printArea"], "$A$1:$D$10");
  EXPECT_EQ(d["sheets"]["Summary"]["cells"]["A1"]["value"], "='Data Sheet'!D10");
  EXPECT_EQ(d["definedNames"]["Totals"], "'Data Sheet'!$D$10");
  EXPECT_EQ(d["fullCalcOnLoad"], true);
}

// Traced: D7 = B7*C7 = 3*1 = 3. B10 = 10+20+30+40+1+2+3 = 106. D10 = 15+50+105+180 = 350, plus
// 1+2+3, for 356. Summary A3 reads B2 ("Qty") and A4 reads Lists!A3 ("z"), while A5 is a string
// literal and keeps "Data Sheet!D7".
TEST(WorkbookInterop, LibreOfficeRecalculatesAfterInsertion) {
  TARNWICK_REQUIRE_TOOL(have_openpyxl() && std::filesystem::exists("/usr/bin/soffice"),
                        "openpyxl and LibreOffice");
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  edit_like_a_population(file);
  auto recalculated = dir / "recalculated.xlsx";
  ASSERT_TRUE(run(quote(kTools / "lo_recalc.sh") + " " + quote(file) + " " + quote(recalculated)))
      << "LibreOffice conversion failed";
  json d = openpyxl_dump(recalculated, true);
  const json& data = d["sheets"]["Data Sheet"]["cells"];
  const json& summary = d["sheets"]["Summary"]["cells"];
  // Items 10*1.5 + 20*2.5 + 30*3.5 + 40*4.5 = 350 plus the new rows 1+2+3 at price 1.
  EXPECT_EQ(data["D7"]["value"], 3);
  EXPECT_EQ(data["B10"]["value"], 106);
  EXPECT_EQ(data["D10"]["value"], 356);
  EXPECT_EQ(summary["A1"]["value"], 356);
  EXPECT_EQ(summary["A2"]["value"], 106);
  EXPECT_EQ(summary["A3"]["value"], "Qty");
  EXPECT_EQ(summary["A4"]["value"], "z");
  EXPECT_EQ(summary["A5"]["value"], "Data Sheet!D7");
}

// Only Summary (sheet2.xml) and Data Sheet (sheet1.xml) receive values. Every other entry,
// including each relationship part, must match byte for byte, and so must the list of entry names.
TEST(WorkbookInterop, UntouchedPartsSurviveByteForByte) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  auto edited = dir / "edited.xlsx";
  {
    auto book = Workbook::open(file);
    book.sheet("Summary").set_value(7, 1, std::string("note"));
    book.sheet("Data Sheet").set_value(3, 2, std::int64_t{11});
    book.save(edited);
  }
  Package before(file), after(edited);
  EXPECT_EQ(before.entry_names(), after.entry_names());
  const std::set<std::string> changed = {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
  for (const std::string& name : before.entry_names()) {
    if (changed.count(name)) {
      EXPECT_NE(before.read(name), after.read(name)) << name;
    } else {
      EXPECT_EQ(before.read(name), after.read(name)) << name;
    }
  }
  // The edited sheet still points at its drawing (image), comments and validations.
  std::string sheet = after.read("xl/worksheets/sheet1.xml");
  // Because the relationship parts must stay unchanged, the rewritten sheet must keep the same
  // relationship ids for its drawing and its legacy (comment) drawing.
  for (const char* piece : {"<drawing r:id=\"rId3\"/>", "<legacyDrawing r:id=\"rId4\"/>",
                            "<dataValidations count=\"2\">", "<hyperlinks>"}) {
    EXPECT_NE(sheet.find(piece), std::string::npos) << piece;
  }
  auto book = Workbook::open(edited);
  EXPECT_EQ(book.sheet("Data Sheet").value(3, 2), CellValue{std::int64_t{11}});
  EXPECT_EQ(book.sheet("Data Sheet").value(3, 1), CellValue{std::string("P1")});
}

}  // namespace
}  // namespace tarnwick::xlsx
