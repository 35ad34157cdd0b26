// Export time per region: a 500-item export (heavy row insertion) beside a 20-item export of the
// same region, each through the command-line program (process start to exit, sources read,
// template filled, workbook saved and summarised). The Shanghai template holds 56 items and
// inserts no rows, so its large run uses 56 items. The size of what the large export wrote is
// shown too, to weigh compression speed against output size.
//
// Wall and CPU (user + system of the child processes) times are shown; on a busy machine the
// CPU column is the steadier one.
//
// usage: populations_bench [--runs K] [--items N] [--dir DIR]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tools/fixtures/sources.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

fs::path self_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  return exe.parent_path();
}

struct Timing {
  double wall_ms, cpu_ms;
};

double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Times of one export; the process must succeed.
Timing export_time(const fs::path& cli, const fixtures::SourcePaths& sources, const fs::path& out,
                 const std::string& region) {
  const std::string command = quoted(cli) + " --merge " + quoted(sources.merge) + " --record " +
                              quoted(sources.record) + " --purchase " + quoted(sources.purchase) +
                              " --output-dir " + quoted(out) + " --template-id " + region +
                              " > /dev/null";
  const double cpu_start = children_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  const double cpu = children_cpu_ms() - cpu_start;
  if (status != 0) {
    std::cerr << "export failed: " << command << "\n";
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(), cpu};
}

// Best wall time and best CPU time of the runs.
struct Stats {
  double wall, cpu;
};

Stats measure(int runs, const fs::path& cli, const fixtures::SourcePaths& sources,
              const fs::path& out, const std::string& region) {
  Stats best{1e300, 1e300};
  for (int i = 0; i < runs; ++i) {
    const Timing t = export_time(cli, sources, out, region);
    best.wall = std::min(best.wall, t.wall_ms);
    best.cpu = std::min(best.cpu, t.cpu_ms);
  }
  return best;
}

// Bytes of the files an export left in `out`.
std::uintmax_t output_bytes(const fs::path& out) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int large = 500;
  fs::path dir = fs::temp_directory_path() / "tarnwick-populations-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--items") large = std::max(21, std::atoi(argv[i + 1]));
    else if (option == "--dir") dir = argv[i + 1];
  }
  const fs::path cli = self_dir(argv[0]) / "tarnwick-generate";
  if (!fs::exists(cli)) {
    std::cerr << "tarnwick-generate not found beside this program: " << cli << "\n";
    return 1;
  }
  fs::create_directories(dir);

  struct Region {
    std::string key;
    int large_items;
  };
  const Region regions[] = {{"shanghai", 56},
                            {"ningbo", large},
                            {"zhengzhou", large},
                            {"qingbaijiang", large},
                            {"huangpu", large}};
  std::printf("best of %d runs; wall / CPU in ms\n", runs);
  std::printf("%-13s %22s %28s %12s %14s\n", "region", "20 items wall/cpu", "N items wall/cpu (N)",
              "cpu ratio", "N output KB");
  for (const Region& region : regions) {
    const auto small_sources = fixtures::write_sources(
        dir / (region.key + "-20"), fixtures::sample_items(20, 3));
    const auto large_sources = fixtures::write_sources(
        dir / (region.key + "-" + std::to_string(region.large_items)),
        fixtures::sample_items(region.large_items, 40));
    const fs::path out = dir / ("out-" + region.key);
    const Stats small = measure(runs, cli, small_sources, out, region.key);
    fs::remove_all(out);
    const Stats big = measure(runs, cli, large_sources, out, region.key);
    std::printf("%-13s %10.1f / %7.1f %12.1f / %7.1f (%4d) %11.2fx %14.1f\n", region.key.c_str(),
                small.wall, small.cpu, big.wall, big.cpu, region.large_items,
                big.cpu / small.cpu, output_bytes(out) / 1024.0);
  }
  fs::remove_all(dir);
  return 0;
}
