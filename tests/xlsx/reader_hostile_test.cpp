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

// Wraps sheet data in the worksheet markup that MiniPackage uses.
std::string sheet_with(const std::string& sheet_data) { return MiniPackage::worksheet(sheet_data); }

// `count` rows, each holding a single numeric cell in column A; 40000 of them pass 1 MB, according
// to the note at the corrupt-data case.
std::string numbered_rows(int count) {
  std::string rows;
  for (int r = 1; r <= count; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r * 7919 % 100003) + "</v></c></row>";
  }
  return rows;
}

// `members` is taken by value, and every member with that name is removed from the copy.
std::vector<Member> without(std::vector<Member> members, const std::string& name) {
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
  return members;
}

MiniPackage with_sheet(const std::string& xml) {
  MiniPackage p;
  // Replaces the XML of the first sheet, which is the second element of its pair.
  p.sheets[0].second = xml;
  return p;
}

// Nested entities that would expand to a hundred "lol"s. The case expects a refusal of the DOCTYPE
// itself, before any expansion happens.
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
  // False when the damage also stops fast_xlsx_sheet_names from listing the sheet, in which case
  // it returns an empty list.
  bool names_survive = true;  // fast_xlsx_sheet_names still lists the sheet
  // Default-constructed limits are the reader's defaults.
  PackageLimits limits{};
};

std::vector<Case> cases() {
  std::vector<Case> c;
  auto write = [](std::vector<Member> m) {
    // Members are captured by value, so the build function still owns them after cases() returns.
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
                 // Keeping the first half drops the central directory at the end, so the archive
                 // no longer opens.
                 testing::write_file(p, bytes.substr(0, bytes.size() / 2));
               },
               "not a valid xlsx/zip file", false});
  c.push_back({"corrupt member data",
               [](auto& p) {
                 with_sheet(sheet_with(numbered_rows(40000))).write(p);  // over 1 MB
                 std::string bytes = testing::read_file(p);
                 // 64 bytes in the middle are flipped. The sheet member makes up most of an
                 // archive over 1 MB, and the case expects the error to name it.
                 for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
                 testing::write_file(p, bytes);
               },
               "xl/worksheets/sheet1.xml"});
  // Without the workbook part no sheet names can be listed, hence `false`.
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
                   // Cutting the last 12 bytes leaves the workbook XML unterminated.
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
                     // The DOCTYPE goes just before the root element.
                     member.data.insert(member.data.find("<workbook"), "<!DOCTYPE workbook>");
                   }
                 }
                 testing::write_zip(p, m);
               },
               "refused XML: DOCTYPE declarations are not allowed (", false});
  c.push_back({"part over the size cap",
               [](auto& p) { with_sheet(sheet_with(numbered_rows(2000))).write(p); },
               "inflated, beyond the limit of 20000 bytes", true,
               PackageLimits{.max_part_bytes = 20000}});
  c.push_back({"package over the total cap",
               [](auto& p) { with_sheet(sheet_with(numbered_rows(2000))).write(p); },
               "the package inflates beyond the limit of 30000 bytes", true,
               PackageLimits{.max_total_bytes = 30000}});
  c.push_back({"too many members",
               [](auto& p) {
                 auto m = MiniPackage().members();
                 // Ten extra members push the count past the limit of 8.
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
                 // A cell without `r` follows the previous one, and after XFD, the last column,
                 // there is none.
                 with_sheet(sheet_with("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>")).write(p);
               },
               "beyond the sheet's last column"});
  c.push_back({"shared string index out of range",
               [](auto& p) {
                 // Index 5 against a table of one string.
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
    // `xml` is copied into the closure because the loop's binding ends with each iteration.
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
      // The limits apply to the whole read; a case that throws nothing leaves `message` empty, and
      // the find below then fails.
      StreamReader reader(file, c.limits);
      for (std::size_t i = 0; i < reader.sheet_names().size(); ++i) {
        reader.for_each_row(i, [](const Row&) { return true; });
      }
    } catch (const PackageError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos)
        << c.what << ": got \"" << message << "\"";
    // Every error must name the file as well as the cause.
    EXPECT_NE(message.find("case.xlsx"), std::string::npos) << c.what << ": " << message;
    // Checked on the same file, independently of the reader's error.
    EXPECT_EQ(fast_xlsx_sheet_names(file).empty(), !c.names_survive) << c.what;
  }
}

// Errors deep in a run of plain cells or items are placed at the cell or item at fault.
TEST(HostileInput, ErrorsNameTheByteOfTheElementAtFault) {
  // C1 takes shared string 9 from a table of two strings; the other sheet has row 0 in C0.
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
    // The offset is the position of the faulty `<c` element in the uncompressed part, which is
    // where `xml.find` locates it.
    EXPECT_EQ(offset, xml.find(at)) << at;
  }
}

// Rewrites the inflated size that a member declares, in its local header and in the central
// directory: the member then holds more than its header says.
void declare_size(const std::filesystem::path& file, const std::string& member, std::uint32_t size) {
  std::string bytes = testing::read_file(file);
  // Reads a little-endian 16-bit field.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  int patched = 0;
  // Local header: size at 22, name length at 26, name at 30; central entry: 24, 28, 46.
  for (const auto& [signature, size_at, length_at, name_at] :
       {std::tuple{std::string("PK\x03\x04"), 22, 26, 30}, std::tuple{std::string("PK\x01\x02"), 24, 28, 46}}) {
    // Every occurrence of each signature is visited, stepping 4 bytes past the last match.
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      // Both the name bytes and the stored name length must match, so a longer name that merely
      // starts with `member` is skipped.
      if (bytes.compare(at + name_at, member.size(), member) != 0 || u16(at + length_at) != member.size()) continue;
      // Writes the size as 32 bits, little-endian.
      for (int i = 0; i < 4; ++i) bytes[at + size_at + i] = static_cast<char>(size >> (8 * i));
      ++patched;
    }
  }
  // Exactly two fields must be patched: the local header and the central entry. ASSERT returns
  // from this helper only, but the failure is still recorded.
  ASSERT_EQ(patched, 2) << member;
  testing::write_file(file, bytes);
}

// Writes a package whose parts run to many megabytes, deflating fast.
void write_fast(const MiniPackage& p, const std::filesystem::path& file) {
  std::vector<Member> members = p.members();
  for (Member& m : members) m.fast = true;
  testing::write_zip(file, members);
}

MiniPackage with_table(const std::string& items) {
  // A1 takes shared string 0, so every case built on this reads the table.
  MiniPackage p = with_sheet(sheet_with("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"));
  p.shared_strings = "<sst>" + items + "</sst>";
  return p;
}

// Parts and shared strings that expand too far are refused (ExpansionLimitError, whose
// message names the part), both by the size the archive declares and by what actually
// inflates; parts that are big but compress like content, or compress well but stay small, read.
TEST(HostileInput, ExpansionIsBounded) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // The case names state the rule: a part within this size reads even over the ratio.
  const PackageLimits free_1mib{.ratio_free_bytes = kMiB};
  const PackageLimits table_1mib{.max_shared_string_bytes = kMiB};
  const std::string table = "xl/sharedStrings.xml";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> build;
    PackageLimits limits;
    std::string refusal;  // in the message; empty: the package reads
    std::string part = "xl/worksheets/sheet1.xml";  // the part refused
  };
  const auto spaces = [](std::size_t n) {
    // n spaces ahead of one row: tiny once compressed, so the inflation ratio is very high.
    return [n](const std::filesystem::path& p) { write_fast(with_sheet(sheet_with(std::string(n, ' ') + numbered_rows(1))), p); };
  };
  const auto lying = [&](std::size_t n, const std::string& part) {
    // The sheet's declared size is patched to 1000, so only the bytes that actually inflate can
    // trip the limit.
    return [=, build = spaces(n)](const std::filesystem::path& p) {
      build(p);
      declare_size(p, part, 1000);
    };
  };
  const auto one_string = [](std::size_t n) {
    return [n](const std::filesystem::path& p) { with_table("<si><t>" + std::string(n, 'a') + "</t></si>").write(p); };
  };
  const auto with_styles = [](std::string styles) {
    return [styles = std::move(styles)](const std::filesystem::path& p) {
      MiniPackage m = with_sheet(sheet_with(numbered_rows(1)));
      m.styles = styles;
      write_fast(m, p);
    };
  };
  // one_string(kMiB - 4), 1048572 characters, reads, while one more character is refused, so the
  // limit boundary sits between them.
  const std::vector<Case> cases = {
      {"over the ratio and the free size, as declared", spaces(4 * kMiB), free_1mib, "it declares 4"},
      {"over the ratio and the free size, under a lying size header",
       lying(4 * kMiB, "xl/worksheets/sheet1.xml"), free_1mib, "it inflates beyond the limit of"},
      {"over the ratio, within the free size", spaces(kMiB - 4096), free_1mib, ""},
      {"over the free size, within the ratio", [](auto& p) { with_sheet(sheet_with(numbered_rows(60000))).write(p); },
       free_1mib, ""},
      {"over the free size, stored", [](auto& p) {
         auto m = with_sheet(sheet_with(numbered_rows(60000))).members();
         for (auto& member : m) member.stored = true;
         testing::write_zip(p, m);
       }, free_1mib, ""},
      {"over the default limits (64 MB, 100 times)", spaces(70 * kMiB), {}, "it declares"},
      {"one shared string just within the table's limit", one_string(kMiB - 4), table_1mib, ""},
      {"one shared string just over the table's limit", one_string(kMiB - 3), table_1mib,
       "refused part: the shared strings exceed the limit of 1048576 bytes", table},
      {"many short shared strings over the table's limit",
       [](auto& p) {
         std::string items;
         // 100000 items of seven digits each: 700000 characters of text, yet the case expects the
         // 1 MiB table limit to refuse them.
         for (int i = 0; i < 100000; ++i) items += "<si><t>" + std::to_string(1000000 + i) + "</t></si>";
         with_table(items).write(p);
       },
       table_1mib, "the shared strings exceed the limit", table},
      {"cells that take one long shared string many times",
       [](auto& p) {
         std::string rows;
         // 20 cells each take the same 100000-byte string, 2,000,000 bytes in all, beyond 1 MiB
         // although the table itself is small.
         for (int r = 1; r <= 20; ++r) {
           rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
         }
         MiniPackage m = with_sheet(sheet_with(rows));
         m.shared_strings = "<sst><si><t>" + std::string(100000, 'a') + "</t></si></sst>";
         m.write(p);
       },
       free_1mib, "the shared strings its cells take exceed the limit of 1048576 bytes"},
      {"a cell's text over its limit",
       [](auto& p) {
         // One character over the 1 MiB cell-text limit.
         with_sheet(sheet_with("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + std::string(kMiB + 1, 'a') +
                               "</t></is></c></row>")).write(p);
       },
       PackageLimits{.max_cell_text_bytes = kMiB}, "a cell's text exceeds the limit of 1048576 bytes"},
      {"a markup token beyond 4 MB",
       [](auto& p) {
         // A single 5 MiB attribute value makes one markup token past the 4 MB limit.
         write_fast(with_sheet(sheet_with("<row r=\"1\" x=\"" + std::string(5 * kMiB, 'a') +
                                          "\"><c r=\"A1\"><v>1</v></c></row>")), p);
       },
       {}, "a markup token beyond the limit of 4 MB"},
      {"a styles part over the limit of parts read whole",
       with_styles("<styleSheet>" + std::string(2 * kMiB, ' ') + "</styleSheet>"),
       PackageLimits{.max_structure_part_bytes = kMiB}, "a part read whole beyond the limit of 1048576 bytes",
       "xl/styles.xml"},
      {"more cell formats than are kept", [&](auto& p) {
         std::string xfs;
         // The loop runs from 0 to 1<<20 inclusive: 1048577 formats, one more than are kept.
         for (int i = 0; i <= (1 << 20); ++i) xfs += "<xf/>";
         with_styles("<styleSheet><cellXfs>" + xfs + "</cellXfs></styleSheet>")(p);
       }, {}, "more than 1048576 formats", "xl/styles.xml"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto file = dir / "case.xlsx";
    c.build(file);
    std::string refusal = "(none)";
    try {
      StreamReader reader(file, c.limits);
      reader.for_each_row(std::size_t{0}, [](const Row&) { return true; });
      // Reaching this line means the package read, so an empty `refusal` marks success.
      refusal.clear();
    } catch (const ExpansionLimitError& e) {
      refusal = e.what();
      EXPECT_NE(refusal.find("case.xlsx"), std::string::npos) << c.what << ": " << refusal;
      // The refused part must match too; it defaults to the first sheet.
      EXPECT_EQ(e.part(), c.part) << c.what;
    } catch (const PackageError& e) {
      // Other package errors are prefixed so they can never match an expected refusal and always
      // fail a case that should read.
      refusal = std::string("another error: ") + e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "") << c.what;
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": got \"" << refusal << "\"";
    }
  }
}

TEST(HostileInput, MissingFileIsAPackageError) {
  testing::TempDir dir;
  // The constructor throws for a missing file, while fast_xlsx_sheet_names just returns an empty
  // list.
  EXPECT_THROW(StreamReader(dir / "absent.xlsx"), PackageError);
  EXPECT_TRUE(fast_xlsx_sheet_names(dir / "absent.xlsx").empty());
}

}  // namespace
}  // namespace tarnwick::xlsx
