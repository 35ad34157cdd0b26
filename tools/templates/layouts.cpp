// The populations' item-table layouts as JSON, for checkers outside C++.
#include "common/json_text.h"
#include "generator/regions.h"
#include "tools/templates/templates.h"

namespace tarnwick::templates {

// Builds one JSON object keyed by region key; each holds an array of that region's sheets in
// layout order. A missing amount column or total amount column becomes null. "fields" maps column
// numbers, turned into strings because JSON object keys are strings, to field names. "textColumns"
// repeats, as numbers, the mapped columns whose field is a text field.
std::string layouts_json() {
  Json doc = Json::object();
  for (const gen::Region& region : gen::REGIONS()) {
    Json sheets = Json::array();
    for (const gen::SheetFill& f : region.layout().sheets) {
      Json s = Json::object();
      s["name"] = f.name;
      s["firstDataRow"] = f.first_data_row;
      s["totalRow"] = f.template_total_row;
      s["firstColumn"] = f.first_column;
      s["lastColumn"] = f.last_column;
      s["labelColumn"] = f.label_column;
      s["sumColumns"] = f.sum_columns;
      s["amountColumn"] = f.amount ? Json(f.amount->column) : Json();
      s["totalAmountColumn"] = f.total_amount_column ? Json(*f.total_amount_column) : Json();
      s["grows"] = f.grows;
      Json fields = Json::object();
      Json text = Json::array();
      for (const auto& [column, field] : f.mapping) {
        fields[std::to_string(column)] = std::string(gen::field_name(field));
        if (gen::is_text_field(field)) text.push_back(column);
      }
      s["fields"] = std::move(fields);
      s["textColumns"] = std::move(text);
      sheets.push_back(std::move(s));
    }
    doc[std::string(region.key)] = std::move(sheets);
  }
  return json_indented(doc);
}

}  // namespace tarnwick::templates
