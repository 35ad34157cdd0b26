#pragma once
// The regional templates as one table: every place that needs to know a region (the
// population lookup, the pipeline, the validation summary, the template authoring) reads it.
#include <string_view>
#include <vector>

#include "generator/population.h"
#include "generator/sheet_fill.h"

namespace tarnwick::gen {

struct Region {
  std::string_view key;            // the population key of the catalogue
  std::string_view label;          // the shipped catalogue's label
  std::string_view template_file;  // the shipped template workbook, under assets
  // The shipped template-values file; empty for a region that takes no template values.
  std::string_view values_file;
  const RegionFill& (*layout)();
  PopulateResult (*populate)(const PopulateArgs&);
  // Summarised at the fixed positions of the base layout instead of by its item tables.
  bool summary_by_fixed_positions = false;

  bool takes_template_values() const { return !values_file.empty(); }
};

// In catalogue order, the default region first.
const std::vector<Region>& REGIONS();
// The region of a population key (exact, letter case included), or nullptr.
const Region* find_region(std::string_view key);

}  // namespace tarnwick::gen
