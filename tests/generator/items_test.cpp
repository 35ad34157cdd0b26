// Item preparation and field values.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "gen_test_dir.h"
#include "generator/items.h"
#include "tools/fixtures/sources.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;
using namespace tarnwick::fixtures;

namespace {

// Wraps a literal as std::string so each case builds a text cell in a few characters.
std::string s(const char* text) { return text; }
CellValue i(std::int64_t v) { return v; }

// Prints a cell with its kind in front, so string comparisons fail when an int and a double hold
// the same number: int 6 and double 6 would print alike without the prefix. Kinds are tried as
// empty, int, then double, and anything else prints as text.
std::string show(const CellValue& v) {
  if (is_empty(v)) return "<empty>";
  if (is_int(v)) return "int " + as_text(v);
  if (is_double(v)) return "double " + format_double_shortest(std::get<double>(v));
  return "text " + as_text(v);
}

TEST(SpecParsing, KilogramsPerUnit) {
  struct Case {
    const char* spec;
    // nullopt means the factor must come back empty rather than as any number.
    std::optional<double> kg;
  } cases[] = {
      {"500g", 0.5},
      {"250ml*6", 1.5},
      {"250 ml * 6", 1.5},
      {"100g+150g", 0.25},
      {"2*250ml", 0.25},   // a multiplier before the amount does not count
      {"1.5kg", std::nullopt},
      {"1L", std::nullopt},
      {"500mg", std::nullopt},
      {"500Ml", std::nullopt},
      {"1,5g", 0.005},     // a decimal comma is not read
      {"0g", std::nullopt},
      {"", std::nullopt},
      {"12.5G/袋", 0.0125},
      {"200mL*2.5", 0.5},
      {"500ML x6", 0.5},
      {"1.g", std::nullopt},
      {"50g*", 0.05},
  };
  for (const Case& c : cases) {
    const CellValue kg = kg_factor_from_spec(s(c.spec));
    if (!c.kg) {
      EXPECT_TRUE(is_empty(kg)) << c.spec << " -> " << show(kg);
    } else {
      // ASSERT rather than EXPECT, so std::get<double> on the next line never meets another
      // alternative and throw bad_variant_access.
      ASSERT_TRUE(is_double(kg)) << c.spec << " -> " << show(kg);
      EXPECT_DOUBLE_EQ(std::get<double>(kg), *c.kg) << c.spec;
    }
  }
}

// The unit is the trimmed text after the last slash. No slash, a trailing slash or an empty cell
// all give "".
TEST(SpecParsing, UnitAfterLastSlash) {
  struct Case {
    // A CellValue rather than text, so an Empty{} cell can be passed as well.
    CellValue spec;
    const char* unit;
  } cases[] = {
      {s("500ml/瓶"), "瓶"}, {s("1*12/盒/箱"), "箱"}, {s("500ml"), ""},
      {s("500ml/ 袋 "), "袋"}, {s("a/"), ""},       {Empty{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unit_from_spec(c.spec), c.unit) << as_text(c.spec);
}

// A whole-number text comes back as an int, not as 2.0. A number followed by a unit, or empty
// text, gives an empty cell.
TEST(SpecParsing, NormalizeDecimal) {
  EXPECT_EQ(normalize_decimal(s("0.5")), CellValue(0.5));
  EXPECT_EQ(normalize_decimal(s("2")), CellValue(i(2)));
  EXPECT_TRUE(is_empty(normalize_decimal(s("0.5kg"))));
  EXPECT_TRUE(is_empty(normalize_decimal(s(""))));
}

// Minimal item with a SKU, UPC and quantity. Each test overwrites the fields it needs.
PreparedItem base_item() {
  PreparedItem item;
  item.sku = "S1";
  item.upc = "690";
  item.qty = i(5);
  return item;
}

// Weight rules by case. A kg factor is used before the record net weight; a zero factor falls back
// to it. Line weights that come out whole become ints: 1.2 × 5 gives int 6 and 2.0 × 3 gives int
// 6. A fractional result stays a double, as with gross 3 × 1.5 = 4.5. 0.1 × 3 is kept unrounded.
TEST(Weights, UnitAndLineWeights) {
  struct Case {
    const char* name;
    // Inputs copied onto a fresh base item for each case.
    CellValue kg_factor, net, gross, qty;
    // Expected unit weight, line net weight and line gross weight.
    CellValue unit, line, line_gross;
  } cases[] = {
      {"record weight when no factor", Empty{}, 1.2, Empty{}, i(5), 1.2, i(6), Empty{}},
      {"factor before record weight", 0.5, 1.2, 2.0, i(3), 0.5, 1.5, i(6)},
      {"whole products become integers", 0.25, Empty{}, 0.25, i(4), 0.25, i(1), i(1)},
      {"no rounding", 0.1, Empty{}, Empty{}, i(3), 0.1, 0.1 * 3, Empty{}},
      {"zero factor falls back", 0.0, i(0), Empty{}, i(2), i(0), i(0), Empty{}},
      {"nothing known", Empty{}, Empty{}, Empty{}, i(2), Empty{}, Empty{}, Empty{}},
      {"fractional quantity", Empty{}, i(2), i(3), 1.5, i(2), i(3), 4.5},
  };
  for (const Case& c : cases) {
    PreparedItem item = base_item();
    item.kg_factor = c.kg_factor;
    item.record_net_weight = c.net;
    item.record_gross_weight = c.gross;
    item.qty = c.qty;
    EXPECT_EQ(show(item_unit_weight(item)), show(c.unit)) << c.name;
    EXPECT_EQ(show(item_total_weight(item)), show(c.line)) << c.name;
    EXPECT_EQ(show(item_total_gross_weight(item)), show(c.line_gross)) << c.name;
    // Besides the printed form, compares the cells with variant equality. For the no-rounding case
    // this checks the double bit for bit against 0.1 * 3.
    EXPECT_EQ(item_total_weight(item), c.line) << c.name;
  }
}

// Field values for an item with zero quantity and price, no item number, only a merge origin, and
// a 0.5 kg factor.
TEST(ItemValue, SpecialKeysAndGeneralRule) {
  PreparedItem item = base_item();
  // Zero quantity makes the net line weight 0 × 0.5 = 0, which is checked after the table.
  item.qty = i(0);
  item.description = "面霜";
  item.merge_origin = "日本";
  item.item_no = "";
  item.price = i(0);
  item.price_missing = false;
  item.kg_factor = 0.5;

  struct Case {
    Field field;
    CellValue value;
  } cases[] = {
      {Field::Origin, s("日本")},
      {Field::ItemNo, s("S1")},
      {Field::Currency, s("美元")},
      {Field::BrandType, s("境外品牌（其他）")},
      {Field::Upc, s("690")},
      {Field::Price, i(0)},            // a zero price is a price
      {Field::Qty, s("")},             // zero through the general rule
      {Field::Description, s("面霜")},
      {Field::HsCode, s("")},
      {Field::UnitWeight, 0.5},
      {Field::PriceMissing, s("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(item_value(item, c.field)), show(c.value)) << field_name(c.field);
  }

  // A zero line weight is a number, not the general rule's blank.
  EXPECT_EQ(item_value(item, Field::NetWeight), CellValue(i(0)));

  // Record origin wins over merge origin, and a set brand type replaces the default. An empty UPC
  // becomes the no-barcode text, and a missing price is written as "".
  item.record_origin = "美国";
  item.brand_type = "自有";
  item.upc = "";
  item.price_missing = true;
  item.price = Empty{};
  EXPECT_EQ(item_value(item, Field::Origin), CellValue(s("美国")));
  EXPECT_EQ(item_value(item, Field::BrandType), CellValue(s("自有")));
  EXPECT_EQ(item_value(item, Field::Upc), CellValue(s("无条码")));
  EXPECT_EQ(item_value(item, Field::Price), CellValue(s("")));

  // The index field is not served by item_value and must raise ValueError with this exact message.
  try {
    item_value(item, Field::Index);
    FAIL() << "index served";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "index field must be passed explicitly");
  }
}

// Fixture giving a temporary dir_ and file() for the source workbooks.
class PrepareItemsTest : public testing_support::GenTempDirTest {};

// Five merge rows joined with the record master and the purchase detail, with the fallbacks each
// field takes.
TEST_F(PrepareItemsTest, JoinsTheThreeSourcesWithFallbacks) {
  const fs::path merge = file("merge.xlsx");
  const fs::path record = file("record.xlsx");
  const fs::path purchase = file("purchase.xlsx");
  write_merge_summary(merge, {
                                 {s("1"), s("B1"), s("合并名1"), s("原产国：韩国"), i(5), s("PO1"), s("S1")},
                                 {s("2"), s("B2"), s("合并名2"), s("韩国"), i(2), s("PO1"), s("S2")},
                                 {s("3"), s("B3"), Empty{}, Empty{}, i(1), s("PO2"), s("S3")},
                                 {s("4"), s("B4"), Empty{}, Empty{}, i(1), s("PO2"), s("S4")},
                                 {s("5"), s("B5"), Empty{}, Empty{}, i(1), s("PO2"), s("S5")},
                             });
  // The S2 row has X in its first column and S2 in its second. The HS-code warning below leaves S2
  // out, so it is still joined to item S2. The last argument maps the record's origin code to a
  // country, which item a reads back.
  write_record_master(record,
                      {
                          {s("S1"), s("ITEM-1"), s("500ml/瓶"), s("备案名1"), s("3304"), s("116")},
                          {s("X"), s("S2"), s("1.5kg"), Empty{}, s("2106"), Empty{}},
                          {s("S3"), s("S3"), s("无斜杠"), Empty{}, Empty{}, Empty{}},
                      },
                      {{s("116"), s("日本")}});
  // Prices: a zero number, a word, an empty cell and empty text. Only the zero counts as a price.
  write_purchase_detail(purchase, {
                                      {s("S1"), s("采购名1"), i(0), s("个")},
                                      {s("S3"), s("采购名3"), s("面议"), s("盒")},
                                      {s("S4"), s("采购名4"), Empty{}, Empty{}},
                                      {s("S5"), Empty{}, s(""), s("件")},
                                  });

  const PreparedItems prepared = prepare_items(merge, record, purchase);
  ASSERT_EQ(prepared.items.size(), 5u);
  EXPECT_EQ(prepared.records.size(), 3u);
  const PreparedItem& a = prepared.items[0];
  EXPECT_EQ(a.description, "备案名1");
  EXPECT_EQ(a.unit, "瓶");  // spec unit before the purchase unit
  EXPECT_EQ(a.record_origin, "日本");
  // The merge origin comes back without the label before the colon.
  EXPECT_EQ(a.merge_origin, "韩国");
  EXPECT_EQ(a.item_no, "ITEM-1");
  EXPECT_EQ(a.kg_factor, CellValue(0.5));
  EXPECT_EQ(a.price, CellValue(i(0)));
  EXPECT_FALSE(a.price_missing);

  const PreparedItem& b = prepared.items[1];
  EXPECT_EQ(b.description, "合并名2");  // record has none
  EXPECT_EQ(b.unit, "");
  EXPECT_EQ(b.item_no, "S2");
  EXPECT_TRUE(is_empty(b.kg_factor));  // kg is no recognised unit
  EXPECT_TRUE(b.price_missing);         // no purchase row
  EXPECT_TRUE(is_empty(b.price));

  const PreparedItem& c = prepared.items[2];
  EXPECT_EQ(c.description, "采购名3");
  EXPECT_EQ(c.unit, "盒");
  EXPECT_TRUE(is_empty(c.price));  // a word is no price: missing and marked, never written
  EXPECT_TRUE(c.price_missing);

  EXPECT_EQ(prepared.items[3].description, "采购名4");
  EXPECT_EQ(prepared.items[3].item_no, "S4");
  EXPECT_TRUE(prepared.items[3].price_missing);
  EXPECT_EQ(prepared.items[4].description, "");
  EXPECT_EQ(prepared.items[4].unit, "件");
  EXPECT_TRUE(prepared.items[4].price_missing);  // an empty text price is missing

  // Gaps of the whole record master name their SKUs and no cell: an empty sheet, null row and
  // column, in the result's key order.
  std::vector<std::string> gaps;
  // Warnings without a row are whole-sheet gaps. Compact JSON keeps the key order, which the
  // expected strings fix.
  for (const Warning& w : prepared.warnings) {
    if (!w.row) gaps.push_back(json_compact(to_json(w)));
  }
  const std::string gap = R"({"source":"record","sheet":"","row":null,"column":null,"message":"「2.备案总表」中 SKU )";
  EXPECT_EQ(gaps, (std::vector<std::string>{
                      gap + R"(S3 有备案记录但没有 HS 编码，导出的报关资料缺少 HS 编码，请核对"})",
                      gap + R"(S2、S3、S4、S5 没有净重（规格中也没有克或毫升数），导出的净重合计不完整"})",
                      gap + R"(S1、S2、S3、S4、S5 没有毛重，导出的毛重合计不完整"})"}));

  // Without a purchase path every price is missing.
  const PreparedItems no_purchase = prepare_items(merge, record, std::nullopt);
  for (const PreparedItem& item : no_purchase.items) EXPECT_TRUE(item.price_missing) << item.sku;
  EXPECT_EQ(no_purchase.items[0].unit, "瓶");
  EXPECT_EQ(no_purchase.items[2].unit, "");
}

// Neither merge row is valid: the first is a total row and the second lacks its second column.
// prepare_items must therefore throw.
TEST_F(PrepareItemsTest, NoValidMergeRowFails) {
  const fs::path merge = file("merge.xlsx");
  const fs::path record = file("record.xlsx");
  write_merge_summary(merge, {{s("合计"), s("B"), Empty{}, Empty{}, i(1), s("PO"), s("S1")},
                              {s("1"), Empty{}, Empty{}, Empty{}, i(1), s("PO"), s("S2")}});
  write_record_master(record, {}, {});
  try {
    prepare_items(merge, record, std::nullopt);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The message goes on to name the sheet, rows and columns read and the likely cause.
    EXPECT_EQ(std::string(e.what()).rfind("合并单未读到有效明细行：已读取「1.合并汇总单」工作表", 0), 0u) << e.what();
  }
}

}  // namespace
