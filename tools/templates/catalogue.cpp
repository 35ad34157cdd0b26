// The export-template catalogue and the Shanghai template values.
#include "common/json_text.h"
#include "generator/regions.h"
#include "tools/templates/templates.h"

#include <fstream>
#include <stdexcept>

namespace tarnwick::templates {

namespace {
// Appends a newline and checks the stream after writing, so a failed open or write throws naming
// the path.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << "\n";
  if (!out) throw std::runtime_error("cannot write " + path);
}
}  // namespace

// Writes one entry per region in REGIONS() order. The region key serves as both id and population,
// and values is added only for regions that take template values.
void write_catalogue(const std::string& path) {
  Json list = Json::array();
  for (const gen::Region& region : gen::REGIONS()) {
    Json j = Json::object();
    j["id"] = region.key;
    j["label"] = region.label;
    j["title"] = region.layout().default_title;
    j["file"] = region.template_file;
    if (region.takes_template_values()) j["values"] = region.values_file;
    j["population"] = region.key;
    list.push_back(j);
  }
  Json doc = Json::object();
  doc["default"] = gen::DEFAULT_TEMPLATE_ID;
  doc["templates"] = list;
  write_text(path, json_indented(doc));
}

// Remarks are keyed by goods code.
void write_template_values(const std::string& path) {
  // Packing-list remarks the broker wants on particular goods.
  Json remarks = Json::object();
  remarks["JP100231"] = "含可可制品，注意防潮防热";
  remarks["KR200118"] = "液体，易碎品，轻拿轻放";
  remarks["NZ400016"] = "婴幼儿配方乳粉，随附注册证书";
  remarks["DE500342"] = "化妆品，随附成分说明";
  Json doc = Json::object();
  doc["remarks"] = remarks;
  write_text(path, json_indented(doc));
}

}  // namespace tarnwick::templates
