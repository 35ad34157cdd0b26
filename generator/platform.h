#pragma once
// The few operating-system calls the generator needs.
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::gen {

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();


}  // namespace tarnwick::gen

namespace tarnwick::gen {

// The command-line arguments as UTF-8 (Windows passes them in the ANSI code page to main).
std::vector<std::string> utf8_arguments(int argc, char** argv);
// Makes standard output and error carry UTF-8 bytes unchanged whatever the console code page.
void use_utf8_console();

}  // namespace tarnwick::gen
