// Population key -> population function.
#include "generator/population.h"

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

}  // namespace tarnwick::gen
