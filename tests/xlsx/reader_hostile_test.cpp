// Broken and hostile packages: every one must end in a PackageError that names the file and,
// where one is at fault, the part; never a crash, a hang or an unbounded allocation.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "xlsx/reader.h"
#include "zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::Member;
using testing::MiniPackage;

std::string sheet_with(const std::string& sheet_data) { return MiniPackage::worksheet(sheet_data); }

std::string numbered_rows(int count) {
  std::string rows;
  for (int r = 1; r <= count; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r * 7919 % 100003) + "</v></c></row>";
  }
  return rows;
}

std::vector<Member> without(std::vector<Member> members, const std::string& name) {
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
  return members;
}

MiniPackage with_sheet(const std::string& xml) {
  MiniPackage p;
  p.sheets[0].second = xml;
  return p;
}

const std::string kBillionLaughs =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
    "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&lol3;</t></is></c></row></sheetData></worksheet>";

struct Case {
  const char* what;
  std::function<void(const std::filesystem::path&)> build;
  std::string message;        // expected in the error text
  bool names_survive = true;  // fast_xlsx_sheet_names still lists the sheet
  PackageLimits limits{};
};

std::vector<Case> cases() {
  std::vector<Case> c;
  auto write = [](std::vector<Member> m) {
    return [m](const std::filesystem::path& p) { testing::write_zip(p, m); };
  };
  c.push_back({"not a zip", [](auto& p) { testing::write_file(p, "just some text, not an archive"); },
               "not a valid xlsx/zip file", false});
  c.push_back({"empty file", [](auto& p) { testing::write_file(p, ""); },
               "not a valid xlsx/zip file", false});
  c.push_back({"truncated zip",
               [](auto& p) {
                 MiniPackage().write(p);
                 std::string bytes = testing::read_file(p);
                 testing::write_file(p, bytes.substr(0, bytes.size() / 2));
               },
               "not a valid xlsx/zip file", false});
  c.push_back({"corrupt member data",
               [](auto& p) {
                 with_sheet(sheet_with(numbered_rows(40000))).write(p);  // over 1 MB
                 std::string bytes = testing::read_file(p);
                 for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
                 testing::write_file(p, bytes);
               },
               "xl/worksheets/sheet1.xml"});
  c.push_back({"missing workbook part", write(without(MiniPackage().members(), "xl/workbook.xml")),
               "the workbook part is missing (", false});
  c.push_back({"missing sheet part",
               write(without(MiniPackage().members(), "xl/worksheets/sheet1.xml")),
               "the part of sheet 'Sheet1' is missing ("});
  c.push_back({"sheet without relationship",
               write(without(MiniPackage().members(), "xl/_rels/workbook.xml.rels")),
               "has no relationship 'rId1'"});
  c.push_back({"malformed sheet XML",
               [](auto& p) { with_sheet("<worksheet><sheetData><row><c><v>1</c></row>").write(p); },
               "malformed XML: mismatched end tag ("});
  c.push_back({"malformed workbook XML",
               [](auto& p) {
                 auto m = MiniPackage().members();
                 for (auto& member : m) {
                   if (member.name == "xl/workbook.xml") member.data.resize(member.data.size() - 12);
                 }
                 testing::write_zip(p, m);
               },
               "part xl/workbook.xml, byte ", false});
  c.push_back({"entity expansion", [](auto& p) { with_sheet(kBillionLaughs).write(p); },
               "DOCTYPE declarations are not allowed"});
  c.push_back({"external entity",
               [](auto& p) {
                 with_sheet("<!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><worksheet>"
                            "<sheetData><row><c t=\"inlineStr\"><is><t>&x;</t></is></c></row>"
                            "</sheetData></worksheet>")
                     .write(p);
               },
               "DOCTYPE declarations are not allowed"});
  c.push_back({"DOCTYPE in the workbook part",
               [](auto& p) {
                 auto m = MiniPackage().members();
                 for (auto& member : m) {
                   if (member.name == "xl/workbook.xml") {
                     member.data.insert(member.data.find("<workbook"), "<!DOCTYPE workbook>");
                   }
                 }
                 testing::write_zip(p, m);
               },
               "refused XML: DOCTYPE declarations are not allowed (", false});
  c.push_back({"inflate ratio over the cap",
               [](auto& p) {
                 with_sheet(sheet_with(std::string(4 << 20, ' ') + numbered_rows(1))).write(p);
               },
               "compression ratio exceeds the limit of 100", true, PackageLimits{.max_inflate_ratio = 100}});
  c.push_back({"part over the size cap",
               [](auto& p) { with_sheet(sheet_with(numbered_rows(2000))).write(p); },
               "decompressed size exceeds the limit of 20000 bytes", true,
               PackageLimits{.max_part_bytes = 20000}});
  c.push_back({"package over the total cap",
               [](auto& p) { with_sheet(sheet_with(numbered_rows(2000))).write(p); },
               "decompressed package size exceeds the limit", true,
               PackageLimits{.max_total_bytes = 30000}});
  c.push_back({"too many members",
               [](auto& p) {
                 auto m = MiniPackage().members();
                 for (int i = 0; i < 10; ++i) m.push_back({"extra/" + std::to_string(i), "x"});
                 testing::write_zip(p, m);
               },
               "more than the limit of 8", true, PackageLimits{.max_entries = 8}});
  c.push_back({"bad cell reference",
               [](auto& p) { with_sheet(sheet_with("<row r=\"1\"><c r=\"A0\"><v>1</v></c></row>")).write(p); },
               "invalid cell reference: \"A0\" ("});
  c.push_back({"bad row number",
               [](auto& p) { with_sheet(sheet_with("<row r=\"x1\"><c><v>1</v></c></row>")).write(p); },
               "invalid row number \"x1\""});
  c.push_back({"cell past the last column",
               [](auto& p) {
                 with_sheet(sheet_with("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>")).write(p);
               },
               "beyond the sheet's last column"});
  c.push_back({"shared string index out of range",
               [](auto& p) {
                 MiniPackage m = with_sheet(sheet_with("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>"));
                 m.shared_strings = "<sst><si><t>only</t></si></sst>";
                 m.write(p);
               },
               "shared string index 5 out of range"});
  for (const auto& [what, xml, message] : std::vector<std::tuple<const char*, std::string, std::string>>{
           {"mismatched end tag", sheet_with("<row r=\"1\"><c r=\"A1\"><v>1</c></v></row>"),
            "mismatched end tag"},
           {"undefined entity", sheet_with("<row r=\"1\"><c r=\"A1\"><v>&nbsp;</v></c></row>"),
            "undefined entity"},
           {"bad character reference", sheet_with("<row r=\"1\"><c r=\"A1\"><v>&#0;</v></c></row>"),
            "bad character reference"},
           {"truncated sheet XML", sheet_with("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").substr(0, 150),
            "part xl/worksheets/sheet1.xml, byte "},
           {"unquoted attribute", sheet_with("<row r=1><c r=\"A1\"><v>1</v></c></row>"),
            "unquoted attribute value"},
           {"empty sheet part", "", "no element found"},
       }) {
    c.push_back({what, [xml = xml](auto& p) { with_sheet(xml).write(p); }, message});
  }
  return c;
}

TEST(HostileInput, FailsWithAClearError) {
  for (const Case& c : cases()) {
    testing::TempDir dir;
    auto file = dir / "case.xlsx";
    c.build(file);
    std::string message;
    try {
      StreamReader reader(file, c.limits);
      for (std::size_t i = 0; i < reader.sheet_names().size(); ++i) {
        reader.for_each_row(i, [](const Row&) { return true; });
      }
    } catch (const PackageError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos)
        << c.what << ": got \"" << message << "\"";
    EXPECT_NE(message.find("case.xlsx"), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(fast_xlsx_sheet_names(file).empty(), !c.names_survive) << c.what;
  }
}

// Errors deep in a run of plain cells or items are placed at the cell or item at fault.
TEST(HostileInput, ErrorsNameTheByteOfTheElementAtFault) {
  const std::string cells = sheet_with(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"C1\" "
      "t=\"s\"><v>9</v></c></row>");
  const std::string bad_ref = sheet_with(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c r=\"C0\"><v>3</v></c></row>");
  for (const auto& [xml, at] : std::vector<std::pair<std::string, std::string>>{
           {cells, "<c r=\"C1\""}, {bad_ref, "<c r=\"C0\""}}) {
    testing::TempDir dir;
    MiniPackage p = with_sheet(xml);
    p.shared_strings = "<sst><si><t>one</t></si><si><t>two</t></si></sst>";
    p.write(dir / "case.xlsx");
    std::optional<std::uint64_t> offset;
    try {
      StreamReader(dir / "case.xlsx").for_each_row(std::size_t{0}, [](const Row&) { return true; });
    } catch (const PackageError& e) {
      offset = e.offset();
    }
    EXPECT_EQ(offset, xml.find(at)) << at;
  }
}

TEST(HostileInput, MissingFileIsAPackageError) {
  testing::TempDir dir;
  EXPECT_THROW(StreamReader(dir / "absent.xlsx"), PackageError);
  EXPECT_TRUE(fast_xlsx_sheet_names(dir / "absent.xlsx").empty());
}

}  // namespace
}  // namespace tarnwick::xlsx
