// The region table.
#include "common/errors.h"
#include "generator/regions.h"

namespace tarnwick::gen {

// Built once on first use, with the regions kept in this order. Only Shanghai names a values file
// and takes the fixed-position summary. It also fills through populate_workbook rather than
// through a populate_region wrapper.
const std::vector<Region>& REGIONS() {
  static const std::vector<Region> regions = {
      {.key = "shanghai",
       .label = "上海",
       .template_file = BASE_TEMPLATE_FILE,
       .values_file = BASE_TEMPLATE_VALUES_FILE,
       .layout = shanghai_layout,
       .populate = populate_workbook,
       .summary_by_fixed_positions = true},
      {.key = "ningbo",
       .label = "宁波",
       .template_file = "ningbo-template.xlsx",
       .layout = ningbo_layout,
       .populate = populate_ningbo_workbook},
      {.key = "zhengzhou",
       .label = "郑州",
       .template_file = "zhengzhou-template.xlsx",
       .layout = zhengzhou_layout,
       .populate = populate_zhengzhou_workbook},
      {.key = "qingbaijiang",
       .label = "青白江",
       .template_file = "qingbaijiang-template.xlsx",
       .layout = qingbaijiang_layout,
       .populate = populate_qingbaijiang_workbook},
      {.key = "huangpu",
       .label = "黄埔",
       .template_file = "huangpu-template.xlsx",
       .layout = huangpu_layout,
       .populate = populate_huangpu_workbook},
  };
  return regions;
}

// Searches the table linearly by key. An unknown key yields nullptr, and a found pointer points
// into the static table, so it stays valid.
const Region* find_region(std::string_view key) {
  for (const Region& region : REGIONS()) {
    if (region.key == key) return &region;
  }
  return nullptr;
}

// Maps each region key to its populate function. emplace keeps the first entry if two regions ever
// shared a key.
const std::map<std::string, PopulateFn>& POPULATE_BY_TEMPLATE() {
  static const std::map<std::string, PopulateFn> table = [] {
    std::map<std::string, PopulateFn> map;
    for (const Region& region : REGIONS()) map.emplace(region.key, region.populate);
    return map;
  }();
  return table;
}

// Unlike find_region, an unknown key throws ValueError naming the key.
const RegionFill& region_layout(std::string_view population) {
  const Region* region = find_region(population);
  if (region == nullptr) throw ValueError("未支持的导出模板填充方式：" + std::string(population));
  return region->layout();
}

}  // namespace tarnwick::gen
