// Source workbook readers on small workbooks written in code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/errors.h"
#include "gen_test_dir.h"
#include "generator/readers.h"
#include "tools/fixtures/sources.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;
using namespace tarnwick::fixtures;

namespace {

std::string s(const char* text) { return text; }
CellValue i(std::int64_t v) { return v; }

#ifdef _WIN32
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

// Sets an environment variable for one scope and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ReadersTest : public testing_support::GenTempDirTest {};

TEST(CleanOrigin, KeepsTheCountryPart) {
  struct Case {
    CellValue in;
    const char* out;
  } cases[] = {
      {s("原产国：日本；备注"), "日本"},
      {s("产地:美国,加州"), "美国"},
      {s("标签：产地:韩国，首尔"), "韩国"},
      {s("  德国 ; x"), "德国"},
      {s("法国"), "法国"},
      {Empty{}, ""},
      {i(116), "116"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_origin(c.in), c.out) << as_text(c.in);
  }
}

TEST_F(ReadersTest, MergeSummaryFiltersRowsAndJoinsRepeatedSkus) {
  const fs::path path = file("merge.xlsx");
  // Row 4 of the head looks like a valid line but rows 1-4 are never read.
  SheetRow head4(28);
  head4[1] = s("1");
  head4[2] = s("HEADBAR");
  head4[16] = i(9);
  head4[27] = s("HEAD-SKU");
  write_merge_summary(
      path,
      {
          {s("1"), s("X"), s("甲"), s("原产国：日本；备注"), i(2), s("A"), s("S1")},
          {Empty{}, s("B0"), s("d"), s("o"), i(5), s("A"), s("S0")},       // no line text
          {s("合计"), s("B0"), s("d"), s("o"), i(5), s("A"), s("S0")},     // total line
          {s("备注：x"), s("B0"), s("d"), s("o"), i(5), s("A"), s("S0")},  // remark line
          {s("2"), s("Y"), s("乙"), s("美国"), i(3), s("B"), s("S1")},
          {s("3"), Empty{}, s("d"), s("o"), i(5), s("A"), s("S2")},          // no barcode
          {s("4"), s("B2"), s("d"), s("o"), s("很多"), s("A"), s("S2")},     // quantity is a word
          {s("5"), s("B3"), s("丙"), s("o"), s("1,000"), Empty{}, s("S3")},
          {s("6"), s("X"), s("甲"), s("o"), i(1), s("A"), s("S1")},
          {s("7"), s("B3"), s("丙"), s("o"), 2.5, s("PO-9"), s("S3")},
          {s("8"), s("B4"), s("丁"), s("o"), i(1), s("P1&P2"), s("S4")},
          {s("9"), s("B4"), s("丁"), s("o"), i(1), s("P2"), s("S4")},
          {s("10"), s("B4"), s("丁"), s("o"), i(1), s("P3"), s("S4")},
          {s("11"), s("B5"), s("戊"), s("o"), i(1), s("Q1"), s("s1")},  // SKUs match by case
      },
      {{}, {}, {}, head4});

  const std::vector<MergeItem> items = load_merge_items(path).items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].sku, "S1");
  EXPECT_EQ(items[0].upc, "X");
  EXPECT_EQ(items[0].qty, CellValue(i(6)));
  EXPECT_EQ(items[0].order_no, "A&B");
  EXPECT_EQ(items[0].merge_description, "甲");
  EXPECT_EQ(items[0].merge_origin, "日本");

  EXPECT_EQ(items[1].sku, "S3");
  EXPECT_EQ(items[1].qty, CellValue(1002.5));
  EXPECT_EQ(items[1].order_no, "PO-9");  // no leading "&" after an empty first order

  EXPECT_EQ(items[2].sku, "S4");
  EXPECT_EQ(items[2].order_no, "P1&P2&P3");
  EXPECT_EQ(items[3].sku, "s1");
}

TEST_F(ReadersTest, MergeSummaryWithoutValidRowsIsEmpty) {
  const fs::path path = file("merge.xlsx");
  write_merge_summary(path, {{s("合计"), s("B"), s("d"), s("o"), i(1), s("A"), s("S")}});
  EXPECT_TRUE(load_merge_items(path).items.empty());
}

TEST_F(ReadersTest, FixedLayoutRecordMaster) {
  const fs::path path = file("record.xlsx");
  write_record_master(
      path,
      {
          {s("OTHER"), s("ITEM-0"), s("x"), s("无关"), s("0"), s("116")},
          // Column A and B hold two wanted SKUs: the row serves one, the other stays wanted.
          {s("A1"), s("B1"), s("500ml/瓶"), s("商品一"), s("3304990000"), s("116")},
          {s("B1"), s("B1-ITEM"), s("1kg"), s("商品二"), s("2106909090"), s("999")},
          {s("A1"), s("A1-LATE"), s("late"), s("晚"), s("1"), s("502")},  // first match wins
          {Empty{}, s("ONLYB"), s("s"), s("商品三"), s("1"), Empty{}},
          {i(12345), s("N-ITEM"), s("s"), s("数字"), i(3304990000), s("502")},
      },
      {{s("116"), s("日本")}, {s("502"), s("美国")}, {s("502"), s("美利坚")}});

  const RecordLookup lookup = load_record_lookup(path, {"A1", "B1", "ONLYB", "12345", "NONE"}).data;
  ASSERT_EQ(lookup.size(), 4u);
  const RecordEntry& a1 = lookup.at("A1");
  EXPECT_EQ(a1.description, "商品一");
  EXPECT_EQ(a1.hs_code, "3304990000");
  EXPECT_EQ(a1.spec, "500ml/瓶");
  EXPECT_EQ(a1.item_no, "B1");
  EXPECT_EQ(a1.origin_name, "日本");
  EXPECT_EQ(a1.unit, "");
  const RecordEntry& b1 = lookup.at("B1");
  EXPECT_EQ(b1.description, "商品二");
  EXPECT_EQ(b1.item_no, "B1-ITEM");
  EXPECT_EQ(b1.origin_name, "999");  // code unknown to the country sheet stands as the name
  EXPECT_EQ(lookup.at("ONLYB").origin_name, "");
  EXPECT_EQ(lookup.at("ONLYB").item_no, "ONLYB");
  EXPECT_EQ(lookup.at("12345").hs_code, "3304990000");
  EXPECT_EQ(lookup.at("12345").origin_name, "美利坚");  // later country row replaces
}

TEST_F(ReadersTest, CountryMapAndMissingCountrySheet) {
  const fs::path with = file("with.xlsx");
  write_record_master(with, {{s("S"), s("S"), s(""), s("d"), s("h"), s("116")}},
                      {{s("116"), s("日本")}, {s("117"), Empty{}}, {Empty{}, s("无码")}});
  EXPECT_EQ(load_country_map(with), (std::map<std::string, std::string>{{"116", "日本"}}));

  const fs::path without = file("without.xlsx");
  RecordMasterOptions options;
  options.country_sheet = false;
  write_record_master(without, {{s("S"), s("S"), s(""), s("d"), s("h"), s("116")}}, {}, options);
  EXPECT_TRUE(load_country_map(without).empty());
  EXPECT_EQ(load_record_lookup(without, {"S"}).data.at("S").origin_name, "116");
}

// A record master without "备案汇总" read by header names.
TEST_F(ReadersTest, GenericScanFindsHeadersAndKeyColumns) {
  const fs::path path = file("generic.xlsx");
  std::vector<SheetData> sheets;
  // First sheet: header in row 3 under two title rows; "Sku" in any letter case; description
  // from "商品名称" as no better-named column exists; the barcode column is a key column too.
  sheets.push_back(generic_record_sheet(
      "清单",
      {"序号", "商品名称", "Sku ( 电商 )", "商品条形码", "HS编码", "原产国", "净重（KG）",
       "规格型号", "品牌"},
      {
          {s("1"), s("面霜"), s("G1"), s("690001"), s("3304990000"), s("日本"), s("0.05"),
           s("50g/瓶"), s("牌A")},
          {s("2"), s("洗发水"), s("G-X"), s("690002"), s("3305100000"), s("#N/A"), s("0.5"),
           s("500ml"), Empty{}},
          {s("3"), s("两键"), s("G3"), s("G4"), s("1"), s("null"), Empty{}, Empty{}, Empty{}},
      },
      {{s("备案资料")}, {}}));
  // Second sheet: the first-named description header wins even though a later name matches
  // a column further left; G1 is not looked up again here.
  sheets.push_back(generic_record_sheet(
      "第二页", {"商品名称", "SKU", "商品中文名称", "原产地"},
      {{s("旧名"), s("G1"), s("另一个"), s("美国")},
       {s("旧名4"), s("G4"), s("中文名4"), s("法国")},
       {s("旧名5"), s("G5"), s("中文名5"), s("德国")}}));
  // Third sheet: the header sits in row 9, so the sheet is skipped.
  std::vector<SheetRow> above(8);
  above[0] = {s("说明")};
  sheets.push_back(generic_record_sheet("第三页", {"SKU", "商品名称"}, {{s("G6"), s("六")}}, above));
  write_workbook(path, sheets);

  const RecordLookup lookup =
      load_record_lookup(path, {"G1", "690002", "G3", "G4", "G5", "G6"}).data;
  ASSERT_EQ(lookup.size(), 5u);
  const RecordEntry& g1 = lookup.at("G1");
  EXPECT_EQ(g1.description, "面霜");
  EXPECT_EQ(g1.hs_code, "3304990000");
  EXPECT_EQ(g1.origin_name, "日本");
  EXPECT_EQ(g1.net_weight, "0.05");
  EXPECT_EQ(g1.spec, "50g/瓶");
  EXPECT_EQ(g1.brand, "牌A");
  EXPECT_EQ(g1.upc, "690001");
  // Found only through the barcode column; "#N/A" origin reads as empty.
  EXPECT_EQ(lookup.at("690002").description, "洗发水");
  EXPECT_EQ(lookup.at("690002").origin_name, "");
  // One row serves one SKU: G3 took row 3 of the first sheet, G4 came from the second sheet.
  EXPECT_EQ(lookup.at("G3").origin_name, "");
  EXPECT_EQ(lookup.at("G4").description, "中文名4");
  EXPECT_EQ(lookup.at("G4").origin_name, "法国");
  EXPECT_EQ(lookup.at("G5").description, "中文名5");
  EXPECT_FALSE(lookup.count("G6"));
}

TEST_F(ReadersTest, LargeRecordMasterSkipsTheGenericScan) {
  const fs::path fixed = file("fixed.xlsx");
  write_record_master(fixed, {{s("S"), s("S"), s("x"), s("固定"), s("h"), s("116")}},
                      {{s("116"), s("日本")}});
  const fs::path generic = file("generic.xlsx");
  write_workbook(generic, {generic_record_sheet("表", {"SKU", "商品名称"}, {{s("S"), s("通用")}})});
  // Only xl/workbook.xml: any attempt to read its sheet fails.
  const fs::path shell = file("shell.xlsx");
  {
    const std::string py =
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('xl/workbook.xml','<workbook xmlns=\"http://schemas.openxmlformats.org/"
        "spreadsheetml/2006/main\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/"
        "2006/relationships\"><sheets><sheet name=\"表\" sheetId=\"1\" r:id=\"rId1\"/>"
        "</sheets></workbook>')\n"
        "z.close()\n";
    std::ofstream(file("mk.py")) << py;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + file("mk.py").string() + " " + shell.string())
                              .c_str()),
              0);
  }

  {
    ScopedEnv env("CUSTOMS_GENERIC_RECORD_SCAN_MAX_BYTES", nullptr);
    EXPECT_EQ(load_record_lookup(generic, {"S"}).data.at("S").description, "通用");
    EXPECT_ANY_THROW(load_record_lookup(shell, {"S"}));
  }
  {
    ScopedEnv env("CUSTOMS_GENERIC_RECORD_SCAN_MAX_BYTES", "100");
    EXPECT_EQ(load_record_lookup(fixed, {"S"}).data.at("S").description, "固定");
    EXPECT_TRUE(load_record_lookup(generic, {"S"}).data.empty());
    EXPECT_TRUE(load_record_lookup(shell, {"S"}).data.empty());
  }
  {
    // The limit is strict: a file of exactly the limit's size is not large.
    const std::string size = std::to_string(fs::file_size(generic));
    ScopedEnv env("CUSTOMS_GENERIC_RECORD_SCAN_MAX_BYTES", size.c_str());
    EXPECT_EQ(load_record_lookup(generic, {"S"}).data.size(), 1u);
  }
  for (const char* bad : {"abc", "1.5", "", "80MB"}) {
    ScopedEnv env("CUSTOMS_GENERIC_RECORD_SCAN_MAX_BYTES", bad);
    EXPECT_THROW(load_record_lookup(fixed, {"S"}), ValueError) << bad;
  }
}

TEST_F(ReadersTest, PurchaseDetailLastRowWins) {
  const fs::path path = file("purchase.xlsx");
  write_purchase_detail(path, {
                                  {s("P1"), s("旧"), i(5), s("个")},
                                  {Empty{}, s("无SKU"), i(7), s("个")},
                                  {s("P1"), s("新"), i(6), s("瓶")},
                                  {s("P2"), s("词"), s("面议"), Empty{}},
                                  {s("P3"), Empty{}, s("1,234.50"), s("盒")},
                                  {s("P4"), Empty{}, Empty{}, Empty{}},
                              });
  const PurchaseLookup lookup = load_purchase_lookup(path).data;
  ASSERT_EQ(lookup.size(), 4u);
  EXPECT_EQ(lookup.at("P1").price, CellValue(i(6)));
  EXPECT_EQ(lookup.at("P1").description, "新");
  EXPECT_EQ(lookup.at("P1").unit, "瓶");
  EXPECT_TRUE(is_empty(lookup.at("P2").price));  // a word is no price: missing, never text
  EXPECT_EQ(lookup.at("P3").price, CellValue(1234.5));
  EXPECT_TRUE(is_empty(lookup.at("P4").price));
  EXPECT_TRUE(load_purchase_lookup(std::nullopt).data.empty());
  EXPECT_TRUE(load_purchase_lookup(fs::path()).data.empty());
}

TEST(HeaderMatching, NormalizeAndFirstMatch) {
  struct Norm {
    const char* in;
    const char* out;
  } norms[] = {
      {"  净重（KG） ", "净重kg"},      {"*商品 名称*", "商品名称"}, {"HS编码:", "hs编码"},
      {"规格/型号_(mm)", "规格/型号_mm"}, {"Ｓｋｕ", "sku"},       {"ÄBC", "äbc"},
  };
  for (const Norm& n : norms) EXPECT_EQ(normalize_header(s(n.in)), n.out) << n.in;

  struct Match {
    std::vector<std::string> headers;
    std::vector<std::string_view> names;
    std::optional<std::size_t> index;
  } matches[] = {
      {{"商品名称", "SKU", "商品中文名称"}, {"商品中文名称", "商品名称"}, 2},
      {{"商品名称", "SKU"}, {"商品中文名称", "商品名称"}, 0},
      {{"a", "毛重 KG", "毛重"}, {"毛重kg", "毛重"}, 1},
      {{"a", "b"}, {"c"}, std::nullopt},
      {{}, {"c"}, std::nullopt},
  };
  for (const Match& m : matches) EXPECT_EQ(first_matching_index(m.headers, m.names), m.index);
}

}  // namespace
