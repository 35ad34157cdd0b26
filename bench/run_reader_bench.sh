#!/bin/sh
# Streaming reader benchmark: builds (once, seeded, deterministic) a record-master-like
# workbook of ROWS x 30 columns, then prints in one run our full scan, the raw inflate of the
# same sheet part (the floor), a six-column scan, openpyxl read-only over the same rows, our
# peak RSS and the shared-strings table size.
# Usage: bench/run_reader_bench.sh [ROWS (200000)] [BUILD_DIR (build-bench)]
set -eu
rows=${1:-200000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-bench}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target reader_bench -j2 >/dev/null

data="$build/bench-data"
mkdir -p "$data"
file="$data/record-master-$rows.xlsx"
if [ ! -f "$file" ]; then
  echo "writing $file ..."
  "$build/bin/reader_bench" make "$file.tmp" "$rows"
  mv "$file.tmp" "$file"
fi
echo "workbook: $file ($(du -k "$file" | cut -f1) KB, $rows rows x 30 columns)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

ours=$("$build/bin/reader_bench" scan "$file" 3)
echo "$ours" | grep -v '_SECONDS='
ours_wall=$(echo "$ours" | sed -n 's/^FULL_SCAN_WALL_SECONDS=//p')

theirs=$(/usr/bin/python3 - "$file" <<'PY'
import sys, time
import openpyxl
wall0, cpu0 = time.perf_counter(), time.process_time()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
rows = cells = 0
for row in wb.worksheets[0].iter_rows(values_only=True):
    rows += 1
    cells += sum(v is not None for v in row)
wb.close()
wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
print(f"openpyxl read-only:    wall {wall:.3f} s   cpu {cpu:.3f} s   ({rows} rows, {cells} non-empty cells)")
print(f"OPENPYXL_WALL_SECONDS={wall:.3f}")
PY
)
echo "$theirs" | grep -v '_SECONDS='
theirs_wall=$(echo "$theirs" | sed -n 's/^OPENPYXL_WALL_SECONDS=//p')
awk -v a="$theirs_wall" -v b="$ours_wall" 'BEGIN { printf "full scan vs openpyxl: %.1fx faster (wall)\n", a / b }'
