// libFuzzer target for the streaming reader.
//
// Input, first byte: bit 0 clear: the rest is the archive itself. Bit 0 set: the rest is
// split at 0xFF bytes into the worksheet, shared strings, styles and workbook parts, which
// are packed into a fresh archive, so the XML parsers see well-formed zips. Bits 1 to 3
// choose a column selection, a first row and an early stop.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_package.h"
#include "xlsx/reader.h"

using namespace tarnwick::xlsx;

namespace {

const char* kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/styles\" Target=\"/xl/styles.xml\"/></Relationships>";

const char* kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<workbookPr date1904=\"1\"/><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
    "</sheets></workbook>";

void pack(const std::filesystem::path& path, const std::vector<std::string>& parts) {
  static const std::string empty;
  static const std::string workbook = kWorkbook;
  static const std::string rels = kRels;
  tarnwick::fuzzing::write_zip(
      path, {{"xl/worksheets/sheet1.xml", parts.size() > 0 ? &parts[0] : &empty},
             {"xl/sharedStrings.xml", parts.size() > 1 ? &parts[1] : &empty},
             {"xl/styles.xml", parts.size() > 2 ? &parts[2] : &empty},
             {"xl/workbook.xml", parts.size() > 3 && !parts[3].empty() ? &parts[3] : &workbook},
             {"xl/_rels/workbook.xml.rels", &rels}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const char* body = reinterpret_cast<const char*>(data + 1);
  const std::size_t body_size = size - 1;
  static const std::filesystem::path file = tarnwick::fuzzing::scratch_path("xlsx");

  if (flags & 1) {
    const std::vector<std::string> parts =
        tarnwick::fuzzing::split_parts(data + 1, body_size);
    pack(file, parts);
  } else {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(body, static_cast<std::streamsize>(body_size));
  }

  PackageLimits limits;
  limits.max_part_bytes = 16 << 20;
  limits.max_total_bytes = 64 << 20;
  ReadOptions options;
  if (flags & 2) options.columns = {1, 3, 16384};
  if (flags & 4) options.first_row = 2;
  const int stop_after = (flags & 8) ? 3 : -1;

  (void)fast_xlsx_sheet_names(file);
  try {
    StreamReader reader(file, limits);
    for (std::size_t i = 0; i < reader.sheet_names().size(); ++i) {
      int rows = 0;
      reader.for_each_row(
          i,
          [&](const Row& row) {
            for (int c = 1; c <= 4; ++c) (void)tarnwick::as_text(row.at(c));
            return ++rows != stop_after;
          },
          options);
    }
  } catch (const std::exception&) {
    // Rejecting bad input with an error is the expected outcome.
  }
  return 0;
}
