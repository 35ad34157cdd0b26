#pragma once
// The population interface: one function per regional template fills a draft workbook.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/cell_value.h"
#include "generator/results.h"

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

using PopulateFn = std::function<PopulateResult(const PopulateArgs&)>;

PopulateResult populate_workbook(const PopulateArgs& args);               // "shanghai"
PopulateResult populate_ningbo_workbook(const PopulateArgs& args);        // "ningbo"
PopulateResult populate_zhengzhou_workbook(const PopulateArgs& args);     // "zhengzhou"
PopulateResult populate_qingbaijiang_workbook(const PopulateArgs& args);  // "qingbaijiang"
PopulateResult populate_huangpu_workbook(const PopulateArgs& args);       // "huangpu"

// Population key -> function.
const std::map<std::string, PopulateFn>& POPULATE_BY_TEMPLATE();

}  // namespace tarnwick::gen
