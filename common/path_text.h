#pragma once
// Paths as UTF-8 text and back: native narrow text on POSIX, UTF-16 on Windows.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tarnwick
