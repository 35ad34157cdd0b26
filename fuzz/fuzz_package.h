#pragma once
// Helpers shared by the xlsx fuzz targets: a scratch file per process, splitting the input
// into parts at 0xFF bytes, and packing named parts into a fresh zip so the XML parsers see
// well-formed archives.
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::fuzzing {

inline std::filesystem::path scratch_path(const std::string& tag) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", ec)
                                  ? std::filesystem::path("/dev/shm")
                                  : std::filesystem::temp_directory_path();
  return dir / ("fuzz-" + tag + "-" + std::to_string(getpid()) + ".xlsx");
}

inline std::vector<std::string> split_parts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) parts.emplace_back();
    else parts.back() += static_cast<char>(data[i]);
  }
  return parts;
}

// Writes the members in order; libzip reads the buffers at zip_close, so the caller's strings
// must live until this returns.
inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<const char*, const std::string*>>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return;
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(za, data->data(), data->size(), 0);
    if (zip_file_add(za, name, s, 0) < 0) zip_source_free(s);
  }
  zip_close(za);
}

}  // namespace tarnwick::fuzzing
