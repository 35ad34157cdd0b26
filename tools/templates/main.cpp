// tarnwick-make-templates: writes the template workbooks, the catalogue and the template
// values into an asset folder, and the sample source workbooks into an examples folder.
//   tarnwick-make-templates [--assets DIR] [--examples DIR]
//   tarnwick-make-templates --layouts      prints the populations' item-table layouts (JSON)
#include "tools/templates/templates.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using namespace tarnwick::templates;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--layouts") == 0) {
    std::cout << layouts_json() << "\n";
    return 0;
  }
  std::string assets = "assets", examples = "examples";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--assets" || arg == "--examples") && i + 1 < argc) {
      (arg == "--assets" ? assets : examples) = argv[++i];
    } else {
      std::cerr << "usage: tarnwick-make-templates [--assets DIR] [--examples DIR] | --layouts\n";
      return 2;
    }
  }
  try {
    fs::create_directories(assets);
    fs::create_directories(examples);
    auto a = [&](const char* name) { return (fs::path(assets) / name).string(); };
    auto e = [&](const char* name) { return (fs::path(examples) / name).string(); };
    write_shanghai(a("base-template.xlsx"));
    write_ningbo(a("ningbo-template.xlsx"));
    write_zhengzhou(a("zhengzhou-template.xlsx"));
    write_qingbaijiang(a("qingbaijiang-template.xlsx"));
    write_huangpu(a("huangpu-template.xlsx"));
    write_catalogue(a("export-templates.json"));
    write_template_values(a("template-values.json"));
    write_example_merge(e("merge.xlsx"));
    write_example_record(e("record.xlsx"));
    write_example_purchase(e("purchase.xlsx"));
  } catch (const std::exception& ex) {
    std::cerr << "tarnwick-make-templates: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
