// Population key -> population function.
#include "common/errors.h"
#include "generator/population.h"
#include "generator/sheet_fill.h"

namespace tarnwick::gen {

const std::map<std::string, PopulateFn>& POPULATE_BY_TEMPLATE() {
  static const std::map<std::string, PopulateFn> table = {
      {"shanghai", populate_workbook},
      {"ningbo", populate_ningbo_workbook},
      {"zhengzhou", populate_zhengzhou_workbook},
      {"qingbaijiang", populate_qingbaijiang_workbook},
      {"huangpu", populate_huangpu_workbook},
  };
  return table;
}

const RegionFill& region_layout(std::string_view population) {
  static const std::map<std::string, const RegionFill& (*)(), std::less<>> table = {
      {"shanghai", shanghai_layout},
      {"ningbo", ningbo_layout},
      {"zhengzhou", zhengzhou_layout},
      {"qingbaijiang", qingbaijiang_layout},
      {"huangpu", huangpu_layout},
  };
  const auto found = table.find(population);
  if (found == table.end()) throw ValueError("未支持的导出模板填充方式：" + std::string(population));
  return found->second();
}

}  // namespace tarnwick::gen
