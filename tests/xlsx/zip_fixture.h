/*
 * Builds xlsx packages for tests directly with libzip, so a test controls every member's name,
 * bytes and compression. MiniPackage holds the variable parts of a minimal workbook: sheet names
 * and XML, optional shared strings and styles, and an extra workbook element. members() expands
 * these into package members with matching relationship entries, and write() passes them to
 * write_zip. write_zip adds each member and produces the archive at zip_close. write_file and
 * read_file move raw bytes to and from disk.
 */
#pragma once
// Small helpers for xlsx tests: a scratch directory per test and handcrafted packages written
// member by member with libzip, for inputs an ordinary writer would never produce.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tarnwick::xlsx::testing {

struct Member {
  std::string name;
  std::string data;
  bool stored = false;  // keep uncompressed
  bool fast = false;    // deflate at the fastest level (large test members)
};

// ZIP_TRUNCATE replaces any existing file at path. Each buffer is added with freep 0, so libzip
// reads the member strings without owning them. It reads them only when zip_close writes the
// archive, so the strings must live until then; they do, because this function holds the reference
// for its whole run.
inline void write_zip(const std::filesystem::path& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* za = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("cannot create " + path.string());
  for (const Member& m : members) {
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(zip_strerror(za));
    // stored and fast are applied independently; when both are set the later call wins, and the
    // member is deflated at level 1.
    if (m.stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (m.fast) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  }
  // Compression and write errors for all members surface here, not when each member is added.
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch directory removed when the test ends.
using TempDir = tarnwick::test::ScratchDir;

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Parts of a minimal workbook; tests replace or remove members to build the case they need.
struct MiniPackage {
  // By default there is one sheet named Sheet1 whose XML is empty, so its member is written with
  // no bytes until a test fills it, typically through worksheet().
  std::vector<std::pair<std::string, std::string>> sheets{{"Sheet1", ""}};  // name, sheet XML
  std::string shared_strings;  // sst XML; none when empty
  std::string styles;          // styles XML; none when empty
  std::string workbook_pr;     // extra element placed before <sheets>

  // Wraps row XML in a complete worksheet part with the main namespace, e.g. worksheet("") gives a
  // sheet with an empty sheetData.
  static std::string worksheet(const std::string& sheet_data) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<worksheet xmlns=\"") +
           kMainNs + "\"><sheetData>" + sheet_data + "</sheetData></worksheet>";
  }

  // Order is content types, root relationships, sheets, optional shared strings and styles, then
  // the workbook and its relationships. Those two come last because the loop and the optional
  // parts are still appending to them.
  std::vector<Member> members() const {
    std::vector<Member> m;
    m.push_back({"[Content_Types].xml",
                 "<?xml version=\"1.0\"?><Types "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"});
    m.push_back({"_rels/.rels",
                 "<?xml version=\"1.0\"?><Relationships "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
                 "officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                 "</Relationships>"});
    std::string wb = std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kMainNs +
                     "\" xmlns:r=\"" + kRelNs + "\">" + workbook_pr + "<sheets>";
    std::string rels =
        "<?xml version=\"1.0\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // Sheet i gets sheetId i+1, relationship rId(i+1) and member xl/worksheets/sheet(i+1).xml;
    // e.g. the second sheet is rId2 and xl/worksheets/sheet2.xml.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      std::string n = std::to_string(i + 1);
      wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n +
            "\"/>";
      rels += "<Relationship Id=\"rId" + n +
              "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
      m.push_back({"xl/worksheets/sheet" + n + ".xml", sheets[i].second});
    }
    wb += "</sheets></workbook>";
    // Shared strings and styles use the fixed ids rIdS and rIdT, which never collide with the
    // numbered sheet ids.
    if (!shared_strings.empty()) {
      rels += "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/"
              "officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>";
      m.push_back({"xl/sharedStrings.xml", shared_strings});
    }
    if (!styles.empty()) {
      rels += "<Relationship Id=\"rIdT\" Type=\"http://schemas.openxmlformats.org/"
              "officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>";
      m.push_back({"xl/styles.xml", styles});
    }
    rels += "</Relationships>";
    m.push_back({"xl/workbook.xml", wb});
    m.push_back({"xl/_rels/workbook.xml.rels", rels});
    return m;
  }

  void write(const std::filesystem::path& path) const { write_zip(path, members()); }
};

}  // namespace tarnwick::xlsx::testing
