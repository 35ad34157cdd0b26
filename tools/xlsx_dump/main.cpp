// tarnwick-xlsx-dump [--editable] FILE: prints what Tarnwick reads in a workbook, one JSON
// object per cell (see xlsx/dump.h). Without --editable the streaming reader is used, with
// it the editable workbook opened for values.
#include <iostream>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "platform/process.h"
#include "xlsx/dump.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  try {
    platform::use_utf8_console();
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    bool editable = false;
    std::string file;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--editable") {
        editable = true;
      } else if (file.empty() && !args[i].starts_with("--")) {
        file = args[i];
      } else {
        file.clear();
        break;
      }
    }
    if (file.empty()) {
      std::cerr << "usage: tarnwick-xlsx-dump [--editable] FILE\n";
      return 2;
    }
    int status = xlsx::dump_workbook(path_from_utf8(file),
                                     editable ? xlsx::DumpReader::Editable
                                              : xlsx::DumpReader::Streaming,
                                     std::cout);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
