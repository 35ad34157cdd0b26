#pragma once
// The generator's command line: options, usage, running the pipeline and printing its result.
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::gen {

inline constexpr const char* GENERATE_DESCRIPTION =
    "Generate customs declaration invoice/packing/contract workbook.";

// args[0] is the program name. Returns the exit status: 0 success or help, 1 a failed
// generation (message on err, nothing on out), 2 a usage error (usage and complaint on err).
int run_generate_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::gen
