// The kind check of an upload on a large workbook: the record master of the reader bench
// (written if absent), checked as the record master it is and as a merge summary (refused),
// from the bytes in memory as the upload holds them. Prints one JSON line with the time of
// each check in milliseconds.
//
//   upload_check [record master .xlsx] [rows when written]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_support.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "library/package_check.h"

using namespace tarnwick;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::size_t rows = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 200000;
  const fs::path file = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / bench::record_master_name(rows);
  if (!fs::exists(file)) bench::write_record_master(file, rows);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  Json out = Json::object();
  out["file"] = file.filename().string();
  out["megabytes"] = std::round(bytes.size() / 1048576.0 * 10) / 10;
  for (const char* slot : {"record", "merge"}) {
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "accepted";
    try {
      check_source_workbook(slot, "record.xlsx", bytes);
    } catch (const ValueError& e) {
      outcome = e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out[slot] = Json{{"ms", std::round(ms * 10) / 10}, {"outcome", outcome}};
  }
  std::printf("%s\n", json_spaced(out).c_str());
  return 0;
}
