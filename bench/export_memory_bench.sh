#!/bin/sh
# Peak memory of one export on the host, for two record masters:
#   - a workbook of some 7 MB whose shared string table holds one string of 900 MB (the export
#     must be refused with the expansion message, without inflating it);
#   - a normal record master of about 52 MB (ROWS rows x 30 columns, the five exported items in
#     its last rows), which must export.
# Each runs on a fresh host (127.0.0.1, scratch configuration): the three sources are uploaded,
# the peak RSS is reset, one export runs to its end; prints the host's RSS before the export,
# its peak during it, the export's wall time and its status or error. The workbooks are written
# once into BUILD_DIR/bench-data and reused.
# With BEFORE_HOST (the host program of another build, run as it is) both are measured on it too.
# Usage: bench/export_memory_bench.sh [BUILD_DIR (build)] [ROWS (272000)] [BEFORE_HOST]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
rows=${2:-272000}
before_host=${3:-}
launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release $launcher >/dev/null
cmake --build "$build" --target tarnwick generator_e2e -j2 >/dev/null
py=/usr/bin/python3
data="$build/bench-data"
mkdir -p "$data"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-export-memory-XXXXXX")
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT INT TERM

sources="$data/five-items"
[ -f "$sources/merge.xlsx" ] || "$build/bin/generator_e2e" --write-sources "$sources"
record="$data/record-master-${rows}x30.xlsx"
if [ ! -f "$record" ]; then
  echo "writing $record ..." >&2
  "$build/bin/generator_e2e" --write-record-master "$record" "$rows"
fi

# The five items' record master with one more shared string of 900 MB: runs of a letter broken
# by a random one every 400-600 bytes, which deflates about 130 to 1, as the audit's file did.
bomb="$data/record-900mb-shared-string.xlsx"
if [ ! -f "$bomb" ]; then
  echo "writing $bomb ..." >&2
  $py - "$sources/record.xlsx" "$bomb" <<'PY'
import random, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
rng = random.Random(23)
def block():
    out = bytearray()
    while len(out) < 1 << 20:
        out += b"x" * rng.randint(400, 600) + bytes([rng.randint(97, 122)])
    return bytes(out[: 1 << 20])
blocks = [block() for _ in range(16)]
total = 900 * 1000 * 1000
with zipfile.ZipFile(source) as src, zipfile.ZipFile(target + ".tmp", "w", zipfile.ZIP_DEFLATED) as out:
    for info in src.infolist():
        data = src.read(info)
        if info.filename != "xl/sharedStrings.xml":
            out.writestr(info, data, zipfile.ZIP_DEFLATED)
            continue
        head, tail = data.rsplit(b"</sst>", 1)
        member = zipfile.ZipInfo(info.filename, info.date_time)
        member.compress_type = zipfile.ZIP_DEFLATED
        with out.open(member, "w", force_zip64=True) as f:
            f.write(head + b"<si><t>")
            written = 0
            while written < total:
                piece = blocks[(written >> 20) % len(blocks)][: total - written]
                f.write(piece)
                written += len(piece)
            f.write(b"</t></si></sst>" + tail)
import os
os.replace(target + ".tmp", target)
PY
fi

# start_host and stop_host: each host with its own configuration and data, set up, logged in.
. "$root/bench/bench_host.sh"
rss_kib() { awk "/$1/ {print \$2}" /proc/$host_pid/status; }

# One export with record master $3 on host program $2, in folder $1: prints a JSON object.
measure() {
  dir=$work/$1
  mkdir -p "$dir"
  start_host "$2" "$dir"
  code=$(curl -s -o "$dir/upload.json" -w '%{http_code}' -b "$dir/cookies" \
    -F "merge=@$sources/merge.xlsx;filename=merge.xlsx" \
    -F "record=@$3;filename=$(basename "$3")" \
    -F "purchase=@$sources/purchase.xlsx;filename=purchase.xlsx" "$url/source/upload")
  [ "$code" = 200 ] || { echo "upload failed ($code): $(cat "$dir/upload.json")" >&2; exit 1; }
  echo 5 > /proc/$host_pid/clear_refs  # resets the peak to the current RSS
  before=$(rss_kib VmRSS)
  start=$($py -c 'import time; print(time.time())')
  job=$(curl -s -b "$dir/cookies" -X POST -d '{}' "$url/generate/start" |
    $py -c 'import json,sys; print(json.load(sys.stdin)["jobId"])')
  while :; do
    curl -s -o "$dir/status.json" -b "$dir/cookies" "$url/generate/status/$job"
    status=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"])' "$dir/status.json")
    [ "$status" = completed ] || [ "$status" = failed ] && break
    sleep 0.1
  done
  peak=$(rss_kib VmHWM)
  stop_host
  $py - "$3" "$before" "$peak" "$start" "$dir/status.json" <<'PY'
import json, os, sys, time
record, before, peak, start, status_file = sys.argv[1:]
status = json.load(open(status_file))
print(json.dumps({
    "record": os.path.basename(record), "recordMB": round(os.path.getsize(record) / 1e6, 1),
    "status": status["status"], "error": status.get("error"),
    "exportSeconds": round(time.time() - float(start), 1),
    "hostRssBeforeMiB": round(int(before) / 1024, 1), "hostPeakRssMiB": round(int(peak) / 1024, 1),
}, ensure_ascii=False))
PY
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
n=0
for host in "$build/bin/tarnwick" $before_host; do
  n=$((n + 1))
  echo "host: $host"
  measure "bomb$n" "$host" "$bomb"
  measure "normal$n" "$host" "$record"
done
