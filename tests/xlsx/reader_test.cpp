/*
 * Tests the streaming workbook reader end to end by building a package and reading it back through
 * StreamReader. Packages come from libxlsxwriter, from the fixtures sheet writer, or from a
 * MiniPackage of hand-written XML parts, written either to a TempDir or held in memory. The
 * helpers describe and read_rows turn every reported row into a line "number: kind:value, ...", so
 * one EXPECT_EQ on a vector of strings checks row numbers, gaps, value kinds and text together.
 * The cases cover cell kinds, date detection, column and first-row options, early stop, partial
 * shared-string loading, hidden columns, uncached formulas, tag shapes split across chunks, error
 * propagation, relationship lookup and the fast sheet-name scan.
 */
#include "xlsx/reader.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/fixtures/sheet_writer.h"
#include "zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::MiniPackage;
using testing::TempDir;

// Kind and text of a value, so failures print readably.
std::string describe(const CellValue& v) {
  // The checks run from the most specific kind down, and anything that none of them matches is
  // rendered as a date through as_text.
  if (is_empty(v)) return "empty";
  if (is_text(v)) return "text:" + text_of(v);
  if (is_int(v)) return "int:" + std::to_string(std::get<std::int64_t>(v));
  // Shortest round-trip formatting keeps the expectations stable: 0.1 prints as "double:0.1"
  // rather than a long expansion, and -500 prints as "double:-500.0".
  if (is_double(v)) return "double:" + format_double_shortest(std::get<double>(v));
  if (is_bool(v)) return std::get<bool>(v) ? "bool:true" : "bool:false";
  return "date:" + as_text(v);
}

// Every reported row as "number: kind, kind, ...".
std::vector<std::string> read_rows(const StreamReader& reader, std::size_t sheet,
                                   const ReadOptions& options = {}) {
  std::vector<std::string> out;
  reader.for_each_row(
      sheet,
      [&](const Row& row) {
        // Each value is followed by a comma, so a row whose values vector is empty still yields a
        // line "n:" and shows up in the comparison.
        std::string line = std::to_string(row.number) + ":";
        for (const auto& v : row.values) line += " " + describe(v) + ",";
        out.push_back(line);
        // The callback always answers true, so the read never stops early and every row the reader
        // reports lands in out.
        return true;
      },
      options);
  return out;
}

// Opens a fresh reader for each call and reads sheet 0 by default. The tests use it when one read
// per file is enough.
std::vector<std::string> read_rows(const std::filesystem::path& path, std::size_t sheet = 0) {
  StreamReader reader(path);
  return read_rows(reader, sheet);
}

// --- Workbooks written by libxlsxwriter --------------------------------------------------

fixtures::SheetData kinds_sheet() {
  fixtures::SheetData s;
  // A non-ASCII sheet name checks that sheet_names decodes names rather than passing the raw bytes
  // through.
  s.name = "种类";
  // Row 1 holds a text with leading zeros, ints, a double, an integer wider than 32 bits, padded
  // text and bools. Row 2 has no cells and must not be reported. Row 3 holds dates and formulas,
  // with an Empty cell before a later value.
  s.rows = {
      {std::string("007"), std::int64_t{42}, std::int64_t{-17}, 2.5, std::int64_t{6901234567890},
       0.1, std::string("  padded  "), std::string("中文测试"), true, false},
      {},
      {DateTime{2024, 3, 5}, DateTime{2024, 3, 5, 13, 45, 30}, std::string("=1+2"),
       std::string("=A1&\"x\""), std::string("=1/0"), std::string("=NOW()"), Empty{},
       std::string("after a gap")},
  };
  // The six empty rows fill rows 4 to 9, so the tail row becomes row 10, as the expected "10:"
  // line requires.
  for (int i = 0; i < 6; ++i) s.rows.push_back({});
  // Only column 5 holds a value; the four Empty cells in front of it still read back as empty
  // values at their positions.
  s.rows.push_back({Empty{}, Empty{}, Empty{}, Empty{}, std::string("tail")});
  // libxlsxwriter stores 0 as the result of a formula given none (=NOW() above).
  s.formula_results = {{{3, 3}, std::int64_t{3}},
                       {{3, 4}, std::string("007x")},
                       {{3, 5}, std::string("#DIV/0!")}};
  return s;
}

class WriterRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(WriterRoundTrip, EveryCellKindReadsBack) {
  TempDir dir;
  auto file = dir / "kinds.xlsx";
  fixtures::SheetData second;
  second.name = "Custom dates";
  second.date_format = "dd/mm/yyyy hh:mm";
  second.rows = {{DateTime{1999, 12, 31, 23, 59, 0}}};
  // The second sheet carries a custom date code, so its single value must be recognised as a date
  // from that code and not from a builtin format.
  fixtures::write_workbook(file, {kinds_sheet(), second}, {.constant_memory = GetParam()});

  StreamReader reader(file);
  EXPECT_EQ(reader.sheet_names(), (std::vector<std::string>{"种类", "Custom dates"}));
  // In the expected lines, row 2 is absent because it has no cells. "=NOW()" reads as int:0
  // because no result was supplied for it, and the Empty cell at column 7 reads as empty because a
  // later cell follows it.
  EXPECT_EQ(read_rows(reader, 0),
            (std::vector<std::string>{
                "1: text:007, int:42, int:-17, double:2.5, int:6901234567890, double:0.1, "
                "text:  padded  , text:中文测试, bool:true, bool:false,",
                "3: date:2024-03-05 00:00:00, date:2024-03-05 13:45:30, int:3, text:007x, "
                "text:#DIV/0!, int:0, empty, text:after a gap,",
                "10: empty, empty, empty, empty, text:tail,"}));
  EXPECT_EQ(read_rows(reader, 1), (std::vector<std::string>{"1: date:1999-12-31 23:59:00,"}));
}

INSTANTIATE_TEST_SUITE_P(SharedAndInlineStrings, WriterRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "inline" : "shared"; });

// Builtin formats 14 and 22 and date-like custom codes produce dates, while a percent code, a
// colour-prefixed integer code and builtin 3 leave the values as numbers. Serial 45356 reads as
// 2024-03-05, and the extra .75 in row 2 adds 18:00.
TEST(Reader, NumberFormatsDecideWhatIsADate) {
  TempDir dir;
  auto file = dir / "formats.xlsx";
  lxw_workbook* wb = workbook_new(file.string().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  auto builtin = [&](int index) {
    lxw_format* f = workbook_add_format(wb);
    // libxlsxwriter takes the builtin format index as a uint8_t, hence the cast.
    format_set_num_format_index(f, static_cast<uint8_t>(index));
    return f;
  };
  auto custom = [&](const char* code) {
    lxw_format* f = workbook_add_format(wb);
    format_set_num_format(f, code);
    return f;
  };
  worksheet_write_number(ws, 0, 0, 45356, builtin(14));
  worksheet_write_number(ws, 1, 0, 45356.75, builtin(22));
  worksheet_write_number(ws, 2, 0, 1.5, custom("[h]:mm"));
  worksheet_write_number(ws, 3, 0, 0.5, custom("0.00%"));
  worksheet_write_number(ws, 4, 0, 45356, custom("[Red]0"));
  worksheet_write_number(ws, 5, 0, 45356, custom("[$-409]d-mmm-yy;@"));
  worksheet_write_number(ws, 6, 0, 12, builtin(3));
  // An ASSERT, because reading a workbook that failed to close would only produce unrelated
  // failures.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  // Row 3 is compared with DateTime::from_serial(1.5) rather than literal text, so the expectation
  // follows however the reader renders a duration beyond one day.
  EXPECT_EQ(read_rows(file),
            (std::vector<std::string>{"1: date:2024-03-05 00:00:00,",
                                      "2: date:2024-03-05 18:00:00,",
                                      "3: " + describe(DateTime::from_serial(1.5)) + ",",
                                      "4: double:0.5,", "5: int:45356,",
                                      "6: date:2024-03-05 00:00:00,", "7: int:12,"}));
}

TEST(Reader, ChosenColumnsFirstRowAndEarlyStop) {
  TempDir dir;
  auto file = dir / "many.xlsx";
  fixtures::SheetData s;
  s.name = "Data";
  s.generated_rows = 10000;  // big enough for the sheet to inflate on a helper thread
  s.generate = [](std::size_t i, fixtures::SheetRow& row) {
    // Each text names its row and column, for example "r3c4", so a value that lands in the wrong
    // place shows where it came from.
    for (int c = 1; c <= 6; ++c) row.push_back(std::string("r" + std::to_string(i + 1) + "c" + std::to_string(c)));
  };
  fixtures::write_workbook(file, {s});
  StreamReader reader(file);

  std::vector<std::string> seen;
  reader.for_each_row(
      "Data",
      [&](const Row& row) {
        std::string line = std::to_string(row.number) + ":";
        // Columns 1 to 7 are read through row.at, which goes past the six written columns. at()
        // must therefore give empty both for columns that were not requested and for columns
        // beyond the row.
        for (int c = 1; c <= 7; ++c) line += " " + describe(row.at(c)) + ",";
        seen.push_back(line);
        // The callback returns false once it holds two rows, which stops the read. With first_row
        // 3, only rows 3 and 4 are seen, and only columns 2 and 4 are filled even though they were
        // requested in the order {4, 2}.
        return seen.size() < 2;
      },
      {.first_row = 3, .columns = {4, 2}});
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "3: empty, text:r3c2, empty, text:r3c4, empty, empty, empty,",
                      "4: empty, text:r4c2, empty, text:r4c4, empty, empty, empty,"}));

  // The same reader reads again, and a full pass sees every row.
  int rows = 0;
  // The comma operator counts the row and then yields true, so the pass covers the whole sheet.
  reader.for_each_row(std::size_t{0}, [&](const Row&) { return ++rows, true; });
  EXPECT_EQ(rows, 10000);
  // An unknown name and index 1 on a one-sheet workbook both throw out_of_range. has_sheet
  // compares names case-sensitively.
  EXPECT_THROW(reader.for_each_row("Nope", [](const Row&) { return true; }), std::out_of_range);
  EXPECT_THROW(reader.for_each_row(std::size_t{1}, [](const Row&) { return true; }),
               std::out_of_range);
  EXPECT_TRUE(reader.has_sheet("Data"));
  EXPECT_FALSE(reader.has_sheet("data"));
}

// --- Handcrafted packages ----------------------------------------------------------------

const char* kDateStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"1\"><numFmt numFmtId=\"170\" formatCode=\"yyyy/mm/dd\"/></numFmts>"
    "<cellStyleXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"170\"/></cellXfs>"
    "</styleSheet>";

// Each case is a separate package written to its own file and read through sheet 0. In
// kDateStyles, cellXfs entry 1 uses builtin 14 and entry 2 uses custom id 170, so s="1" and s="2"
// mark dates.
TEST(Reader, HandcraftedSheets) {
  struct Case {
    const char* what;
    MiniPackage package;
    std::vector<std::string> rows;
  };
  std::vector<Case> cases;
  {
    MiniPackage p;
    // Cells and rows without r follow the previous ones: the cell after C2 becomes D2, and the row
    // after r="5" becomes row 6.
    p.sheets[0].second = MiniPackage::worksheet(
        "<row><c><v>1</v></c><c t=\"inlineStr\"><is><t>a</t></is></c></row>"
        "<row><c r=\"C2\"><v>3</v></c><c><v>4</v></c></row>"
        "<row r=\"5\"><c r=\"B5\" t=\"b\"><v>0</v></c></row><row><c><v>6</v></c></row>");
    cases.push_back({"rows and cells without r", p,
                     {"1: int:1, text:a,", "2: empty, empty, int:3, int:4,",
                      "5: empty, bool:false,", "6: int:6,"}});
  }
  {
    MiniPackage p;
    // t="d" cells accept a full ISO timestamp or a bare date. Text that does not parse as a date
    // is kept as text instead of failing the read.
    p.sheets[0].second = MiniPackage::worksheet(
        "<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-03-05T10:20:30Z</v></c>"
        "<c r=\"B1\" t=\"d\"><v>2024-03-05</v></c><c r=\"C1\" t=\"d\"><v>not a date</v></c></row>");
    cases.push_back({"ISO date cells", p,
                     {"1: date:2024-03-05 10:20:30, date:2024-03-05 00:00:00, text:not a date,"}});
  }
  {
    MiniPackage p;
    // Under the 1904 system, serial 0 is 1904-01-01 and 1.25 is 1904-01-02 06:00. The unstyled
    // 1.25 stays a double, and s="9" points past the three cellXfs entries, so the value 7 reads
    // as a plain int.
    p.workbook_pr = "<workbookPr date1904=\"1\"/>";
    p.styles = kDateStyles;
    p.sheets[0].second = MiniPackage::worksheet(
        "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c><c r=\"B1\" s=\"2\"><v>1.25</v></c>"
        "<c r=\"C1\"><v>1.25</v></c><c r=\"D1\" s=\"9\"><v>7</v></c></row>");
    cases.push_back({"1904 date system and custom formats", p,
                     {"1: date:1904-01-01 00:00:00, date:1904-01-02 06:00:00, double:1.25, int:7,"}});
  }
  {
    MiniPackage p;
    p.styles = kDateStyles;
    // The same styles under the default 1900 system: 45356 is 2024-03-05, and the extra .5 adds
    // noon.
    p.sheets[0].second = MiniPackage::worksheet(
        "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45356</v></c><c r=\"B1\" s=\"2\"><v>45356.5</v></c></row>");
    cases.push_back({"1900 date system", p,
                     {"1: date:2024-03-05 00:00:00, date:2024-03-05 12:00:00,"}});
  }
  {
    MiniPackage p;
    // Rich runs are joined, so "ri" and "ch " give "rich ". Phonetic rPh text is left out, _x000D_
    // becomes a carriage return, and entity and numeric references are resolved. An empty <si/>
    // reads as empty text, not as an empty cell.
    p.shared_strings =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<si><t>plain</t></si>"
        "<si><r><t>ri</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">ch </t></r>"
        "<rPh sb=\"0\" eb=\"1\"><t>ふりがな</t></rPh><phoneticPr fontId=\"1\"/></si>"
        "<si><t>line_x000D_break &amp; &#x4E2D;</t></si><si/></sst>";
    p.sheets[0].second = MiniPackage::worksheet(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r>"
        "<rPh><t>x</t></rPh></is></c></row>");
    cases.push_back({"rich text, phonetic runs and escapes", p,
                     {"1: text:plain, text:rich , text:line\rbreak & 中, text:,",
                      "2: text:inline,"}});
  }
  {
    // Each row starts from nothing, whatever the row before held in the same columns.
    MiniPackage p;
    p.shared_strings =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" uniqueCount=\"2\">"
        "<si><t>a long text that does not fit a short string</t></si><si><t>b</t></si></sst>";
    // Row 2 names the long string only in B, and nothing from row 1 remains in A or C. Row 3 lists
    // C3 before B3, and B3 is a shared-string cell with an empty <v>, which reads as empty.
    p.sheets[0].second = MiniPackage::worksheet(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\"><v>7</v></c><c r=\"KZ1\"><v>8</v></c></row>"
        "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c></row>"
        "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"C3\" t=\"s\"><v>1</v></c><c r=\"B3\" t=\"s\"><v></v></c></row>"
        "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>1</v></c></row>");
    cases.push_back({"rows that follow wider rows", p,
                     {"1: text:a long text that does not fit a short string, text:b, int:7,",
                      "2: empty, text:a long text that does not fit a short string,",
                      "3: int:3, empty, text:b,", "4: text:b,"}});
  }
  {
    MiniPackage p;
    // An error cell reads as its text, a str formula reads as its cached value, and formula or
    // styled cells without a value read as empty. "-0.5e3" becomes the double -500, "+12" the int
    // 12, and a 20-digit integer too large for int64 becomes the double 1e+20. The cell-less row 2
    // is not reported, and the spans attribute has no effect.
    p.sheets[0].second = MiniPackage::worksheet(
        "<row r=\"1\"><c r=\"A1\" t=\"e\"><v>#N/A</v></c><c r=\"B1\" t=\"str\"><f>A1</f>"
        "<v>txt</v></c><c r=\"C1\"><f>1+1</f></c><c r=\"D1\" s=\"3\"/><c r=\"E1\"><v>-0.5e3</v></c>"
        "<c r=\"F1\"><v>+12</v></c><c r=\"G1\"><v>99999999999999999999</v></c></row>"
        "<row r=\"2\"/><row r=\"3\" spans=\"1:2\"><c r=\"B3\"><v>1</v></c></row>");
    cases.push_back({"errors, formulas and empty rows", p,
                     {"1: text:#N/A, text:txt, empty, empty, double:-500.0, int:12, double:1e+20,",
                      "3: empty, int:1,"}});
  }
  {
    MiniPackage p;
    // Every element carries the x: prefix bound to the main namespace, so matching must go by
    // namespace rather than by literal tag name.
    p.sheets[0].second =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>p</x:t></x:is></x:c>"
        "<x:c r=\"B1\"><x:v>5</x:v></x:c></x:row></x:sheetData></x:worksheet>";
    cases.push_back({"prefixed elements", p, {"1: text:p, int:5,"}});
  }
  {
    MiniPackage p;
    // This sheet adds an XML declaration, comments, processing instructions, single-quoted and
    // spaced attributes, a character reference inside r, CDATA text joined to the plain text after
    // it, and a commented-out B1 cell that must leave column 2 empty.
    p.sheets[0].second =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- written by hand -->"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<?pi data?><sheetData><row r='1' ><c r=\"&#65;1\" t = \"inlineStr\"><is><t>a&lt;b&amp;c"
        "&#x4E2D;&#20013;</t></is></c><!-- <c r=\"B1\"><v>9</v></c> --><c r=\"C1\" "
        "t=\"inlineStr\"><is><t><![CDATA[<raw> & ]]>tail</t></is></c></row></sheetData>"
        "</worksheet>";
    cases.push_back({"comments, instructions, CDATA and references", p,
                     {"1: text:a<b&c中中, empty, text:<raw> & tail,"}});
  }
  {
    MiniPackage p;
    // The worksheet helper's UTF-8 declaration is cut off by its length and replaced with a
    // Latin-1 one, so the raw byte must be transcoded, and the text then reads as UTF-8 "café".
    p.sheets[0].second = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                         MiniPackage::worksheet(
                             "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>caf\xE9</t></is></c></row>")
                             .substr(std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\" "
                                                      "standalone=\"yes\"?>\n").size());
    cases.push_back({"a declared Latin-1 sheet", p, {"1: text:café,"}});
  }
  // A TempDir per case keeps the files apart, and c.what labels any failure.
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "case.xlsx";
    c.package.write(file);
    EXPECT_EQ(read_rows(file), c.rows) << c.what;
  }
}

// Stored decimals of every length read as exactly the double a full parser gives.
TEST(Reader, DecimalsReadAsTheNearestDouble) {
  // Hand-picked texts include leading zeros ("00.50"), the smallest subnormal and values near the
  // edge of double precision.
  std::vector<std::string> texts = {"0.1", "0.3", "1.005", "123.456", "99999999999999.9",
                                    "0.000000000000001", "9007199254740.993", "00.50",
                                    "1.7976931348623157", "5e-324", "1234567890123456.7"};
  // A fixed seed and a linear congruential step make the 300 generated texts the same on every
  // run.
  std::uint64_t seed = 42;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the high bits of the state as a decimal digit string. That string is cut to
    // a length between 2 and 18, clipped to the digits available.
    std::string digits = std::to_string(seed >> 11);
    std::size_t length = 2 + (seed >> 3) % 17;
    digits.resize(std::min(length, digits.size()));
    // The point goes after at least one digit and before the last, so both sides keep digits; for
    // example, "12345" with point 2 gives "12.345".
    std::size_t point = 1 + (seed >> 20) % (digits.size() - 1);
    texts.push_back(digits.substr(0, point) + "." + digits.substr(point));
  }
  std::string cells;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cells += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A" + std::to_string(i + 1) +
             "\"><v>" + texts[i] + "</v></c></row>";
  }
  MiniPackage p;
  p.sheets[0].second = MiniPackage::worksheet(cells);
  TempDir dir;
  p.write(dir / "decimals.xlsx");
  StreamReader reader(dir / "decimals.xlsx");
  std::size_t i = 0;
  reader.for_each_row(std::size_t{0}, [&](const Row& row) -> bool {
    double expected = 0;
    // std::from_chars is the reference conversion, and the reader's value must equal it exactly,
    // not just approximately.
    std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
    EXPECT_TRUE(is_double(row.at(1)) && std::get<double>(row.at(1)) == expected) << texts[i];
    ++i;
    return true;
  });
  // This also proves that one row was reported per text, with none dropped or merged.
  EXPECT_EQ(i, texts.size());
}

// Row 1 is skipped by first_row 2 and column 1 by columns {2}, yet they still advance the
// counters. The inline "x" lands at row 2 column 2, and the cached formula result 5 lands at row 3
// column 2.
TEST(Reader, SkippedRowsAndCellsStillCountPositions) {
  // Rows and cells without r take their numbers from the ones before, skipped or not.
  TempDir dir;
  auto file = dir / "positions.xlsx";
  MiniPackage p;
  p.sheets[0].second = MiniPackage::worksheet(
      "<row><c><v>1</v></c><c><v>2</v></c></row>"
      "<row><c><v>3</v></c><c t=\"inlineStr\"><is><t>x</t></is></c><c><v>4</v></c></row>"
      "<row><c/><c><f>A1</f><v>5</v></c></row>");
  p.write(file);
  StreamReader reader(file);
  EXPECT_EQ(read_rows(reader, 0, {.first_row = 2, .columns = {2}}),
            (std::vector<std::string>{"2: empty, text:x,", "3: empty, int:5,"}));
}

// Hidden column spans come from <cols> before the rows; formulas without a stored result are
// named by column, whatever the writer put (no <v>, an empty one), while an empty text result
// and a plain empty cell are not.
TEST(Reader, HiddenColumnsAndFormulasWithoutResults) {
  TempDir dir;
  auto file = dir / "hidden.xlsx";
  MiniPackage p;
  // Column 2 has a width but is not hidden. Columns 3 to 4 are hidden with "1" and column 6 with
  // "true", so both spellings count.
  const std::string head = std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + testing::kMainNs +
                           "\"><cols><col min=\"2\" max=\"2\" width=\"9\"/><col min=\"3\" max=\"4\" hidden=\"1\"/>"
                           "<col min=\"6\" max=\"6\" hidden=\"true\"/></cols><sheetData>";
  // A1 (no <v>), B1 (empty <v>) and F1 (str formula without <v>) have no stored result. C1 holds
  // an empty text result, D1 a real result and E1 no formula, so none of those three is named.
  p.sheets[0].second = head +
                       "<row r=\"1\"><c r=\"A1\"><f>B1*2</f></c><c r=\"B1\"><f>1+1</f><v></v></c>"
                       "<c r=\"C1\" t=\"str\"><f>\"\"</f><v></v></c><c r=\"D1\"><f>1</f><v>1</v></c>"
                       "<c r=\"E1\"><v></v></c><c r=\"F1\" t=\"str\"><f>A1</f></c></row>"
                       "<row r=\"2\"><c r=\"A2\"><v>3</v></c></row></sheetData></worksheet>";
  p.write(file);
  StreamReader reader(file);
  std::vector<std::pair<int, int>> hidden = {{99, 99}};  // replaced, not appended to
  std::vector<std::vector<int>> uncached;
  std::size_t spans_at_first_row = 0;
  ReadOptions options;
  options.hidden_columns = &hidden;
  reader.for_each_row(std::size_t{0}, [&](const Row& row) {
    // Recording the span count at the first row shows that <cols> has been parsed into hidden
    // before any row reaches the callback.
    if (uncached.empty()) spans_at_first_row = hidden.size();
    uncached.push_back(row.uncached_formulas);
    return true;
  }, options);
  EXPECT_EQ(hidden, (std::vector<std::pair<int, int>>{{3, 4}, {6, 6}}));
  EXPECT_EQ(spans_at_first_row, 2u);
  EXPECT_EQ(uncached, (std::vector<std::vector<int>>{{1, 2, 6}, {}}));
  // Spans are inclusive: 4 is the end of {3, 4}, and 5 falls between the two spans.
  EXPECT_TRUE(in_spans(hidden, 4));
  EXPECT_FALSE(in_spans(hidden, 5));

  // Only the requested columns are named.
  uncached.clear();
  // With columns {2, 4}, only B1 of the three uncached formulas is requested, so row 1 names just
  // column 2.
  reader.for_each_row(std::size_t{0}, [&](const Row& row) {
    uncached.push_back(row.uncached_formulas);
    return true;
  }, {.columns = {2, 4}});
  EXPECT_EQ(uncached, (std::vector<std::vector<int>>{{2}, {}}));
}

// The same cells and shared strings written in the usual tag shape and with an extra
// attribute, which no fast route recognises: both must read alike, values and errors, and
// across chunk boundaries.
// A look at the first rows of a sheet reads what a full read gives for those rows, over a
// package in memory, and loads only the shared strings they name: an item beyond the highest
// index they use may be damaged without harm, and rows further down are not read at all.
TEST(Reader, FirstRowsReadLikeAFullReadAndStopEarly) {
  TempDir dir;
  std::string sst = "<sst>";
  // The table has 200 items, "s0" to "s199", so each index maps to text that can be checked.
  for (int i = 0; i < 200; ++i) sst += "<si><t>s" + std::to_string(i) + "</t></si>";
  const auto cell = [](const char* ref, int index) {
    return std::string("<c r=\"") + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
  };
  // The first two rows name shared indices 150, 2 and 7, while the third row names 199. That means
  // a look at two rows needs items up to 150 only.
  const std::string head = "<row r=\"1\">" + cell("A1", 150) + cell("C1", 2) + "</row>" +
                           "<row r=\"2\">" + cell("B2", 7) + "<c r=\"C2\"><v>42</v></c></row>";
  MiniPackage p;
  p.sheets[0].second = MiniPackage::worksheet(head + "<row r=\"3\">" + cell("A3", 199) + "</row>");
  p.shared_strings = sst + "</sst>";
  const auto file = dir / "look.xlsx";
  p.write(file);
  // A full read of the same file is the reference for what the first two rows must read as.
  const StreamReader full(file);
  std::vector<std::string> expected = read_rows(full, 0);
  const auto read_whole_file = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string bytes = read_whole_file(file);
  // over_bytes reads the package from the bytes string held in memory instead of from the file.
  const StreamReader look(Package::over_bytes(bytes, "look.xlsx"));
  std::vector<std::string> seen;
  for (const Row& row : look.first_rows(0, 2)) {
    std::string line = std::to_string(row.number) + ":";
    for (const auto& v : row.values) line += " " + describe(v) + ",";
    seen.push_back(line);
  }
  expected.resize(2);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(look.shared_string_count(), 0u);  // the full table was never loaded

  // Items past the highest index used (150), damaged, and a third row naming one of them.
  // A file of its own: Windows does not replace a file that a reader holds open.
  const auto damaged_file = dir / "damaged.xlsx";
  // The table is cut just before item 151, and an unclosed item is appended, so everything after
  // index 150 is malformed.
  p.shared_strings = sst.substr(0, sst.find("<si><t>s151<")) + "<si><t>broken</si></sst>";
  p.write(damaged_file);
  const std::string damaged = read_whole_file(damaged_file);
  const StreamReader partial(Package::over_bytes(damaged, "look.xlsx"));
  // Both rows still read, because they only name indices up to 150, and the value at index 150
  // matches the intact text.
  ASSERT_EQ(partial.first_rows(0, 2).size(), 2u);
  EXPECT_EQ(describe(partial.first_rows(0, 1)[0].at(1)), describe(std::string("s150")));
  // A full read of the damaged file throws PackageError, which shows the damage is real and only
  // the partial look avoids it.
  EXPECT_THROW(StreamReader(damaged_file).for_each_row(0, [](const Row&) { return true; }), PackageError);
}

TEST(Reader, CellShapesReadAlike) {
  // Inserts cm="1" into every <c and <si start tag while keeping its ending: "<c " becomes `<c
  // cm="1" `, "<c/>" becomes `<c cm="1"/>` and "<c>" becomes `<c cm="1">`.
  auto general = [](std::string xml) {
    for (const char* from : {"<c ", "<c>", "<c/>", "<si>"}) {
      std::string_view f(from);
      std::string to = std::string(f.substr(0, f.find_first_of(" />"))) + " cm=\"1\"" +
                       (f.back() == ' ' ? " " : std::string(f.substr(f.find_first_of("/>"))));
      // The search resumes after the inserted text. Without that, the "<c " rewrite, which still
      // begins with "<c ", would be found again without end.
      for (auto pos = xml.find(from); pos != std::string::npos; pos = xml.find(from, pos + to.size())) {
        xml.replace(pos, std::strlen(from), to);
      }
    }
    return xml;
  };
  // Rows, or the error, read from a sheet with the given rows.
  TempDir dir;
  const std::string strings =
      "<sst><si><t>zero</t></si><si><t xml:space=\"preserve\">one</t></si>"
      "<si><t>a_x0041_</t></si><si><t>&amp;\xE4\xB8\xAD</t></si></sst>";
  // Writes a fresh package with the given rows, in plain or rewritten shape, and returns the rows.
  // When the read fails, it returns the PackageError reason instead, so success and failure
  // compare the same way.
  auto read = [&](const std::string& rows, const ReadOptions& options, bool plain = true)
      -> std::vector<std::string> {
    auto file = dir / "shape.xlsx";
    MiniPackage p;
    p.styles = kDateStyles;
    p.shared_strings = plain ? strings : general(strings);
    p.sheets[0].second = MiniPackage::worksheet(rows);
    p.write(file);
    try {
      StreamReader reader(file);
      return read_rows(reader, 0, options);
    } catch (const PackageError& e) {
      return {e.reason()};  // positions differ between the two shapes
    }
  };
  // In "every kind", the cell without r after B1 becomes C1, D1 is missing and reads empty, a
  // non-numeric s is ignored, $H$2 is read as H2, and a trailing empty shared cell is dropped.
  // Lowercase letters, leading zeros in the row and row 1048576 are accepted, while row 0, row
  // 1048577, or a letter after the row number each fail.
  const struct {
    const char* what;
    std::string rows;
    ReadOptions options;
    std::vector<std::string> expected;  // the rows, or a part of the error message
    bool fails = false;
  } cases[] = {
      {"every kind",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45356.5</v></c>"
       "<c t=\"b\"><v>1</v></c><c r=\"E1\" t=\"str\"><v>x y</v></c><c r=\"F1\" t=\"e\"><v>#REF!</v></c>"
       "<c r=\"G1\" t=\"d\"><v>2024-03-05</v></c><c r=\"H1\" t=\"inlineStr\"><v>a_x0041_</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"/><c r=\"B2\" s=\"1\"></c><c r=\"C2\"><v></v></c><c r=\"D2\" t=\"s\">"
       "<v>1</v></c><c><v>-7</v></c><c s=\"x\"><v>1e3</v></c><c r=\"$H$2\"><v>12345678901234567890</v></c>"
       "<c r=\"I2\" t=\"s\"><v></v></c></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>2</v></c><c t=\"s\"><v>3</v></c></row>",
       {},
       {"1: text:zero, date:2024-03-05 12:00:00, bool:true, empty, text:x y, text:#REF!, "
        "date:2024-03-05 00:00:00, text:aA,",
        "2: empty, empty, empty, text:one, int:-7, double:1000.0, empty, double:1.2345678901234567e+19,",
        "3: text:aA, text:&\xE4\xB8\xAD,"}},
      {"chosen columns",
       "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>3</v></c><c r=\"B2\" t=\"s\"><v>0</v></c><c><v>5</v></c>"
       "<c r=\"D2\"><v>6</v></c></row>",
       {.first_row = 2, .columns = {2, 4}},
       {"2: empty, text:zero, empty, int:6,"}},
      {"inline strings",
       "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a_x0042_</t></is></c>"
       "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> b </t></is></c>"
       "<c r=\"C1\" t=\"inlineStr\"><is><t></t></is></c><c r=\"D1\" t=\"inlineStr\"><is><t/></is></c>"
       "<c r=\"E1\"><is><t>no type</t></is></c><c r=\"F1\" t=\"inlineStr\"><is><t>x&amp;y</t></is></c>"
       "<c r=\"G1\" t=\"inlineStr\" s=\"1\"><is><t>g</t></is></c></row>",
       {},
       {"1: text:aB, text: b , text:, text:, empty, text:x&y, text:g,"}},
      {"bad reference", "<row r=\"1\"><c r=\"1A\"><v>1</v></c></row>", {},
       {"invalid cell reference"}, true},
      {"row zero in many digits", "<row r=\"1\"><c r=\"A000\"><v>1</v></c></row>", {},
       {"invalid cell reference"}, true},
      {"row past the last", "<row r=\"1\"><c r=\"B1048577\"><v>1</v></c></row>", {},
       {"invalid cell reference"}, true},
      {"letter after the row", "<row r=\"1\"><c r=\"C12\xC3\xA9\"><v>1</v></c></row>", {},
       {"invalid cell reference"}, true},
      {"references written otherwise",
       "<row r=\"1\"><c r=\"b1\"><v>1</v></c><c r=\"C0001\"><v>2</v></c><c r=\"E1048576\"><v>3</v></c></row>",
       {},
       {"1: empty, int:1, int:2, empty, int:3,"}},
      {"bad shared string index", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>x</v></c></row>", {},
       {"invalid shared string index \"x\""}, true},
  };
  for (const auto& c : cases) {
    auto plain = read(c.rows, c.options);
    // Both shapes must give identical rows, or an identical reason, for every case.
    EXPECT_EQ(read(general(c.rows), c.options, false), plain) << c.what;
    if (c.fails) {
      ASSERT_EQ(plain.size(), 1u) << c.what;
      // A failing case must produce only the error, and its reason must contain the expected
      // fragment.
      EXPECT_NE(plain[0].find(c.expected[0]), std::string::npos) << c.what << ": " << plain[0];
    } else {
      EXPECT_EQ(plain, c.expected) << c.what;
    }
  }

  // A sheet of some megabytes arrives in many chunks, so cells are cut at many offsets.
  std::string rows;
  // About 20000 rows of several cells make the sheet large enough to arrive in many chunks, so
  // cell boundaries fall at many different offsets.
  for (int r = 1; r <= 20000; ++r) {
    std::string n = std::to_string(r);
    // One long tag full of '>' crosses a chunk boundary too.
    std::string odd = r == 10000 ? " x=\"" + std::string(300000, '>') + "\"" : "";
    // Column B alternates shared indices 0 and 1 with r % 2, and column D varies the text length
    // from 0 to 22 with r % 23, so chunk cuts land inside texts of every length.
    rows += "<row r=\"" + n + "\"" + odd + "><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
            "\" t=\"s\"><v>" + std::to_string(r % 2) + "</v></c><c r=\"C" + n + "\"/><c r=\"D" + n +
            "\" t=\"str\"><v>" + std::string(static_cast<std::size_t>(r % 23), 'x') + "</v></c></row>";
  }
  for (bool plain : {true, false}) {
    auto got = read(plain ? rows : general(rows), {}, plain);
    // On failure this prints the first line, which is the error reason when the read threw.
    ASSERT_EQ(got.size(), 20000u) << (got.empty() ? "" : got[0]);
    for (int r = 1; r <= 20000; ++r) {
      std::string x(static_cast<std::size_t>(r % 23), 'x');
      ASSERT_EQ(got[static_cast<std::size_t>(r - 1)],
                std::to_string(r) + ": int:" + std::to_string(r) + ", text:" +
                    (r % 2 ? "one" : "zero") + ", empty, " + "text:" + x + ",");
    }
  }
}

// An exception thrown by the row callback must reach the caller with its own type rather than
// being wrapped in PackageError.
TEST(Reader, CallerExceptionsPassUnchanged) {
  TempDir dir;
  auto file = dir / "rows.xlsx";
  MiniPackage p;
  p.sheets[0].second = MiniPackage::worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  p.write(file);
  StreamReader reader(file);
  EXPECT_THROW(reader.for_each_row(std::size_t{0},
                                   [](const Row&) -> bool { throw std::invalid_argument("mine"); }),
               std::invalid_argument);
}

TEST(Reader, SheetPartsComeFromRelationships) {
  // The workbook lists the sheets in the opposite order of their part names, and one
  // relationship target is absolute.
  TempDir dir;
  auto file = dir / "rels.xlsx";
  std::string wb = std::string("<workbook xmlns=\"") + testing::kMainNs + "\" xmlns:r=\"" +
                   testing::kRelNs +
                   "\"><sheets><sheet name=\"First\" sheetId=\"1\" r:id=\"rId7\"/>"
                   "<sheet name=\"Second\" sheetId=\"2\" r:id=\"rId3\"/></sheets></workbook>";
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/worksheet\" Target=\"worksheets/a.xml\"/>"
      "<Relationship Id=\"rId7\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/worksheet\" Target=\"/xl/worksheets/b.xml\"/></Relationships>";
  auto sheet = [](const char* text) {
    return MiniPackage::worksheet(std::string("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>") +
                                  text + "</t></is></c></row>");
  };
  // The zip holds only the workbook, its relationships and the two sheets, with no styles or
  // shared strings, so lookup must go through the relationship ids and not the part names.
  testing::write_zip(file, {{"xl/workbook.xml", wb},
                            {"xl/_rels/workbook.xml.rels", rels},
                            {"xl/worksheets/a.xml", sheet("second")},
                            {"xl/worksheets/b.xml", sheet("first")}});
  StreamReader reader(file);
  // Names follow workbook order. rId7 uses the absolute target /xl/worksheets/b.xml, while rId3
  // resolves relative to the workbook's folder.
  EXPECT_EQ(reader.sheet_names(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(read_rows(reader, 0), (std::vector<std::string>{"1: text:first,"}));
  EXPECT_EQ(read_rows(reader, 1), (std::vector<std::string>{"1: text:second,"}));
  // The fast scan, which reads only the workbook part, gives the same names in the same order.
  EXPECT_EQ(fast_xlsx_sheet_names(file), (std::vector<std::string>{"First", "Second"}));
}

// A sheet without a name gives "", the strict namespace is accepted like the transitional one, and
// a foreign namespace gives nothing. Only sheet elements directly under sheets count, so X and Y
// are left out.
TEST(FastSheetNames, OnlySheetsOfTheMainNamespaceUnderSheets) {
  const struct {
    const char* what;
    std::string workbook;
    std::vector<std::string> names;
  } cases[] = {
      {"transitional", std::string("<workbook xmlns=\"") + testing::kMainNs +
                           "\"><sheets><sheet name=\"A\"/><sheet/><sheet name=\"表\"/></sheets></workbook>",
       {"A", "", "表"}},
      {"strict", "<w:workbook xmlns:w=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><w:sheets>"
                 "<w:sheet name=\"S\"/></w:sheets></w:workbook>",
       {"S"}},
      {"other namespace", "<workbook xmlns=\"urn:other\"><sheets><sheet name=\"A\"/></sheets></workbook>",
       {}},
      {"not under sheets", std::string("<workbook xmlns=\"") + testing::kMainNs +
                               "\"><sheet name=\"X\"/><sheets><sheet name=\"A\"/>"
                               "<group><sheet name=\"Y\"/></group></sheets></workbook>",
       {"A"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "wb.xlsx";
    // Each zip holds only the workbook part, which is all the fast scan reads.
    testing::write_zip(file, {{"xl/workbook.xml", c.workbook}});
    EXPECT_EQ(fast_xlsx_sheet_names(file), c.names) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::xlsx
