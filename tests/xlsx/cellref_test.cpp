/*
 * Tests for the reference helpers: column letters and indexes, cell references, ranges, and
 * part-name resolution inside a package. Columns run from 1 to 16384 (XFD) and rows from 1 to
 * 1048576, and values one past either end are rejected. Letters work in bijective base 26: 27 is
 * 1·26+1, giving "AA"; 702 is 26·26+26, giving "ZZ"; 703 rolls over to "AAA".
 */
#include "xlsx/cellref.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "xlsx/package.h"

namespace tarnwick::xlsx {
namespace {

TEST(ColumnLetters, RoundTripAtTheBoundaries) {
  const std::pair<int, const char*> cases[] = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"},
      {16384, "XFD"}};
  for (const auto& [index, letters] : cases) {
    EXPECT_EQ(column_letter(index), letters);
    EXPECT_EQ(column_index(letters), index);
  }
  // column_index accepts lower case: "ab" is 1·26+2 = 28.
  EXPECT_EQ(column_index("ab"), 28);
}

TEST(ColumnLetters, RejectOutOfRangeAndJunk) {
  for (int bad : {0, -1, 16385}) EXPECT_THROW(column_letter(bad), std::invalid_argument) << bad;
  // "$A" is refused here although parse_cell_ref accepts dollar markers, and "XFE" and "AAAA" both
  // lie past column 16384.
  for (const char* bad : {"", "A1", "XFE", "AAAA", "A B", "$A"}) {
    EXPECT_THROW(column_index(bad), std::invalid_argument) << bad;
  }
}

TEST(CellRefs, Parse) {
  struct Case {
    const char* text;
    CellRef ref;
  };
  // CellRef lists the row first, then the column: "B12" is {12, 2}, and dollar markers and case do
  // not change the value.
  const Case cases[] = {{"B12", {12, 2}},        {"$B$12", {12, 2}}, {"b$12", {12, 2}},
                        {"A1", {1, 1}},          {"XFD1048576", {1048576, 16384}}};
  for (const auto& c : cases) EXPECT_EQ(parse_cell_ref(c.text), c.ref) << c.text;
  for (const char* bad : {"", "A", "12", "A0", "A1048577", "1A", "A1:B2", "A-1", "XFE1", "A 1",
                          "$$A1", "A01x"}) {
    EXPECT_THROW(parse_cell_ref(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(cell_ref(12, 2), "B12");
  EXPECT_THROW(cell_ref(0, 1), std::invalid_argument);
}

TEST(CellRefs, Ranges) {
  EXPECT_EQ(parse_range("A1:C3"), (CellRange{1, 1, 3, 3}));
  // Reversed corners are normalised, so both orders give the same range.
  EXPECT_EQ(parse_range("C3:A1"), (CellRange{1, 1, 3, 3}));
  EXPECT_EQ(parse_range("B2"), (CellRange{2, 2, 2, 2}));
  EXPECT_EQ(range_ref({1, 1, 3, 3}), "A1:C3");
  // A one-cell range prints as a plain reference, not "B2:B2".
  EXPECT_EQ(range_ref({2, 2, 2, 2}), "B2");
  EXPECT_THROW(parse_range("A1:"), std::invalid_argument);
  // contains takes row, then column: (3, 4) is D3, inside B2:D4, while (5, 2) is B5, below it.
  EXPECT_TRUE(parse_range("B2:D4").contains(3, 4));
  EXPECT_FALSE(parse_range("B2:D4").contains(5, 2));
}

TEST(PartNames, ResolveRelationshipTargets) {
  const struct {
    const char* owner;
    const char* target;
    const char* part;
  } cases[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/worksheets/sheet1.xml", "../drawings/drawing1.xml", "xl/drawings/drawing1.xml"},
      {"xl/workbook.xml", "./styles.xml", "xl/styles.xml"},
      {"", "xl/workbook.xml", "xl/workbook.xml"},
      {"xl/workbook.xml", "../../../etc/x.xml", "etc/x.xml"},
  };
  // Targets resolve against the owner's folder, a leading slash starts from the package root, and
  // "." is dropped. Climbing above the root stops there, so "../../../etc/x.xml" from
  // xl/workbook.xml gives "etc/x.xml".
  for (const auto& c : cases) EXPECT_EQ(resolve_part_target(c.owner, c.target), c.part);
  EXPECT_EQ(rels_path_for("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(rels_path_for("xl/worksheets/sheet1.xml"), "xl/worksheets/_rels/sheet1.xml.rels");
  // An empty owner stands for the package root, whose relationships live in "_rels/.rels".
  EXPECT_EQ(rels_path_for(""), "_rels/.rels");
}

}  // namespace
}  // namespace tarnwick::xlsx
