#!/bin/sh
# End-to-end generator benchmark: builds the generator program and its benchmark, writes (once,
# seeded, deterministic) the record master of 200,000 rows x 30 columns into BUILD_DIR/bench-data,
# then prints in one run, side by side: the command-line export, the zlib inflate (libzip) and
# the ISA-L inflate (Package::stream) of the record master's sheet part, openpyxl's read-only
# scan (run once), the export's peak RSS, the 5-item export, and a summary of the targets with
# PASS/MISS.
# Usage: bench/run_generator_bench.sh [BUILD_DIR (build)] [generator_e2e options: --rows N,
#        --runs K, --skip-openpyxl]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ $# -gt 0 ] && shift
launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release $launcher >/dev/null
cmake --build "$build" --target tarnwick-generate generator_e2e -j2 >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/generator_e2e" --dir "$build/bench-data" "$@"
