#include "store/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/path_text.h"

#include "platform/files.h"

namespace tarnwick {
namespace fs = std::filesystem;

fs::path appended_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp += ".tmp";
  return temp;
}

void atomic_write_file(const fs::path& target, std::string_view data, const fs::path& temp_path) {
  platform::write_private_file(temp_path, data, platform::WriteMode::truncate, /*sync=*/true);
  platform::replace_file(temp_path, target);
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw NotFoundError("file not found: " + path_to_utf8(path));
    throw fs::filesystem_error("cannot open file", path,
                               std::error_code(errno, std::generic_category()));
  }
  std::string data;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > 0) {
    data.resize(static_cast<std::size_t>(size));
    in.read(data.data(), static_cast<std::streamsize>(size));
    data.resize(static_cast<std::size_t>(in.gcount()));
  }
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("cannot read file: " + path_to_utf8(path));
  return data;
}

void write_whole_file(const fs::path& path, std::string_view data) {
  platform::write_private_file(path, data, platform::WriteMode::truncate);
}

void append_to_file(const fs::path& path, std::string_view data) {
  platform::write_private_file(path, data, platform::WriteMode::append);
}

}  // namespace tarnwick
