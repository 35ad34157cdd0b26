// tarnwick-generate: builds a customs declaration workbook from the three source workbooks.
#include <iostream>

#include "generator/cli.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  try {
    tarnwick::platform::use_utf8_console();
    return tarnwick::gen::run_generate_cli(tarnwick::platform::utf8_arguments(argc, argv), std::cout,
                                           std::cerr);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
