// Row insertion: what moves with the rows, in memory and after a save.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "xlsx/package.h"
#include "xlsx/workbook.h"
#include "tests/xlsx/workbook_fixture.h"
#include "tests/xlsx/zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::TempDir;

// Rows and columns are 1-based, unlike the 0-based fixture writer, so (4, 1) is A4. Formulas are
// expected as their text with a leading "=".
struct CellCase {
  const char* sheet;
  int row, column;
  CellValue expected;
};

// The rich workbook after inserting three rows before row 5 of "Data Sheet".
const CellCase kCellCases[] = {
    {"Data Sheet", 4, 1, std::string("P2")},
    {"Data Sheet", 5, 1, Empty{}},
    {"Data Sheet", 7, 1, Empty{}},
    {"Data Sheet", 8, 1, std::string("P3")},
    {"Data Sheet", 9, 1, std::string("P4")},
    {"Data Sheet", 4, 4, std::string("=B4*C4")},
    {"Data Sheet", 8, 4, std::string("=B8*C8")},
    {"Data Sheet", 9, 2, std::int64_t{40}},
    {"Data Sheet", 10, 1, std::string("TOTAL")},
    {"Data Sheet", 10, 2, std::string("=SUM(B3:B9)")},
    {"Data Sheet", 10, 4, std::string("=SUM(D3:D9)")},
    {"Data Sheet", 12, 1, std::string("Note")},
    {"Data Sheet", 8, 5, Empty{}},  // covered cell of the grown merge
    {"Summary", 1, 1, std::string("='Data Sheet'!D10")},
    {"Summary", 2, 1, std::string("=SUM('Data Sheet'!B3:B9)")},
    {"Summary", 3, 1, std::string("='Data Sheet'!B2")},
    {"Summary", 4, 1, std::string("=Lists!A3")},
    {"Summary", 5, 1, std::string("=\"Data Sheet!D7\"")},
};

// Runs the same expectations on the book in memory and after a reload; `when` labels which pass
// failed. The new rows 5..7 start empty, and P3, formerly row 5, is now row 8.
void check_moved(Workbook& book, const std::string& when) {
  for (const auto& c : kCellCases) {
    EXPECT_EQ(book.sheet(c.sheet).value(c.row, c.column), c.expected)
        << when << ": " << c.sheet << " row " << c.row << " column " << c.column;
  }
  Worksheet& s = book.sheet("Data Sheet");
  // C8 is the old C5 and keeps the price format "0.00", and D9 is the old D6 and keeps its yellow
  // fill. The inserted cells C5 and D6 expect "General" and no style of their own, so new rows are
  // not expected to inherit formats.
  EXPECT_EQ(s.number_format(8, 3), "0.00") << when;
  EXPECT_EQ(s.fill_argb(9, 4), "FFFFFF00") << when;
  EXPECT_EQ(s.number_format(5, 3), "General") << when;
  EXPECT_FALSE(s.has_own_style(6, 4)) << when;
  // Row 4 sits above the insertion and keeps height 30. The height of 25 moves from row 6 to row
  // 9, so row 6 is left with no height of its own.
  EXPECT_EQ(s.row_height(4), 30.0) << when;
  EXPECT_EQ(s.row_height(6), std::nullopt) << when;
  EXPECT_EQ(s.row_height(9), 25.0) << when;
  // Sorting removes any dependence on the order merged_ranges returns. E4:E6 spans row 5, so it
  // grows to E4:E9, while A9:B10 moves whole to A12:B13.
  std::vector<CellRange> merges = s.merged_ranges();
  std::sort(merges.begin(), merges.end(), [](const CellRange& a, const CellRange& b) {
    return std::tie(a.first_row, a.first_column) < std::tie(b.first_row, b.first_column);
  });
  EXPECT_EQ(merges, (std::vector<CellRange>{{1, 1, 1, 4}, {4, 5, 9, 5}, {12, 1, 13, 2}}))
      << when;
  EXPECT_TRUE(s.is_covered(9, 5)) << when;
  // The expected 12 is the row of the moved "Note" cell, not row 13 where that merge ends.
  EXPECT_EQ(s.max_row(), 12) << when;
}

// Parses into the caller's document so that nodes taken from it outlive this call. Returns the raw
// text for checks done by string search, such as on the VML part. The parse result is not checked.
std::string xml_of(const std::filesystem::path& file, const std::string& part,
                   pugi::xml_document& doc) {
  Package package(file);
  std::string text = package.read(part);
  doc.load_buffer(text.data(), text.size());
  return text;
}

TEST(InsertRows, CellsStylesHeightsMergesAndFormulasMove) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  auto book = Workbook::open(file);
  book.sheet("Data Sheet").insert_rows(5, 3);
  check_moved(book, "in memory");
  auto out = dir / "out.xlsx";
  book.save(out);
  auto again = Workbook::open(out);
  check_moved(again, "after save");
}

// The book is saved over its own source inside a scope, so it is gone before the package is read
// back. The print area ends at row 7 and moves to 10, and Totals moves from D7 to D10. The print
// titles row 2 lies above the insertion and stays.
TEST(InsertRows, NamesPrintAreaRangesAndDimensionMove) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  {
    auto book = Workbook::open(file);
    book.sheet("Data Sheet").insert_rows(5, 3);
    book.save(file);
  }
  pugi::xml_document wb;
  xml_of(file, "xl/workbook.xml", wb);
  std::map<std::string, std::string> names;
  for (pugi::xml_node dn : wb.child("workbook").child("definedNames").children("definedName")) {
    names[dn.attribute("name").value()] = dn.text().get();
  }
  EXPECT_EQ(names["_xlnm.Print_Area"], "'Data Sheet'!$A$1:$D$10");
  EXPECT_EQ(names["_xlnm.Print_Titles"], "'Data Sheet'!$2:$2");
  EXPECT_EQ(names["Totals"], "'Data Sheet'!$D$10");

  // sheet1.xml is "Data Sheet", the first sheet the fixture adds. The CF formula $D3>100 is
  // relative to the range's top-left cell D3, which does not move, so its text stays while its
  // range grows. F6's hyperlink moves to F9.
  pugi::xml_document sheet;
  xml_of(file, "xl/worksheets/sheet1.xml", sheet);
  pugi::xml_node ws = sheet.child("worksheet");
  const struct {
    const char* xpath;
    const char* expected;
  } cases[] = {
      {"dimension/@ref", "A1:F12"},
      {"conditionalFormatting/@sqref", "D3:D9"},
      {"conditionalFormatting/cfRule/formula", "$D3>100"},
      {"dataValidations/dataValidation[formula1='0']/@sqref", "B3:B9"},
      {"dataValidations/dataValidation[@type='list']/@sqref", "A3:A9"},
      {"dataValidations/dataValidation[@type='list']/formula1", "Lists!$A$1:$A$3"},
      {"hyperlinks/hyperlink[1]/@ref", "F3"},
      {"hyperlinks/hyperlink[2]/@ref", "F9"},
      {"mergeCells/@count", "3"},
  };
  // Each XPath yields either an attribute, whose value is used, or an element, whose text is used.
  // ASSERT stops the test at the first path that finds nothing.
  for (const auto& c : cases) {
    pugi::xpath_node n = ws.select_node(c.xpath);
    ASSERT_TRUE(n) << c.xpath;
    std::string value = n.attribute() ? n.attribute().value() : n.node().text().get();
    EXPECT_EQ(value, c.expected) << c.xpath;
  }
  // Elements keep schema order: mergeCells before conditionalFormatting and dataValidations.
  std::vector<std::string> order;
  for (pugi::xml_node n : ws.children()) order.push_back(n.name());
  auto pos = [&](const char* name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(pos("sheetData"), pos("mergeCells"));
  EXPECT_LT(pos("mergeCells"), pos("conditionalFormatting"));
  EXPECT_LT(pos("dataValidations"), pos("hyperlinks"));
}

// Drawing anchors are 0-based: G1 is row 0, and H9, at row 8, moves to 11. Comment F8 moves to F11
// and A2 stays. In the VML the rows are also 0-based, so 1 and 10 must appear and the old 7 must
// be gone.
TEST(InsertRows, ImagesAndCommentsBelowTheInsertionMove) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::write_rich_workbook(file);
  {
    auto book = Workbook::open(file);
    book.sheet("Data Sheet").insert_rows(5, 3);
    book.save(file);
  }
  pugi::xml_document drawing;
  xml_of(file, "xl/drawings/drawing1.xml", drawing);
  std::vector<std::string> rows;
  for (pugi::xpath_node n : drawing.select_nodes("//xdr:from/xdr:row")) {
    rows.push_back(n.node().text().get());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "11"}));  // G1 stays, H9 becomes H12

  pugi::xml_document comments;
  xml_of(file, "xl/comments1.xml", comments);
  std::vector<std::string> refs;
  for (pugi::xpath_node n : comments.select_nodes("//comment/@ref")) {
    refs.push_back(n.attribute().value());
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"A2", "F11"}));
  pugi::xml_document unused;
  std::string vml = xml_of(file, "xl/drawings/vmlDrawing1.vml", unused);
  EXPECT_NE(vml.find("<x:Row>1</x:Row>"), std::string::npos);
  EXPECT_NE(vml.find("<x:Row>10</x:Row>"), std::string::npos);
  EXPECT_EQ(vml.find("<x:Row>7</x:Row>"), std::string::npos);
}

// The three insertions hit the same book one after another, so each expectation builds on the
// previous one. C1:D4 grows to C1:D6, then shifts to C2:D7, and then rows at 9 lie below the
// table. At the end C2 holds the header cell moved from C1.
TEST(InsertRows, TablesGrowOrMoveWithTheirRows) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  lxw_workbook* wb = workbook_new(file.string().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "T");
  for (int r = 1; r <= 3; ++r) {
    worksheet_write_number(ws, r, 2, r, nullptr);
    worksheet_write_number(ws, r, 3, 10 * r, nullptr);
  }
  worksheet_add_table(ws, 0, 2, 3, 3, nullptr);  // C1:D4 with a header row
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  const struct {
    int row, count;
    const char* expected;
  } cases[] = {
      {3, 2, "C1:D6"},  // inside: grows
      {1, 1, "C2:D7"},  // above: moves
      {9, 4, "C2:D7"},  // below: stays
  };
  auto book = Workbook::open(file);
  for (const auto& c : cases) {
    book.sheet("T").insert_rows(c.row, c.count);
    book.save(dir / "out.xlsx");
    pugi::xml_document table;
    xml_of(dir / "out.xlsx", "xl/tables/table1.xml", table);
    EXPECT_STREQ(table.child("table").attribute("ref").value(), c.expected) << c.row;
    EXPECT_STREQ(table.child("table").child("autoFilter").attribute("ref").value(), c.expected);
  }
  EXPECT_EQ(Workbook::open(dir / "out.xlsx").sheet("T").value(2, 3),
            CellValue{std::string("Column1")});
}

// The series A1:A5 spans row 3, so inserting 2 rows stretches it to A7. The link from "Other" to
// Data!A4 follows to A6, while Other!A4 stays because "Other" received no rows. sheet2.xml is
// "Other".
TEST(InsertRows, ChartSeriesAndInternalLinksFollowTheCells) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  lxw_workbook* wb = workbook_new(file.string().c_str());
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
  for (int r = 0; r < 5; ++r) worksheet_write_number(data, r, 0, r + 1, nullptr);
  lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_COLUMN);
  chart_add_series(chart, nullptr, "=Data!$A$1:$A$5");
  worksheet_insert_chart(other, 1, 1, chart);
  worksheet_write_url(other, 0, 0, "internal:Data!A4", nullptr);
  worksheet_write_url(other, 0, 1, "internal:Other!A4", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  {
    auto book = Workbook::open(file);
    book.sheet("Data").insert_rows(3, 2);
    book.save(file);
  }
  pugi::xml_document chart_xml;
  xml_of(file, "xl/charts/chart1.xml", chart_xml);
  EXPECT_STREQ(chart_xml.select_node("//c:val//c:f").node().text().get(), "Data!$A$1:$A$7");
  pugi::xml_document sheet;
  xml_of(file, "xl/worksheets/sheet2.xml", sheet);
  EXPECT_STREQ(sheet.select_node("//hyperlink[@ref='A1']/@location").attribute().value(),
               "Data!A6");
  EXPECT_STREQ(sheet.select_node("//hyperlink[@ref='B1']/@location").attribute().value(),
               "Other!A4");
}

// Inserting 1 row before row 2 pushes A1048576 off the sheet, so it becomes #REF!, and A2 becomes
// A3. A count of 0 changes nothing. Each refused insertion throws out_of_range and must leave the
// cells as they were.
TEST(InsertRows, EdgesOfTheSheet) {
  TempDir dir;
  auto file = dir / "book.xlsx";
  testing::MiniPackage pkg;
  pkg.sheets = {{"S", testing::MiniPackage::worksheet(
                          "<row r=\"1\"><c r=\"A1\"><f>A1048576+A2</f></c></row>"
                          "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>")}};
  pkg.write(file);
  auto book = Workbook::open(file);
  Worksheet& s = book.sheet("S");
  s.insert_rows(2, 0);
  EXPECT_EQ(s.value(2, 1), CellValue{std::int64_t{1}});
  s.insert_rows(2, 1);
  EXPECT_EQ(s.value(1, 1), CellValue{std::string("=#REF!+A3")});
  EXPECT_EQ(s.value(3, 1), CellValue{std::int64_t{1}});
  // Rows at the bottom of the sheet would fall off: refused, nothing moves.
  EXPECT_THROW(s.insert_rows(1, kMaxRows - 2), std::out_of_range);
  EXPECT_EQ(s.value(3, 1), CellValue{std::int64_t{1}});
  EXPECT_THROW(s.insert_rows(0, 1), std::out_of_range);
  EXPECT_THROW(s.insert_rows(5, 2147483647), std::out_of_range);
  EXPECT_EQ(s.value(1, 1), CellValue{std::string("=#REF!+A3")});
}

}  // namespace
}  // namespace tarnwick::xlsx
