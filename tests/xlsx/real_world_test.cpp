// Workbooks as real writers produce them (byte-order marks, CR LF, escapes, prefixed roots,
// sparse rows ...), each read by both readers through the dump: the two must print the
// same cells, and those cells must be the expected ones.
#include <gtest/gtest.h>

#include <sstream>

#include "common/path_text.h"
#include "common/json_text.h"
#include "xlsx/cellref.h"
#include "xlsx/dump.h"
#include "xlsx/reader.h"
#include "zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::Member;
using testing::MiniPackage;

// Builds small packages with MiniPackage, writes each as a zip in a temporary directory, and runs
// dump_workbook over it with the Streaming and the Editable reader, comparing both outputs and
// exit statuses with one expected list of JSON lines per case. cases() assembles the inputs,
// either through with_rows or by editing the generated members afterwards with replaced or
// erase_if, and cell_line builds the expected lines for Sheet1. dump swaps the workbook path in
// error messages for FILE so that expectations stay fixed. A second test streams a large sparse
// sheet and reads its far columns through Row::at. Here s="1" selects the second cell format,
// which the date-serial case expects to turn numbers into dates.
const char* kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";

// The value is spliced in raw, so callers pass ready JSON: quoted and escaped text for strings,
// bare digits for numbers, true or false for booleans. For example cell_line("B1", "number", "5")
// gives {"sheet":"Sheet1","cell":"B1","type":"number","value":5}. The sheet is fixed to Sheet1, so
// lines for other sheets are written out in full.
std::string cell_line(const std::string& ref, const std::string& type, const std::string& value) {
  return "{\"sheet\":\"Sheet1\",\"cell\":\"" + ref + "\",\"type\":\"" + type + "\",\"value\":" +
         value + "}";
}

// Takes the members by value and returns the edited copy, replacing only the first occurrence of
// from in each member called name. A named member that lacks from throws logic_error, so a fixture
// edit that no longer matches stops the test instead of silently testing the unedited package;
// members with other names pass through unchanged.
std::vector<Member> replaced(std::vector<Member> members, const std::string& name,
                             const std::string& from, const std::string& to) {
  for (auto& m : members) {
    if (m.name != name) continue;
    auto at = m.data.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + from + " in " + name);
    m.data.replace(at, from.size(), to);
  }
  return members;
}

// lines holds the dump output with the workbook path already replaced by FILE; status is
// dump_workbook's return value.
struct Outcome {
  std::string lines;
  int status;
};

// Dumps into a string stream and then rewrites every mention of the path, so the same expectation
// holds in whatever temporary directory the test runs.
Outcome dump(const std::filesystem::path& file, DumpReader reader) {
  std::ostringstream out;
  int status = dump_workbook(file, reader, out);
  std::string text = out.str();
  // Error messages name the file (JSON-escaped in the output); tests compare them without it.
  std::string path = json_compact(Json(path_to_utf8(file)));
  // json_compact of a string yields it in quotes; dropping the first and last character leaves the
  // path exactly as the dump escapes it inside its own JSON, so a backslash in the path appears
  // doubled here as well.
  path = path.substr(1, path.size() - 2);
  // Each pass searches from the start again, so the loop ends only once no mention of the path is
  // left.
  while (text.find(path) != std::string::npos) {
    text.replace(text.find(path), path.size(), "FILE");
  }
  return {text, status};
}

// The expected lines carry no newline, because the test appends one to each line; status is the
// exit code both readers must return and defaults to 0.
struct Case {
  const char* what;
  std::vector<Member> members;
  std::vector<std::string> expected;  // dump lines
  int status = 0;
};

// Every case built here gets the two-format stylesheet and puts rows into the first sheet's
// worksheet body; shared is passed through as the shared-strings part.
MiniPackage with_rows(const std::string& rows, const std::string& shared = "") {
  MiniPackage p;
  p.styles = kStyles;
  p.shared_strings = shared;
  p.sheets[0].second = MiniPackage::worksheet(rows);
  return p;
}

// Each case's what string becomes the failure message, so it must be enough to identify the case
// without its index.
std::vector<Case> cases() {
  std::vector<Case> c;
  // 1. A byte-order mark before the worksheet and before the shared strings.
  {
    // The shared-strings text gets its byte-order mark through the argument, while the worksheet
    // gets its own below, after worksheet() has built it, so that the mark comes before the XML
    // declaration or root.
    MiniPackage p = with_rows("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>5</v></c></row>",
                              "\xEF\xBB\xBF<sst xmlns=\"http://schemas.openxmlformats.org/"
                              "spreadsheetml/2006/main\"><si><t>hello</t></si></sst>");
    p.sheets[0].second = "\xEF\xBB\xBF" + p.sheets[0].second;
    // A1 holds shared-string index 0, so it must read as "hello" even though that part starts with
    // a byte-order mark.
    c.push_back({"byte-order marks", p.members(),
                 {cell_line("A1", "text", "\"hello\""), cell_line("B1", "number", "5")}});
  }
  // 2. Line ends in text: CR LF and a lone CR become LF; a character reference stays.
  c.push_back({"line ends",
               with_rows("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a\r\nb\rc</t></is></c>"
                         "<c r=\"B1\" t=\"str\"><f>A1</f><v>x\r\ny</v></c><c r=\"C1\" t=\"s\"><v>0</v></c>"
                         "<c r=\"D1\" t=\"str\"><v>p&#13;\nq</v></c></row>",
                         "<sst><si><t>s\r\nt</t></si></sst>")
                   .members(),
               {cell_line("A1", "text", "\"a\\nb\\nc\""), cell_line("B1", "text", "\"x\\ny\""),
                cell_line("C1", "text", "\"s\\nt\""), cell_line("D1", "text", "\"p\\r\\nq\"")}});
  // 3. Escapes in string results, surrogate pairs written as two escapes, lone surrogates.
  c.push_back({"escapes",
               with_rows("<row r=\"1\"><c r=\"A1\" t=\"str\"><f>1</f><v>a_x0041__x000D_</v></c>"
                         "<c r=\"B1\" t=\"inlineStr\"><is><t>_xD801__xDC05_</t></is></c>"
                         "<c r=\"C1\" t=\"s\"><v>0</v></c><c r=\"D1\" t=\"str\"><v>_xDC05__xD801_x</v></c>"
                         "</row>",
                         "<sst><si><t>z_xD83D__xDE00_</t></si></sst>")
                   .members(),
               {cell_line("A1", "text", "\"aA\\r\""), cell_line("B1", "text", "\"\xF0\x90\x90\x85\""),
                cell_line("C1", "text", "\"z\xF0\x9F\x98\x80\""),
                cell_line("D1", "text", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\"")}});
  // 4. An inline string with a <v> beside its <is>; one with a <v> only.
  c.push_back({"inline string and value",
               with_rows("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><v>old</v><is><t>new</t></is></c>"
                         "<c r=\"B1\" t=\"inlineStr\"><v>only</v></c><c r=\"C1\" t=\"inlineStr\"/></row>")
                   .members(),
               {cell_line("A1", "text", "\"new\""), cell_line("B1", "text", "\"only\"")}});
  // 5. and 10. Dates, times and durations of t="d" cells.
  c.push_back({"ISO dates, times and durations",
               with_rows("<row r=\"1\"><c r=\"A1\" t=\"d\"><v>PT48H0M0.000S</v></c>"
                         "<c r=\"B1\" t=\"d\"><v>P1DT2H30M</v></c><c r=\"C1\" t=\"d\"><v>10:20</v></c>"
                         "<c r=\"D1\" t=\"d\"><v>1976-11-22T08:30</v></c>"
                         "<c r=\"E1\" t=\"d\"><v>2024-03-05T10:20:30.250Z</v></c>"
                         "<c r=\"F1\" t=\"d\"><v>P1Y</v></c><c r=\"G1\" t=\"d\"><v>2023-02-30</v></c></row>")
                   .members(),
               {cell_line("A1", "date", "\"1900-01-01T00:00:00\""),
                cell_line("B1", "date", "\"1899-12-31T02:30:00\""),
                cell_line("C1", "date", "\"1899-12-30T10:20:00\""),
                cell_line("D1", "date", "\"1976-11-22T08:30:00\""),
                cell_line("E1", "date", "\"2024-03-05T10:20:30.250000\""),
                cell_line("F1", "text", "\"P1Y\""), cell_line("G1", "text", "\"2023-02-30\"")}});
  // 6. Date-formatted numbers: fractions kept, the range ends at 9999-12-31 23:59:59.
  c.push_back({"date serial range",
               with_rows("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45356.5</v></c>"
                         "<c r=\"B1\" s=\"1\"><v>45356.50000578704</v></c>"
                         "<c r=\"C1\" s=\"1\"><v>2958465.99999</v></c><c r=\"D1\" s=\"1\"><v>2958466</v></c>"
                         "<c r=\"E1\" s=\"1\"><v>123456789</v></c><c r=\"F1\" s=\"1\"><v>-1</v></c>"
                         "<c r=\"G1\" s=\"1\"><v>-0.5</v></c></row>")
                   .members(),
               {cell_line("A1", "date", "\"2024-03-05T12:00:00\""),
                cell_line("B1", "date", "\"2024-03-05T12:00:00.500000\""),
                // (the double nearest 2958465.99999 lies 7 microseconds below it; the time of
                // day is rounded to the millisecond)
                cell_line("C1", "date", "\"9999-12-31T23:59:59.136000\""),
                cell_line("D1", "number", "2958466"), cell_line("E1", "number", "123456789"),
                cell_line("F1", "number", "-1"), cell_line("G1", "number", "-0.5")}});
  // 7. What applications read and the editable workbook used to refuse.
  c.push_back({"empty shared string value, reference outside its row, repeated row and cell",
               with_rows("<row r=\"1\"><c r=\"A1\" t=\"s\"><v></v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>"
                         "<row r=\"3\"><c r=\"B9\"><v>1</v></c></row>"
                         "<row r=\"4\"><c r=\"A4\"><v>1</v></c></row>"
                         "<row r=\"4\"><c r=\"B4\"><v>2</v></c><c r=\"A4\"><v>3</v></c><c r=\"B4\"><v>4</v></c></row>",
                         "<sst><si><t>s</t></si></sst>")
                   .members(),
               {cell_line("B1", "text", "\"s\""), cell_line("B3", "number", "1"),
                cell_line("A4", "number", "3"), cell_line("B4", "number", "4")}});
  {
    // Three sheets, the second of which has no part at all: the expected output holds an error
    // line for Sheet2 between the cells of Sheet1 and Sheet3, so a missing part is reported for
    // that sheet and reading goes on.
    MiniPackage p = with_rows("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    // The content given here never matters, because the part it would fill is removed below.
    p.sheets.push_back({"Sheet2", ""});
    p.sheets.push_back({"Sheet3", MiniPackage::worksheet("<row r=\"2\"><c r=\"C2\"><v>7</v></c></row>")});
    std::vector<Member> members = p.members();
    // The expected error names xl/worksheets/sheet2.xml, so that is the part written for the
    // second sheet.
    std::erase_if(members, [](const Member& m) { return m.name == "xl/worksheets/sheet2.xml"; });
    // Status 1 marks a run that printed cells but also reported a sheet error; the missing
    // workbook part at the end of the list expects 2.
    c.push_back({"one sheet part missing", members,
                 {cell_line("A1", "number", "1"),
                  "{\"sheet\":\"Sheet2\",\"error\":\"the part of sheet 'Sheet2' is missing (FILE, "
                  "part xl/worksheets/sheet2.xml)\"}",
                  "{\"sheet\":\"Sheet3\",\"cell\":\"C2\",\"type\":\"number\",\"value\":7}"},
                 1});
  }
  {
    // The root element carries the xm prefix of another namespace, while the default namespace is
    // the main one, so sheetData, row and c are still main-namespace elements; the expected A1
    // shows that both readers find them despite the prefixed root.
    MiniPackage p;
    p.sheets[0].second =
        std::string("<xm:macrosheet xmlns=\"") + testing::kMainNs +
        "\" xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\"><sheetData>"
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>macro</t></is></c></row></sheetData>"
        "</xm:macrosheet>";
    c.push_back({"prefixed root, unprefixed children", p.members(),
                 {cell_line("A1", "text", "\"macro\"")}});
  }
  // 8. A <sheet> entry without a relationship id is skipped.
  {
    MiniPackage p = with_rows("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    // Ghost goes to the front, so it becomes the first sheet entry in the workbook and the one
    // whose first ' r:id="rId1"' replaced strips; the expected output has no Ghost line at all,
    // neither cells nor an error.
    p.sheets.insert(p.sheets.begin(), {"Ghost", MiniPackage::worksheet("")});
    c.push_back({"sheet without relationship id",
                 replaced(p.members(), "xl/workbook.xml", " r:id=\"rId1\"", ""),
                 {"{\"sheet\":\"Sheet1\",\"cell\":\"A1\",\"type\":\"number\",\"value\":1}"}});
  }
  // 9. One value per row far to the right, as ordinary layouts have.
  {
    // Builds the rows and the expected lines in the same loop, so both follow the same order.
    std::string rows;
    std::vector<std::string> lines;
    for (int r = 1; r <= 3000; ++r) {
      // Odd rows put their value in XFD and even rows in DKJ, so row 1 gives XFD1 and row 2 gives
      // DKJ2; each row has one cell far to the right and nothing before it.
      std::string ref = (r % 2 ? "XFD" : "DKJ") + std::to_string(r);
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"" + ref + "\"><v>" + std::to_string(r) +
              "</v></c></row>";
      lines.push_back(cell_line(ref, "number", std::to_string(r)));
    }
    c.push_back({"sparse rows", with_rows(rows).members(), lines});
  }
  // 10. Numbers beyond double precision stay exact; errors read as errors.
  c.push_back({"large integers and errors",
               with_rows("<row r=\"1\"><c r=\"A1\"><v>1234567890123456789</v></c>"
                         "<c r=\"B1\"><v>12345678901234567890</v></c><c r=\"C1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"
                         "<c r=\"D1\" t=\"b\"><v>1</v></c></row>")
                   .members(),
               {cell_line("A1", "number", "1234567890123456789"),
                cell_line("B1", "number", "1.2345678901234567e+19"),
                cell_line("C1", "error", "\"#DIV/0!\""), cell_line("D1", "bool", "true")}});
  // Removing xl/workbook.xml from a default package yields a single error line with no sheet name
  // and status 2, so nothing can be read at all.
  c.push_back({"no workbook part",
               [] {
                 auto m = MiniPackage().members();
                 std::erase_if(m, [](const Member& x) { return x.name == "xl/workbook.xml"; });
                 return m;
               }(),
               {"{\"error\":\"not a valid xlsx file: the workbook part is missing (FILE, part "
                "xl/workbook.xml)\"}"},
               2});
  return c;
}

// Each case gets its own temporary directory, so files from earlier cases cannot leak into later
// ones.
TEST(RealWorldWorkbooks, BothReadersSeeTheSameCells) {
  for (const Case& c : cases()) {
    testing::TempDir dir;
    auto file = dir / "book.xlsx";
    testing::write_zip(file, c.members);
    std::string expected;
    // Every expected line gets a newline appended, so the dump must end its last line with a
    // newline too.
    for (const auto& line : c.expected) expected += line + "\n";
    // Both readers read the same file, and lines and status are checked separately per reader, so
    // the failure message shows which reader disagrees.
    Outcome streaming = dump(file, DumpReader::Streaming);
    Outcome editable = dump(file, DumpReader::Editable);
    EXPECT_EQ(streaming.lines, expected) << c.what;
    EXPECT_EQ(editable.lines, expected) << c.what;
    EXPECT_EQ(streaming.status, c.status) << c.what;
    EXPECT_EQ(editable.status, c.status) << c.what;
  }
}

// Far cells of a sparse row are kept apart from the dense ones and read back through at().
TEST(RealWorldWorkbooks, SparseRowsCostWhatTheyStore) {
  testing::TempDir dir;
  auto file = dir / "sparse.xlsx";
  std::string rows;
  for (int r = 1; r <= 20000; ++r) {
    // Each row has B and then XFD before XFA, so the far cells also arrive out of column order;
    // with 20000 rows a layout that widened each row up to its far columns would hold millions of
    // slots.
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>1</v></c><c r=\"XFD" +
            std::to_string(r) + "\"><v>2</v></c><c r=\"XFA" + std::to_string(r) + "\"><v>3</v></c></row>";
  }
  with_rows(rows).write(file);
  StreamReader reader(file);
  int seen = 0;
  std::size_t widest = 0;
  reader.for_each_row(std::size_t{0}, [&](const Row& row) {
    ++seen;
    // widest ends at 2 only if the far cells never lengthen values: column B makes the dense part
    // two entries long, and XFA and XFD are kept elsewhere.
    widest = std::max(widest, row.values.size());
    EXPECT_EQ(row.at(2), CellValue{std::int64_t{1}});
    // XFD is the last column, kMaxColumns, and XFA is three columns before it, so these two
    // lookups reach cells stored apart from values.
    EXPECT_EQ(row.at(kMaxColumns), CellValue{std::int64_t{2}});
    EXPECT_EQ(row.at(kMaxColumns - 3), CellValue{std::int64_t{3}});
    // XFC lies between the two far cells but has no c element, so at returns an empty CellValue
    // for it.
    EXPECT_EQ(row.at(kMaxColumns - 1), CellValue{});
    // Returning true keeps the iteration going; seen reaching 20000 confirms that no row was
    // skipped.
    return true;
  });
  EXPECT_EQ(seen, 20000);
  EXPECT_EQ(widest, 2u);
}

}  // namespace
}  // namespace tarnwick::xlsx
