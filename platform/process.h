#pragma once
// The running program: its own path, its arguments and environment as UTF-8, its console.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();

// The command-line arguments as UTF-8 (Windows passes them in the ANSI code page to main,
// so there they are taken from the wide command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes standard output and error carry UTF-8 bytes unchanged whatever the console code page.
void use_utf8_console();

// The value of an environment variable as UTF-8, or nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace tarnwick::platform
