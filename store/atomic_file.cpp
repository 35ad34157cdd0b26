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

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  int err = errno;
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

#ifndef _WIN32
// Writes all bytes to an open descriptor, then flushes them to the disk.
void write_all_fd(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write failed", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
#endif

}  // namespace

fs::path appended_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp += ".tmp";
  return temp;
}

void atomic_write_file(const fs::path& target, std::string_view data, const fs::path& temp_path,
                       bool owner_only) {
#ifndef _WIN32
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(temp_path.c_str(), flags, owner_only ? 0600 : 0666);
  if (fd < 0) throw_errno("cannot open temporary file", temp_path);
  try {
    // A temporary file left by an earlier run may carry wider permissions.
    if (owner_only && ::fchmod(fd, 0600) != 0) throw_errno("chmod failed", temp_path);
    write_all_fd(fd, data, temp_path);
    if (::fsync(fd) != 0) throw_errno("fsync failed", temp_path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("close failed", temp_path);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) throw_errno("rename failed", target);
#else
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open temporary file: " + temp_path.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write temporary file: " + temp_path.string());
  }
  if (owner_only) {
    // The account's own profile ACLs apply; drop inherited write access for others.
    fs::permissions(temp_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  // A reader holding the target open blocks the replace for a moment on Windows: retry briefly
  // so that a status read never makes a write fail.
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::rename(temp_path, target, ec);
    if (!ec) break;
    if (attempt >= 50) throw fs::filesystem_error("rename failed", temp_path, target, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw NotFoundError("file not found: " + path.string());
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
  if (in.bad()) throw std::runtime_error("cannot read file: " + path.string());
  return data;
}

void write_whole_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot open file for writing", path,
                                       std::error_code(errno, std::generic_category()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) throw fs::filesystem_error("cannot write file", path,
                                       std::error_code(errno, std::generic_category()));
}

void append_to_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw fs::filesystem_error("cannot open file for appending", path,
                                       std::error_code(errno, std::generic_category()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) throw fs::filesystem_error("cannot append to file", path,
                                       std::error_code(errno, std::generic_category()));
}

}  // namespace tarnwick
