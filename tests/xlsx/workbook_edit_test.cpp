// Editable workbook: values, styles, merges, shared formulas, calculation properties, saving
// and hostile input.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "xlsx/package.h"
#include "xlsx/reader.h"
#include "xlsx/workbook.h"
#include "tests/xlsx/workbook_fixture.h"
#include "tests/xlsx/zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::MiniPackage;
using testing::TempDir;

// Tests the editable Workbook: each test builds a package with MiniPackage or write_rich_workbook,
// opens it with Workbook::open, edits a Worksheet fetched by name, saves, and opens the result
// again to check what was kept, sometimes also through StreamReader or by parsing the saved XML
// parts directly. parse_member reads one part through Package and parses it with pugixml;
// stream_column collects one column from the streaming reader, keyed by row number. The edits
// usually sit in an inner block, so the first Workbook's lifetime ends before the saved file is
// reopened. The default mode, which shows formulas, is compared with OpenMode::DataOnly, which
// shows cached results.
pugi::xml_document parse_member(const std::filesystem::path& file, const std::string& part) {
  Package package(file);
  pugi::xml_document doc;
  std::string text = package.read(part);
  EXPECT_TRUE(doc.load_buffer(text.data(), text.size())) << part;
  return doc;
}

// Only rows the streaming reader reports get a key; callers that index the map with operator[] for
// another row get a default-constructed, empty CellValue.
std::map<int, CellValue> stream_column(const std::filesystem::path& file,
                                       const std::string& sheet, int column) {
  std::map<int, CellValue> out;
  StreamReader reader(file);
  reader.for_each_row(sheet, [&](const Row& row) {
    out[row.number] = row.at(column);
    return true;
  });
  return out;
}

TEST(WorkbookValues, WrittenValuesReadBackAfterSave) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  MiniPackage pkg;
  pkg.sheets[0].second = MiniPackage::worksheet("");
  pkg.write(file);
  // Year, month and day, with the remaining time fields at zero, so the value is a pure date.
  const DateTime when{2024, 3, 5, 0, 0, 0, 0};
  const struct {
    CellValue written;
    CellValue read;           // through the workbook (Edit mode)
    CellValue streamed;       // through the streaming reader
  } cases[] = {
      {std::int64_t{42}, std::int64_t{42}, std::int64_t{42}},
      {2.75, 2.75, 2.75},
      {-1e-7, -1e-7, -1e-7},
      {std::string("  padded "), std::string("  padded "), std::string("  padded ")},
      {std::string("line\nbreak"), std::string("line\nbreak"), std::string("line\nbreak")},
      {std::string("a\x01z"), std::string("a\x01z"), std::string("a\x01z")},
      {std::string("cr\r\nlf"), std::string("cr\r\nlf"), std::string("cr\r\nlf")},
      {std::string("_x0041_"), std::string("_x0041_"), std::string("_x0041_")},
      {std::string("装箱单 <&>"), std::string("装箱单 <&>"), std::string("装箱单 <&>")},
      {true, true, true},
      {when, when, when},
      {std::string("=SUM(A1:A2)"), std::string("=SUM(A1:A2)"), Empty{}},
      {std::string("=\"x\"&A1"), std::string("=\"x\"&A1"), Empty{}},
  };
  {
    auto book = Workbook::open(file);
    Worksheet& s = book.sheet("Sheet1");
    int row = 1;
    // Case i is written to row i of column C, so the rows of the read-back loop line up with the
    // list.
    for (const auto& c : cases) s.set_value(row++, 3, c.written);
    // Saves over the file that was opened; the reopened workbook and the streaming reader both
    // read this result.
    book.save(file);
  }
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Sheet1");
  auto streamed = stream_column(file, "Sheet1", 3);
  int row = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(s.value(row, 3), c.read) << "row " << row;
    // Text starting with = is stored as a formula: the workbook returns it unchanged, but the
    // streaming reader reports those cells as Empty.
    EXPECT_EQ(streamed[row], c.streamed) << "row " << row;
    // A written DateTime gets the yyyy-mm-dd number format, which is how the saved number reads
    // back as a date.
    if (is_datetime(c.written)) EXPECT_EQ(s.number_format(row, 3), "yyyy-mm-dd");
    ++row;
  }
  // Thirteen rows were written to column C only, so max_row is 13 and max_column 3 even though
  // columns A and B hold nothing.
  EXPECT_EQ(s.max_row(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(s.max_column(), 3);
}

TEST(WorkbookValues, EmptyValueRemovesValueButKeepsStyle) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  {
    auto book = Workbook::open(file);
    Worksheet& s = book.sheet("Data Sheet");
    // Checks that the rich fixture really has this fill at D3, so the later check shows that the
    // fill survived removing the value rather than never having been there.
    ASSERT_EQ(s.fill_argb(3, 4), "FFFFFF00");
    // Empty, an empty string and clear_value are three ways to remove a value; each of the three
    // cells must read back empty after saving.
    s.set_value(3, 4, Empty{});
    s.set_value(3, 1, std::string());
    s.clear_value(3, 3);
    book.save(file);
  }
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Data Sheet");
  EXPECT_EQ(s.value(3, 4), CellValue{});
  EXPECT_EQ(s.value(3, 1), CellValue{});
  EXPECT_EQ(s.value(3, 3), CellValue{});
  EXPECT_EQ(s.fill_argb(3, 4), "FFFFFF00");
  EXPECT_EQ(s.number_format(3, 3), "0.00");
  // C4 was not touched, so clearing C3 must leave neighbouring cells that share its format as they
  // were.
  EXPECT_EQ(s.value(4, 3), CellValue{2.5});
}

TEST(WorkbookStyles, ChangingOneCellNeverChangesTheFormatItShares) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  {
    auto book = Workbook::open(file);
    Worksheet& s = book.sheet("Data Sheet");
    // C3:C6 share one xf (number format 0.00 with a thin border).
    std::uint32_t shared = s.style_index(3, 3);
    ASSERT_EQ(s.style_index(4, 3), shared);
    // C3's xf is shared with C4 to C6, so giving C3 a fill must create a new xf instead of
    // changing the shared one.
    s.set_solid_fill(3, 3, "FFFFC7CE");
    // The same fill on C4 produces the same combination, which the check below expects to be
    // reused rather than added a second time.
    s.set_solid_fill(4, 3, "FFFFC7CE");
    // Only C5 gets 0.000; C6 is left with the original shared xf as the control cell.
    s.set_number_format(5, 3, "0.000");
    EXPECT_NE(s.style_index(3, 3), shared);
    EXPECT_EQ(s.style_index(4, 3), s.style_index(3, 3));  // the new xf is reused
    EXPECT_EQ(s.style_index(6, 3), shared);
    // The new xf starts as a copy of the old one, so C3 keeps the thin border and the 0.00 format
    // and changes only its fill.
    EXPECT_EQ(s.border_id(3, 3), s.border_id(6, 3));
    EXPECT_EQ(s.number_format(3, 3), "0.00");
    // Whole format from a source cell; the value stays.
    s.copy_format(2, 1, 6, 2);
    EXPECT_EQ(s.font_id(6, 2), s.font_id(2, 1));
    EXPECT_EQ(s.value(6, 2), CellValue{std::int64_t{40}});
    book.save(file);
  }
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Data Sheet");
  EXPECT_EQ(s.fill_argb(3, 3), "FFFFC7CE");
  EXPECT_EQ(s.fill_argb(4, 3), "FFFFC7CE");
  // C6 kept the shared xf, so it has no fill after saving.
  EXPECT_EQ(s.fill_argb(6, 3), std::nullopt);
  EXPECT_EQ(s.number_format(5, 3), "0.000");
  EXPECT_EQ(s.number_format(6, 3), "0.00");
  EXPECT_EQ(s.font_id(6, 2), s.font_id(2, 1));
  EXPECT_TRUE(s.has_own_style(6, 2));
  // A3 still has no style of its own after the edits to other cells.
  EXPECT_FALSE(s.has_own_style(3, 1));
}

TEST(WorkbookStyles, RowHeights) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  {
    auto book = Workbook::open(file);
    Worksheet& s = book.sheet("Data Sheet");
    // Row 4 has a height set in the fixture; row 3 has none, so row_height returns nullopt for it.
    EXPECT_EQ(s.row_height(4), 30.0);
    EXPECT_EQ(s.row_height(3), std::nullopt);
    s.set_row_height(3, 18.75);
    // nullopt removes the custom height, and row 40 has no data yet, so setting its height must
    // still be saved.
    s.set_row_height(4, std::nullopt);
    s.set_row_height(40, 12.0);
    book.save(file);
  }
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Data Sheet");
  EXPECT_EQ(s.row_height(3), 18.75);
  EXPECT_EQ(s.row_height(4), std::nullopt);
  EXPECT_EQ(s.row_height(40), 12.0);
}

TEST(WorkbookMerges, CoveredCellsRefuseValuesUntilUnmerged) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Data Sheet");
  // A1:D1 is merged, so B1 counts as covered while the top-left cell A1 does not and can still be
  // written.
  EXPECT_TRUE(s.is_covered(1, 2));
  EXPECT_FALSE(s.is_covered(1, 1));
  try {
    s.set_value(1, 2, std::string("x"));
    FAIL() << "covered cell written";
  } catch (const CoveredCellError& e) {
    // The message names the written cell, the sheet and the merged range that covers it.
    EXPECT_STREQ(e.what(),
                 "Cannot write cell B1 of sheet 'Data Sheet': it is covered by the merged range "
                 "A1:D1");
  }
  s.set_value(1, 1, std::string("New title"));

  // The range is given as first row, first column, last row, last column, so {1, 1, 1, 4} is
  // A1:D1.
  s.unmerge({1, 1, 1, 4});
  EXPECT_FALSE(s.is_covered(1, 2));
  // Unmerging copies the block's formatting onto the formerly covered cells, so B1 now has the
  // same xf as A1.
  EXPECT_EQ(s.style_index(1, 2), s.style_index(1, 1));  // formatting of the block stays
  EXPECT_TRUE(s.has_own_style(1, 1));
  s.set_value(1, 2, std::string("x"));
  // The range is no longer merged, so unmerging it again throws invalid_argument.
  EXPECT_THROW(s.unmerge({1, 1, 1, 4}), std::invalid_argument);

  // {20, 1, 21, 2} is A20:B21; the next range, B21:C22, overlaps it at B21 and must be refused.
  s.merge({20, 1, 21, 2});
  EXPECT_THROW(s.merge({21, 2, 22, 3}), std::invalid_argument);
  book.save(file);

  auto again = Workbook::open(file);
  Worksheet& t = again.sheet("Data Sheet");
  std::vector<CellRange> merges = t.merged_ranges();
  // One merge was removed and one added, so three ranges after saving means the fixture had three
  // and its other two survived.
  EXPECT_EQ(merges.size(), 3u);
  EXPECT_NE(std::find(merges.begin(), merges.end(), CellRange{20, 1, 21, 2}), merges.end());
  EXPECT_EQ(t.value(1, 1), CellValue{std::string("New title")});
  EXPECT_EQ(t.value(1, 2), CellValue{std::string("x")});
  // B21 is inside A20:B21, so covering was rebuilt from the saved merge list.
  EXPECT_TRUE(t.is_covered(21, 2));
}

TEST(WorkbookFormulas, SharedFormulasExpandPerCellAndArraysStay) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  MiniPackage pkg;
  pkg.sheets[0].second = MiniPackage::worksheet(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:C3\" "
      "si=\"0\">A1*2+$A$1</f><v>3</v></c><c r=\"C1\"><f t=\"shared\" si=\"0\"/><v>5</v></c></row>"
      "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>7</v></c>"
      "<c r=\"D3\"><f t=\"array\" ref=\"D3:D4\">A1:A2*2</f><v>2</v></c></row>");
  pkg.write(file);
  {
    auto book = Workbook::open(file);
    Worksheet& s = book.sheet("Sheet1");
    // B1 holds the master formula of group 0; C1 is one column to the right, so its relative A1
    // becomes B1, while $A$1 stays fixed.
    EXPECT_EQ(s.value(1, 2), CellValue{std::string("=A1*2+$A$1")});
    EXPECT_EQ(s.value(1, 3), CellValue{std::string("=B1*2+$A$1")});
    // B3 is two rows below the master, so A1 becomes A3; the array formula is read from its anchor
    // D3.
    EXPECT_EQ(s.value(3, 2), CellValue{std::string("=A3*2+$A$1")});
    EXPECT_EQ(s.value(3, 4), CellValue{std::string("=A1:A2*2")});
    // Inserting one row before row 2 moves rows 2 onwards down by one: B3 becomes B4, and its A3
    // becomes A4.
    s.insert_rows(2, 1);  // forces the sheet to be written
    book.save(file);
  }
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("Sheet1");
  EXPECT_EQ(s.value(4, 2), CellValue{std::string("=A4*2+$A$1")});
  EXPECT_EQ(s.value(1, 3), CellValue{std::string("=B1*2+$A$1")});
  // The array moved from D3 to D4, and its range A1:A2 straddles the inserted row, so it grows to
  // A1:A3.
  EXPECT_EQ(s.value(4, 4), CellValue{std::string("=A1:A3*2")});
  auto data = Workbook::open(file, OpenMode::DataOnly);
  // DataOnly returns C1's cached 5 instead of its formula, even after the sheet was rewritten.
  EXPECT_EQ(data.sheet("Sheet1").value(1, 3), CellValue{std::int64_t{5}});
}

TEST(WorkbookFormulas, DataOnlyReadsCachedResultsAndDates) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  MiniPackage pkg;
  // Format 164 is a custom yyyy/mm/dd pattern used through s="1", and s="2" uses a built-in
  // format; the expected values show that both make numbers read as dates.
  pkg.styles = std::string("<styleSheet xmlns=\"") + testing::kMainNs +
               "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy/mm/dd\"/>"
               "</numFmts><cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/>"
               "<xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  pkg.sheets[0].second = MiniPackage::worksheet(
      "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45356</v></c><c r=\"B1\" s=\"2\"><f>A1</f>"
      "<v>45357.5</v></c><c r=\"C1\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>"
      "<c r=\"D1\" t=\"e\"><v>#N/A</v></c><c r=\"E1\" t=\"b\"><v>0</v></c></row>");
  pkg.write(file);
  auto book = Workbook::open(file, OpenMode::DataOnly);
  Worksheet& s = book.sheet("Sheet1");
  // The serial 45356 maps to 2024-03-05 and 45357.5 to noon on 2024-03-06, because the fraction is
  // the time of day.
  EXPECT_EQ(s.value(1, 1), CellValue{(DateTime{2024, 3, 5})});
  EXPECT_EQ(s.value(1, 2), CellValue{(DateTime{2024, 3, 6, 12})});
  EXPECT_EQ(s.value(1, 3), CellValue{std::string("ab")});
  // An error cell comes back as its text, and a boolean 0 as false.
  EXPECT_EQ(s.value(1, 4), CellValue{std::string("#N/A")});
  EXPECT_EQ(s.value(1, 5), CellValue{false});
  auto edit = Workbook::open(file);
  // In edit mode C1 shows its formula with &amp; decoded to &, and = put in front.
  EXPECT_EQ(edit.sheet("Sheet1").value(1, 3), CellValue{std::string("=\"a\"&\"b\"")});
}

TEST(WorkbookFormulas, RowsAndCellsWithoutPositionsOrOutOfOrder) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  MiniPackage pkg;
  // The first row and its cells have no r attributes, so they take row 1 and columns A and B by
  // position; row 5 lists C5 before A5, and row 3 comes after row 5.
  pkg.sheets[0].second = MiniPackage::worksheet(
      "<row><c><v>1</v></c><c><v>2</v></c></row>"
      "<row r=\"5\"><c r=\"C5\"><v>3</v></c><c r=\"A5\"><v>4</v></c></row>"
      "<row r=\"3\"><c r=\"B3\"><v>5</v></c></row>");
  pkg.write(file);
  {
    auto book = Workbook::open(file);
    Worksheet& s = book.sheet("Sheet1");
    EXPECT_EQ(s.value(1, 2), CellValue{std::int64_t{2}});
    EXPECT_EQ(s.value(5, 1), CellValue{std::int64_t{4}});
    s.set_value(5, 2, std::int64_t{6});
    // Writes to a row that does not exist yet, between rows 3 and 5.
    s.set_value(4, 1, std::int64_t{7});
    book.save(file);
  }
  // Rows and cells come out sorted, so a strict streaming reader sees them all.
  StreamReader reader(file);
  std::vector<std::string> seen;
  reader.for_each_row("Sheet1", [&](const Row& row) {
    std::string line = std::to_string(row.number) + ":";
    for (const auto& v : row.values) line += as_text(v) + ",";
    seen.push_back(line);
    return true;
  });
  // Rows come out ascending and the cells within each row ascending; "3:,5," shows the empty A3
  // before B3, and row 5 now reads A5, B5, C5.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1,2,", "3:,5,", "4:7,", "5:4,6,3,"}));
  auto doc = parse_member(file, "xl/worksheets/sheet1.xml");
  // The dimension is rewritten to cover every cell, from A1 to C5.
  EXPECT_STREQ(doc.child("worksheet").child("dimension").attribute("ref").value(), "A1:C5");
}

TEST(WorkbookPackage, CalcChainDroppedAndFullCalcOnLoadSet) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  MiniPackage pkg;
  pkg.sheets[0].second = MiniPackage::worksheet("<row r=\"1\"><c r=\"A1\"><f>1+1</f><v>2</v></c></row>");
  auto members = pkg.members();
  for (auto& m : members) {
    if (m.name == "xl/_rels/workbook.xml.rels") {
      // Adds a calcChain relationship, a content-type override and the part itself;
      // [Content_Types].xml is replaced outright by one holding only that override.
      m.data.insert(m.data.find("</Relationships>"),
                    "<Relationship Id=\"rIdC\" Type=\"http://schemas.openxmlformats.org/"
                    "officeDocument/2006/relationships/calcChain\" Target=\"calcChain.xml\"/>");
    } else if (m.name == "[Content_Types].xml") {
      m.data = "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/"
               "2006/content-types\"><Override PartName=\"/xl/calcChain.xml\" ContentType=\""
               "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>"
               "</Types>";
    }
  }
  members.push_back({"xl/calcChain.xml", "<calcChain><c r=\"A1\" i=\"1\"/></calcChain>"});
  testing::write_zip(file, members);

  auto out = dir / "out.xlsx";
  {
    auto book = Workbook::open(file);
    book.set_full_calc_on_load();
    book.save(out);
    // Saving twice from one open workbook must drop the chain both times, so the first save cannot
    // leave state that brings it back.
    book.save(dir / "again.xlsx");  // a second save from the same state drops it as well
  }
  for (const auto& saved : {out, dir / "again.xlsx"}) {
    Package package(saved);
    EXPECT_FALSE(package.has("xl/calcChain.xml"));
    EXPECT_EQ(package.read("xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    EXPECT_EQ(package.read("[Content_Types].xml").find("calcChain"), std::string::npos);
    auto wb = parse_member(saved, "xl/workbook.xml");
    pugi::xml_node calc = wb.child("workbook").child("calcPr");
    EXPECT_STREQ(calc.attribute("fullCalcOnLoad").value(), "1");
    EXPECT_STREQ(calc.attribute("forceFullCalc").value(), "1");
    // calcPr must sit directly after sheets in workbook.xml, and both of its flags must be set to
    // "1".
    EXPECT_STREQ(calc.previous_sibling().name(), "sheets");
  }
  // Saving over the opened file itself.
  {
    auto book = Workbook::open(out);
    book.sheet("Sheet1").set_value(2, 1, std::string("same file"));
    // Saves over the file the workbook was opened from; the reopened value shows the write took
    // effect.
    book.save(out);
  }
  EXPECT_EQ(Workbook::open(out).sheet("Sheet1").value(2, 1), CellValue{std::string("same file")});
}

TEST(WorkbookPackage, HostileOrBrokenPartsFailWithClearMessages) {
  // A broken sheet fails when it is used, naming the part and the position.
  const struct {
    const char* sheet_data;  // raw worksheet XML
    const char* message;     // expected in the error
  } cases[] = {
      {"<worksheet><sheetData><row>", "malformed XML: "},
      {"<!DOCTYPE x [<!ENTITY a \"aaaa\">]><worksheet><sheetData/></worksheet>",
       "refused XML: DOCTYPE declarations are not allowed"},
      {"<worksheet><sheetData><row r=\"1\"><c r=\"1A\"/></row></sheetData></worksheet>",
       "invalid cell reference"},
      {"<worksheet><sheetData><row r=\"0\"/></sheetData></worksheet>",
       "invalid row number \"0\""},
      {"<worksheet><mergeCells><mergeCell ref=\"A1:ZZZZ2\"/></mergeCells></worksheet>",
       "bad merged range"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "book.xlsx";
    MiniPackage pkg;
    // The raw text is used as it is, without worksheet() around it, so the root element and the
    // declarations are exactly as listed.
    pkg.sheets[0].second = c.sheet_data;
    pkg.write(file);
    // Opening succeeds and lists the sheet, because the sheet part is parsed only when sheet() is
    // called; the error then carries the part name and the file.
    auto book = Workbook::open(file);
    ASSERT_EQ(book.sheet_names(), std::vector<std::string>{"Sheet1"});
    try {
      book.sheet("Sheet1");
      ADD_FAILURE() << "opened: " << c.sheet_data;
    } catch (const PackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.part(), "xl/worksheets/sheet1.xml") << e.what();
      EXPECT_NE(e.file().find("book.xlsx"), std::string::npos) << e.what();
    }
  }

  TempDir dir;
  auto file = dir / "book.xlsx";
  MiniPackage pkg;
  pkg.sheets[0].second = MiniPackage::worksheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>7</v></c></row>");
  pkg.write(file);
  auto book = Workbook::open(file);
  // A1's t="s" value 7 is a shared-string index that cannot be resolved, so reading the sheet or
  // the value throws runtime_error.
  EXPECT_THROW(book.sheet("Sheet1").value(1, 1), std::runtime_error);
  try {
    book.sheet("Missing");
    FAIL();
  } catch (const std::out_of_range& e) {
    // A sheet name that is not in the workbook throws out_of_range with this exact message.
    EXPECT_STREQ(e.what(), "Worksheet Missing does not exist.");
  }
  testing::write_file(dir / "junk.xlsx", "not a zip");
  // A file that is not a zip fails already at open, unlike the broken sheets above, which fail
  // only when used.
  EXPECT_THROW(Workbook::open(dir / "junk.xlsx"), PackageError);
}

}  // namespace
}  // namespace tarnwick::xlsx
