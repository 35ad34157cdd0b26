#!/bin/sh
# Streaming reader benchmark: builds (once, seeded, deterministic) the record master of ROWS x
# 30 columns, then prints in one run, side by side: our full scan, the zlib inflate (libzip) and
# the ISA-L inflate (Package::stream) of the same sheet part, a six-column scan, the
# shared-strings load, openpyxl's read-only scan (run once), our peak RSS, and a summary of the
# targets with PASS/MISS.
# Usage: bench/run_reader_bench.sh [ROWS (200000)] [BUILD_DIR (build-bench)]
set -eu
rows=${1:-200000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-bench}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release $launcher >/dev/null
cmake --build "$build" --target reader_bench -j2 >/dev/null

data="$build/bench-data"
file="$data/record-master-${rows}x30.xlsx"
if [ ! -f "$file" ]; then
  echo "writing $file ..."
  "$build/bin/reader_bench" make "$file" "$rows"
fi
echo "workbook: $file ($(du -k "$file" | cut -f1) KB, $rows rows x 30 columns)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$build/bin/reader_bench" scan "$file" --rounds 5
