/*
 * Tests of Package (listing, reading and streaming members) and write_package (copying, replacing,
 * removing and adding members), run against archives built by zip_fixture. raw_member reopens an
 * archive with libzip and pulls a member's bytes still compressed, so the tests can show that
 * untouched members are copied byte for byte with their original method. Each test works in its
 * own TempDir.
 */
#include "xlsx/package.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "zip_fixture.h"

namespace tarnwick::xlsx {
namespace {

using testing::Member;
using testing::TempDir;

// Raw (still compressed) bytes and method of a member, straight from the archive.
struct RawMember {
  std::string bytes;
  zip_uint16_t method = 0;
};

RawMember raw_member(const std::filesystem::path& path, const std::string& name) {
  int err = 0;
  // Opened read-only; zip_discard below closes it without writing anything back.
  zip_t* za = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("cannot open " + path.string());
  zip_stat_t st;
  zip_stat(za, name.c_str(), 0, &st);
  RawMember out;
  out.method = st.comp_method;
  // ZIP_FL_COMPRESSED yields the stored bytes without inflating them, so two members compare equal
  // only if the archived bytes match.
  zip_file_t* f = zip_fopen(za, name.c_str(), ZIP_FL_COMPRESSED);
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.bytes.append(buf, static_cast<size_t>(n));
  zip_fclose(f);
  zip_discard(za);
  return out;
}

std::vector<Member> sample_members() {
  // 50000 bytes where every 7th byte becomes a letter cycling through the alphabet (i=0 'a', i=7
  // 'h', i=14 'o'), so the data compresses without being a single run.
  std::string big(50000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  return {{"[Content_Types].xml", "<Types/>"},
          {"xl/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8) + big, true},
          {"xl/workbook.xml", "<workbook/>"},
          {"xl/calcChain.xml", "<calcChain/>"},
          {"docProps/core.xml", big}};
}

TEST(Package, ListsAndReadsMembers) {
  TempDir dir;
  auto file = dir / "a.xlsx";
  testing::write_zip(file, sample_members());
  Package pkg(file);
  // Names come back in archive order, not sorted.
  EXPECT_EQ(pkg.entry_names(),
            (std::vector<std::string>{"[Content_Types].xml", "xl/media/image1.png",
                                      "xl/workbook.xml", "xl/calcChain.xml", "docProps/core.xml"}));
  EXPECT_TRUE(pkg.has("xl/workbook.xml"));
  EXPECT_TRUE(pkg.has("XL/Workbook.xml"));  // part names compare without case
  EXPECT_FALSE(pkg.has("xl/missing.xml"));
  EXPECT_EQ(pkg.read("xl/workbook.xml"), "<workbook/>");
  // sample_members is deterministic, so a second call rebuilds the same bytes that were written.
  EXPECT_EQ(pkg.read("docProps/core.xml"), sample_members()[4].data);
  try {
    pkg.read("xl/missing.xml");
    FAIL() << "no error";
  } catch (const PackageError& e) {
    // The error text must name the part that was asked for.
    EXPECT_NE(std::string(e.what()).find("xl/missing.xml"), std::string::npos) << e.what();
  }
}

TEST(Package, StreamStopsWhenTheSinkSaysSo) {
  TempDir dir;
  auto file = dir / "a.xlsx";
  // 4 MiB of 'a'. A sink that returns false on its first chunk must get exactly one call and fewer
  // bytes than the whole member.
  testing::write_zip(file, {{"big.xml", std::string(4 << 20, 'a')}});
  Package pkg(file);
  std::size_t calls = 0, bytes = 0;
  pkg.stream("big.xml", [&](const char*, std::size_t n) {
    ++calls;
    bytes += n;
    return false;
  });
  EXPECT_EQ(calls, 1u);
  EXPECT_LT(bytes, std::size_t{4 << 20});
}

TEST(WritePackage, CopiesUntouchedMembersAsStoredAndAppliesEdits) {
  TempDir dir;
  auto file = dir / "in.xlsx";
  auto out = dir / "out.xlsx";
  testing::write_zip(file, sample_members());
  {
    Package pkg(file);
    // Arguments are replacements, removals and additions. Adding "docProps/core.xml", which
    // already exists, has no effect, so its original data survives; the new part is appended after
    // the existing members.
    write_package(pkg, out, {{"xl/workbook.xml", "<workbook edited=\"1\"/>"}},
                  {"xl/calcChain.xml"},
                  {{"xl/sharedStrings.xml", "<sst/>"}, {"docProps/core.xml", "ignored"}});
  }
  Package result(out);
  EXPECT_EQ(result.entry_names(),
            (std::vector<std::string>{"[Content_Types].xml", "xl/media/image1.png",
                                      "xl/workbook.xml", "docProps/core.xml",
                                      "xl/sharedStrings.xml"}));
  EXPECT_EQ(result.read("xl/workbook.xml"), "<workbook edited=\"1\"/>");
  EXPECT_EQ(result.read("xl/sharedStrings.xml"), "<sst/>");
  EXPECT_EQ(result.read("docProps/core.xml"), sample_members()[4].data);
  // Untouched members must keep both the compression method and the exact compressed bytes.
  for (const char* name : {"xl/media/image1.png", "docProps/core.xml", "[Content_Types].xml"}) {
    RawMember before = raw_member(file, name);
    RawMember after = raw_member(out, name);
    EXPECT_EQ(before.method, after.method) << name;
    EXPECT_EQ(before.bytes, after.bytes) << name;
  }
  EXPECT_EQ(raw_member(out, "xl/media/image1.png").method, ZIP_CM_STORE);
  // No temporary file stays behind.
  std::size_t files = 0;
  // Only in.xlsx and out.xlsx may remain, so any leftover temporary file would raise the count
  // above 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

// Every part we write is deflated, whether it replaces a member, is new through `replace`
// or comes through `add`; empty parts included.
TEST(WritePackage, DeflatesWrittenParts) {
  TempDir dir;
  auto file = dir / "in.xlsx";
  auto out = dir / "out.xlsx";
  testing::write_zip(file, sample_members());
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 2000; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
             "\" t=\"s\"><v>" + std::to_string(r % 37) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  {
    Package pkg(file);
    // Replacing "xl/worksheets/sheet1.xml", which the archive lacks, creates it. The 2000
    // repetitive rows deflate well below a quarter of their size.
    write_package(pkg, out, {{"xl/workbook.xml", sheet}, {"xl/worksheets/sheet1.xml", sheet}},
                  {}, {{"xl/sharedStrings.xml", sheet}, {"xl/empty.xml", ""}});
  }
  Package result(out);
  for (const char* name : {"xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
                           "xl/empty.xml"}) {
    const bool empty = std::string_view(name) == "xl/empty.xml";
    EXPECT_EQ(result.read(name), empty ? "" : sheet) << name;
    RawMember raw = raw_member(out, name);
    EXPECT_EQ(raw.method, ZIP_CM_DEFLATE) << name;
    if (!empty) {
      EXPECT_LT(raw.bytes.size() * 4, sheet.size()) << name;
    }
  }
}

TEST(WritePackage, ReplacesTheFileItWasOpenedFrom) {
  TempDir dir;
  auto file = dir / "same.xlsx";
  testing::write_zip(file, sample_members());
  {
    Package pkg(file);
    // The target is the source file while `pkg` is still open; the block closes it before the file
    // is reopened.
    write_package(pkg, file, {{"xl/workbook.xml", "<workbook v=\"2\"/>"}});
  }
  Package again(file);
  EXPECT_EQ(again.read("xl/workbook.xml"), "<workbook v=\"2\"/>");
  EXPECT_EQ(again.read("docProps/core.xml"), sample_members()[4].data);
  // Still five members: the replacement changed content, not the member count.
  EXPECT_EQ(again.entry_names().size(), 5u);
}

TEST(WritePackage, FailureLeavesTheTargetAlone) {
  TempDir dir;
  auto file = dir / "in.xlsx";
  testing::write_zip(file, sample_members());
  Package pkg(file);
  // A target in a missing folder fails with PackageError.
  EXPECT_THROW(write_package(pkg, dir / "no-such-dir" / "out.xlsx", {}), PackageError);
  // Removing all five members leaves nothing to write; this is refused, and the target is never
  // created.
  EXPECT_THROW(write_package(pkg, dir / "empty.xlsx", {},
                             {"[Content_Types].xml", "xl/media/image1.png", "xl/workbook.xml",
                              "xl/calcChain.xml", "docProps/core.xml"}),
               PackageError);
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.xlsx"));
}

}  // namespace
}  // namespace tarnwick::xlsx
