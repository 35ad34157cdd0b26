#pragma once
// The population interface: one function per regional template fills a draft workbook.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/cell_value.h"
#include "common/json_text.h"

namespace tarnwick::gen {

// Remarks of the Shanghai packing list: SKU -> remark (text, number or Empty).
using TemplateValues = std::map<std::string, CellValue>;

struct PopulateArgs {
  std::filesystem::path draft;  // loaded, filled and saved back in place
  std::filesystem::path merge;
  std::filesystem::path record;
  std::optional<std::filesystem::path> purchase;
  std::optional<std::string> title;                 // absent: the population's default title
  std::optional<TemplateValues> template_values;    // read by the Shanghai population only
};

// Returns the PopulateResult: "items", "outputName", one total-row key per sheet,
// "missingRecordSkus", "missingPriceSkus", in this order, then "invalidTextReplaced" when
// invalid UTF-8 in the sources was replaced.
using PopulateFn = std::function<Json(const PopulateArgs&)>;

Json populate_workbook(const PopulateArgs& args);             // "shanghai"
Json populate_ningbo_workbook(const PopulateArgs& args);      // "ningbo"
Json populate_zhengzhou_workbook(const PopulateArgs& args);   // "zhengzhou"
Json populate_qingbaijiang_workbook(const PopulateArgs& args);  // "qingbaijiang"
Json populate_huangpu_workbook(const PopulateArgs& args);     // "huangpu"

// Population key -> function.
const std::map<std::string, PopulateFn>& POPULATE_BY_TEMPLATE();

}  // namespace tarnwick::gen
