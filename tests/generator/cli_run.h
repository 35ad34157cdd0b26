#pragma once
// Runs tarnwick-generate and other programs from the generator tests.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/fixtures/sources.h"

namespace tarnwick::gen_test {

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

struct CommandResult {
  int status;
  std::string output;  // standard output
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  result.status = pclose(pipe);
  return result;
}

inline std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

#ifdef TARNWICK_GENERATE_EXE
// tarnwick-generate on the three sources into out_dir with the given template; `redirect`
// ("2>&1") may join standard error to the output.
inline CommandResult run_generate(const fixtures::SourcePaths& sources,
                                  const std::filesystem::path& out_dir,
                                  const std::string& template_id,
                                  const std::string& redirect = "") {
  return run_command(quoted(TARNWICK_GENERATE_EXE) + " --merge " + quoted(sources.merge) +
                     " --record " + quoted(sources.record) + " --purchase " +
                     quoted(sources.purchase) + " --output-dir " + quoted(out_dir) +
                     " --template-id " + template_id + " " + redirect);
}
#endif

}  // namespace tarnwick::gen_test
