// The generator through its command line on the points where source data could be changed,
// figures misreported or a run end in a message nobody can act on: texts that look like
// formulas, invalid UTF-8, the validation summary of every template, fixed capacities, long
// output names and numbers at the edges. Outputs are read back by openpyxl and LibreOffice
// (tests/generator/integrity_check.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/utf8.h"
#include "generator/sheet_fill.h"
#include "tests/generator/cli_run.h"
#include "tests/generator/gen_test_dir.h"
#include "tools/fixtures/sources.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;
using namespace tarnwick::gen_test;

namespace {

#ifdef TARNWICK_GENERATE_EXE

const char* const kTemplates[] = {"shanghai", "ningbo", "zhengzhou", "qingbaijiang", "huangpu"};

class IntegrityTest : public testing_support::GenTempDirTest {
 protected:
  // Runs the command line; a successful run's JSON result, else the error output.
  Json generate(const std::vector<fixtures::SourceItem>& items, const std::string& template_id,
                std::string* error = nullptr) {
    const std::string name = template_id + "-" + std::to_string(runs_++);
    const fixtures::SourcePaths sources = fixtures::write_sources(file("src-" + name), items);
    const CommandResult cli =
        run_generate(sources, file("out-" + name), template_id, error ? "2>&1" : "");
    if (cli.status != 0) {
      if (error != nullptr) *error = cli.output;
      return Json();
    }
    return json_parse(cli.output);
  }

  static std::string check_outputs(const Json& manifest, const fs::path& manifest_path) {
    std::ofstream(manifest_path) << json_compact(manifest);
    const fs::path checker = fs::path(__FILE__).parent_path() / "integrity_check.py";
    const CommandResult check = run_command("/usr/bin/python3 " + quoted(checker) + " " +
                                            quoted(manifest_path) + " /usr/bin/soffice 2>&1");
    return check.status == 0 ? "" : check.output;
  }

  int runs_ = 0;
};

TEST_F(IntegrityTest, SourceTextsStayTextAndInvalidUtf8IsReplacedOnEveryTemplate) {
  // Descriptions and a SKU that a spreadsheet would take for formulas, and one description
  // with two invalid bytes (in the merge summary, record master and purchase detail alike).
  const std::vector<std::string> descriptions = {
      "=1+1", "=== 清仓特价 ===", "=合同!A1", "=A1#REF!", "+86 面霜", "-5℃ 冷藏", "@home",
      "坏\xff字节\xfe"};
  // And a description long enough to wrap over several lines: its row grows.
  const std::string long_text =
      "天然植物精华保湿滋润面霜，适合各种肤质，深层补水，温和不刺激，清爽不油腻，持久保湿二十四小时";
  auto items = fixtures::sample_items(descriptions.size() + 1, 1);
  for (std::size_t i = 0; i < descriptions.size(); ++i) items[i].description = descriptions[i];
  items.back().description = long_text;
  items[1].sku = "=F5";
  std::vector<std::string> expected(descriptions.begin(), descriptions.end() - 1);
  expected.push_back("坏\xEF\xBF\xBD字节\xEF\xBF\xBD");
  expected.push_back("=F5");
  expected.push_back(long_text);
  const int n = static_cast<int>(items.size());

  Json manifest = Json::array();
  for (const std::string id : kTemplates) {
    SCOPED_TRACE(id);
    const Json result = generate(items, id);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["populate"]["invalidTextReplaced"], 6);
    const std::string output = result["outputPath"];
    // Our own reader sees text cells, not formulas.
    auto wb = xlsx::Workbook::open(output);
    const SheetFill& table = region_layout(id).sheets.front();
    xlsx::Worksheet& ws = wb.sheet(table.name);
    const int column = table.column_of(Field::Description).value();
    for (std::size_t i = 0; i < descriptions.size() - 1; ++i) {
      const int row = table.first_data_row + static_cast<int>(i);
      EXPECT_FALSE(ws.has_formula(row, column)) << descriptions[i];
      EXPECT_EQ(ws.value(row, column), CellValue{descriptions[i]});
    }
    Json entry = {{"output", output}, {"texts", expected}};
    Json tall = Json::object(), hidden = Json::object();
    for (const SheetFill& s : region_layout(id).sheets) {
      if (s.column_of(Field::Description)) tall[s.name] = {s.first_data_row + n - 1};
      // The template rows a fixed-size sheet leaves empty are hidden.
      if (!s.grows) hidden[s.name] = {s.first_data_row + n, s.template_total_row - 1};
    }
    entry["tall"] = tall;
    entry["hidden"] = hidden;
    manifest.push_back(entry);
  }
  EXPECT_EQ(check_outputs(manifest, file("manifest.json")), "");
}

// The summary's figures of every item table at one item, at the smallest and largest template
// capacity and past it; one price missing.
TEST_F(IntegrityTest, ValidationSummaryTellsTheTruthForEveryTemplate) {
  for (const std::string id : kTemplates) {
    const RegionFill& layout = region_layout(id);
    int smallest = layout.sheets.front().template_capacity(), largest = smallest;
    for (const SheetFill& s : layout.sheets) {
      smallest = std::min(smallest, s.template_capacity());
      largest = std::max(largest, s.template_capacity());
    }
    std::vector<int> counts = {1, smallest, largest};
    if (layout.sheets.front().grows) counts.push_back(largest + 2);
    for (const int n : counts) {
      SCOPED_TRACE(id + " with " + std::to_string(n) + " items");
      auto items = fixtures::sample_items(n, 2);
      if (n >= 2) items[1].price = Empty{};
      CellValue qty = std::int64_t{0}, value = std::int64_t{0};
      for (const auto& item : items) {
        qty = add_numbers(qty, item.qty);
        if (!is_empty(item.price)) value = add_numbers(value, multiply_numbers(item.qty, item.price));
      }
      const Json result = generate(items, id);
      ASSERT_TRUE(result.is_object());
      const Json& sheets = result["validation"]["sheets"];
      ASSERT_EQ(sheets.size(), layout.sheets.size());
      for (const SheetFill& s : layout.sheets) {
        SCOPED_TRACE(s.name);
        const Json& figures = sheets.at(s.name);
        EXPECT_EQ(figures["dataRows"], n);
        EXPECT_EQ(figures["totalRow"], result["populate"][s.result_key]);
        EXPECT_DOUBLE_EQ(figures["totalQty"].get<double>(), number_of(qty));
        if (s.column_of(Field::Price)) {
          EXPECT_NEAR(figures["totalValue"].get<double>(), number_of(value), 1e-9);
        } else {
          EXPECT_TRUE(figures["totalValue"].is_null());
        }
      }
      EXPECT_EQ(result["validation"]["formulaErrors"], Json::array());
    }
  }
}

TEST_F(IntegrityTest, LimitsAreExplainedBeforeTheWork) {
  struct Case {
    std::string name, template_id;
    int items;
    std::string error;
  };
  const Case cases[] = {
      {"one item past the Shanghai rows", "shanghai", 57,
       "该模板的「装箱单」最多容纳 56 项商品，来源数据有 57 项；请分批导出或改用可自动加行的模板"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const Json result = generate(fixtures::sample_items(c.items, 2), c.template_id, &error);
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(error, c.error + "\n");
  }
}

TEST_F(IntegrityTest, LongOrderNumbersGiveANameThatFits) {
  struct Case {
    std::string name;
    std::size_t orders;
    std::string order_text;  // repeated to make each order number long
    int repeat;
  };
  const Case cases[] = {
      {"twelve long Chinese order numbers", 12, "采购订单号码", 4},
      {"one order number longer than a file name", 1, "很长的采购订单号码", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = fixtures::sample_items(c.orders, c.orders);
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string order;
      for (int k = 0; k < c.repeat; ++k) order += c.order_text;
      items[i].order_no = order + std::to_string(i + 1);
    }
    const Json result = generate(items, "shanghai");
    ASSERT_TRUE(result.is_object());
    const std::string name = result["outputName"];
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(name.rfind("BIP", 0), 0u) << name;
    const std::string tail = "-发票箱单合同-上海.xlsx";
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    EXPECT_NE(name.find("等" + std::to_string(c.orders) + "单"), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(result["outputPath"].get<std::string>()));
  }
}

TEST_F(IntegrityTest, NumbersStayNumbers) {
  // "1e400" is no quantity: its row is no item. Two rows of one SKU whose sum passes 64 bits
  // give a positive quantity.
  auto items = fixtures::sample_items(4, 1);
  items[0].qty = std::string("1e400");
  items[2].sku = items[1].sku;
  items[1].qty = std::int64_t{9223372036854775807};
  items[2].qty = std::int64_t{1};
  const Json result = generate(items, "zhengzhou");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["populate"]["items"], 2);
  const Json& figures = result["validation"]["sheets"]["发票"];
  EXPECT_DOUBLE_EQ(figures["totalQty"].get<double>(), 9223372036854775808.0 + 4);
  auto wb = xlsx::Workbook::open(result["outputPath"].get<std::string>());
  const CellValue qty = wb.sheet("发票").value(10, 6);
  ASSERT_TRUE(is_number(qty));
  EXPECT_GT(number_of(qty), 9.2e18);
}

#endif

}  // namespace
