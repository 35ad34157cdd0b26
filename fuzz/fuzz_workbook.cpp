// libFuzzer target for the editable workbook.
//
// Input, first byte: flags. The rest is split at 0xFF bytes into the worksheet, shared
// strings, styles and workbook parts, packed into a fresh archive so the XML parsers and the
// workbook logic see well-formed zips. Then: open (bit 0: data-only), read the used range,
// and (bits 1 to 3) insert rows, write and style cells, unmerge, and save.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_package.h"
#include "xlsx/workbook.h"

using namespace tarnwick;
using namespace tarnwick::xlsx;

namespace {

// These package relationships point rId1 to rId4 at the sheet, shared-strings, styles and
// calc-chain parts that pack writes. The fuzzed parts are therefore always reachable from the
// workbook, whatever the input holds.
const char* kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/styles\" Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/calcChain\" Target=\"calcChain.xml\"/></Relationships>";

// Used when the input has no fourth part or an empty one. Its single sheet refers to rId1, and the
// defined name covers a range on that sheet, so defined-name handling runs too.
const char* kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
    "<definedNames><definedName name=\"N\">S!$A$1:$B$9</definedName></definedNames>"
    "</workbook>";

// The only override listed is for the calc-chain part.
const char* kTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"x\"/></Types>";

// parts[0] always exists because split_parts starts with one element, so a worksheet member is
// written even for an empty input. Shared strings and styles are added only when the input had
// that many 0xFF separators. For example, "a\xFFb" gives two parts, so styles.xml is absent and
// the fixed workbook is used.
void pack(const std::filesystem::path& path, const std::vector<std::string>& parts) {
  // Kept static so the pointers stored in members stay valid until write_zip's zip_close reads the
  // buffers.
  static const std::string workbook = kWorkbook, rels = kRels, types = kTypes;
  static const std::string calc = "<calcChain/>";
  std::vector<std::pair<const char*, const std::string*>> members = {
      {"[Content_Types].xml", &types}, {"xl/worksheets/sheet1.xml", &parts[0]}};
  if (parts.size() > 1) members.emplace_back("xl/sharedStrings.xml", &parts[1]);
  if (parts.size() > 2) members.emplace_back("xl/styles.xml", &parts[2]);
  members.emplace_back("xl/workbook.xml",
                       parts.size() > 3 && !parts[3].empty() ? &parts[3] : &workbook);
  members.emplace_back("xl/_rels/workbook.xml.rels", &rels);
  members.emplace_back("xl/calcChain.xml", &calc);
  tarnwick::fuzzing::write_zip(path, members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no flag byte to read.
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  // Computed once per process; the pid in the name keeps parallel fuzzing processes from writing
  // over each other's files.
  static const std::filesystem::path in = tarnwick::fuzzing::scratch_path("workbook-in"),
                                     out = tarnwick::fuzzing::scratch_path("workbook-out");
  const std::vector<std::string> parts = tarnwick::fuzzing::split_parts(data + 1, size - 1);
  pack(in, parts);
  try {
    // Bit 0 picks DataOnly over Edit. Flags 0x05, for instance, open data-only and still run the
    // bit-2 edits.
    auto book = Workbook::open(in, (flags & 1) ? OpenMode::DataOnly : OpenMode::Edit);
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
      Worksheet& s = book.sheet_at(i);
      // Reads are capped at 200 rows by 40 columns, so a sheet claiming a huge used range cannot
      // make one input run for long. The 1-based loops run zero times when max_row or max_column
      // is 0 or less.
      int rows = std::min(s.max_row(), 200), columns = std::min(s.max_column(), 40);
      for (int r = 1; r <= rows; ++r) {
        (void)s.row_height(r);
        for (int c = 1; c <= columns; ++c) {
          (void)as_text(s.value(r, c));
          (void)s.number_format(r, c);
          (void)s.fill_argb(r, c);
          (void)s.is_covered(r, c);
        }
      }
      // Bit 1 inserts rows after the reads, so the reads see the sheet as it was parsed.
      if (flags & 2) s.insert_rows(2, 3);
      if (flags & 4) {
        // Bit 2 first clears the existing merges, then writes a formula, a date, a solid fill, a
        // format copy and a new merge, covering each kind of edit.
        for (const CellRange& m : s.merged_ranges()) s.unmerge(m);
        s.set_value(3, 2, std::string("=SUM(A1:A2)"));
        s.set_value(4, 2, DateTime{2024, 1, 2});
        s.set_solid_fill(3, 2, "FFFFC7CE");
        s.copy_format(1, 1, 5, 5);
        s.merge({7, 1, 8, 2});
      }
    }
    // Runs for every book that opened, whichever mode was chosen.
    book.set_full_calc_on_load();
    if (flags & 8) {
      // Bit 3 saves and reopens the result in the default mode, so whatever the edits produced
      // must parse again.
      book.save(out);
      auto again = Workbook::open(out);
      (void)again.sheet_names();
    }
  } catch (const std::exception&) {
    // Rejecting bad input with an error is the expected outcome.
  }
  return 0;
}
