#pragma once
// The few operating-system calls the generator needs.
#include <filesystem>
#include <string>

namespace tarnwick::gen {

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();

// UTF-8 text of a path (native narrow text on POSIX, converted from UTF-16 on Windows).
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_text(const std::string& text);

}  // namespace tarnwick::gen
