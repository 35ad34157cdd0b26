// Prints, for each path on the command line, what makes it readable beyond the account that
// runs this program, and exits with 1 when any path is not private. Used by the Windows tests
// to look at the access lists of what the host created.
#include <cstdio>
#include <string>

#include "common/path_text.h"
#include "platform/process.h"
#include "tests/support/test_util.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  platform::use_utf8_console();
  const auto args = platform::utf8_arguments(argc, argv);
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string problem = test::access_problem(path_from_utf8(args[i]));
    std::printf("%s: %s\n", args[i].c_str(), problem.empty() ? "private" : problem.c_str());
    if (!problem.empty()) status = 1;
  }
  return status;
}
