/*
 * Each line is built in full before the lock is taken, so the lock covers only the write and
 * flush, and lines from concurrent calls never mix on either stream.
 */
#include "host/access_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/time.h"

namespace tarnwick {
namespace {

// A single lock for both standard output and standard error.
std::mutex OUTPUT_LOCK;

}  // namespace

void write_access_log(std::string_view client_address, std::string_view message) {
  std::string line(client_address);
  line += " - - [" + local_time_text("%d/%b/%Y %H:%M:%S") + "] ";
  line += message;
  line += '\n';
  std::lock_guard<std::mutex> lock(OUTPUT_LOCK);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void write_error_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard<std::mutex> lock(OUTPUT_LOCK);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarnwick
