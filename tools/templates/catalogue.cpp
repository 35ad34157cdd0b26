// The export-template catalogue and the Shanghai template values.
#include "common/json_text.h"
#include "tools/templates/templates.h"

#include <fstream>
#include <stdexcept>

namespace tarnwick::templates {

namespace {
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << "\n";
  if (!out) throw std::runtime_error("cannot write " + path);
}
}  // namespace

void write_catalogue(const std::string& path) {
  struct Entry {
    const char *id, *label, *title, *file;
  };
  const Entry entries[] = {
      {"shanghai", "上海", "发票箱单合同-上海", "base-template.xlsx"},
      {"ningbo", "宁波", "发票箱单合同-宁波", "ningbo-template.xlsx"},
      {"zhengzhou", "郑州", "发票-郑州", "zhengzhou-template.xlsx"},
      {"qingbaijiang", "青白江", "报关资料-青白江", "qingbaijiang-template.xlsx"},
      {"huangpu", "黄埔", "发票箱单合同-黄埔", "huangpu-template.xlsx"},
  };
  Json list = Json::array();
  for (const Entry& e : entries) {
    Json j = Json::object();
    j["id"] = e.id;
    j["label"] = e.label;
    j["title"] = e.title;
    j["file"] = e.file;
    if (std::string(e.id) == "shanghai") j["values"] = "template-values.json";
    j["population"] = e.id;
    list.push_back(j);
  }
  Json doc = Json::object();
  doc["default"] = "shanghai";
  doc["templates"] = list;
  write_text(path, json_indented(doc));
}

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
