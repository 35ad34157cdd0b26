#!/bin/sh
# Uploads a workbook-sized package (default 200 MB) as the merge summary through
# POST /source/upload on 127.0.0.1 and prints the request time, the host's CPU time, its peak
# RSS over the upload size and the SHA-256 / AES-256-GCM throughput measured in the same run;
# then four such uploads (distinct files) at once: how many were taken and how many refused
# with 503, and the host's peak RSS against its bound on upload bytes in progress; then checks
# that status polls keep answering while an export holds the generation lock.
# With BEFORE_HOST (the host program of another build, run as it is) the single and the
# concurrent upload are measured on it too, for comparison.
# Usage: bench/upload_bench.sh [MB] [BUILD_DIR] [BEFORE_HOST]     (BUILD_DIR default: build)
set -eu
mb=${1:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
before_host=${3:-}
cmake --build "$build" --target tarnwick crypto_throughput -j2 >/dev/null
py=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-upload-bench-XXXXXX")
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT INT TERM
max_upload_mb=260
ticks=$(getconf CLK_TCK)

# Five distinct packages of MB MiB each that pass the host's .xlsx check (stored zip entries):
# one for the single upload, four for the concurrent ones.
$py - "$work" "$mb" <<'PY'
import os, sys, zipfile
work, mb = sys.argv[1], int(sys.argv[2])
for i in range(5):
    with zipfile.ZipFile(f"{work}/big{i}.xlsx", "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("xl/workbook.xml", "<workbook/>")
        with z.open("xl/media/blob.bin", "w") as f:
            left = mb * 1024 * 1024 - 400
            while left > 0:
                n = min(left, 1 << 22)
                f.write(os.urandom(n))
                left -= n
PY

# start_host and stop_host: each host with its own configuration and data, set up, logged in.
. "$root/bench/bench_host.sh"
host_env="TARNWICK_MAX_UPLOAD_MB=$max_upload_mb"
peak_kib() { awk '/VmHWM/ {print $2}' /proc/$host_pid/status; }
cpu_ticks() { awk '{print $14 + $15}' /proc/$host_pid/stat; }
# One upload of big$1.xlsx: prints "<http code> <seconds>".
upload_big() {
  curl -s -o "$dir/answer$1.json" -w '%{http_code} %{time_total}\n' -b "$dir/cookies" \
    -F "merge=@$work/big$1.xlsx;filename=big$1.xlsx" \
    -F "record=@$root/examples/record.xlsx" -F "purchase=@$root/examples/purchase.xlsx" \
    "$url/source/upload" || true
}

# Prints one JSON object: the single upload, then four at once (peak RSS reset in between).
measure() {
  dir=$work/$1
  mkdir -p "$dir"
  start_host "$2" "$dir"
  rss_before=$(peak_kib)
  cpu_before=$(cpu_ticks)
  single=$(upload_big 0)
  cpu_after=$(cpu_ticks)
  rss_single=$(peak_kib)
  echo 5 > /proc/$host_pid/clear_refs  # resets the peak to the current RSS
  pids=""
  for i in 1 2 3 4; do upload_big $i > "$dir/concurrent$i" & pids="$pids $!"; done
  wait $pids || true
  rss_concurrent=$(peak_kib)
  codes=$(cat "$dir"/concurrent? | awk '{printf "%s ", $1}')
  stop_host
  $py - "$mb" "$single" "$rss_before" "$rss_single" "$cpu_before" "$cpu_after" "$ticks" \
    "$rss_concurrent" "$codes" "$max_upload_mb" <<'PY'
import json, sys
mb, single, before, peak, c0, c1, ticks, peak4, codes, max_mb = sys.argv[1:]
code, seconds = single.split()
size = int(mb) * 1024 * 1024
codes = codes.split()
bound = 2 * int(max_mb) * 1024 * 1024  # the default bound: twice the upload limit
print(json.dumps({
    "uploadStatus": int(code), "requestSeconds": float(seconds),
    "uploadMBps": round(size / 1e6 / float(seconds), 1),
    "hostCpuSeconds": round((int(c1) - int(c0)) / int(ticks), 2),
    "hostRssBeforeMiB": round(int(before) / 1024, 1), "hostPeakRssMiB": round(int(peak) / 1024, 1),
    "peakRssOverUpload": round(int(peak) * 1024 / size, 2),
    "concurrentUploads": len(codes), "concurrentStatuses": sorted(int(c) for c in codes),
    "concurrentPeakRssMiB": round(int(peak4) / 1024, 1),
    "concurrentPeakRssOverUpload": round(int(peak4) * 1024 / size, 2),
    "defaultBoundMiB": bound // (1024 * 1024),
    "concurrentPeakRssOverBound": round(int(peak4) * 1024 / bound, 2),
}))
PY
}

measure after "$build/bin/tarnwick" > "$work/after.json"
echo null > "$work/before.json"
[ -n "$before_host" ] && measure before "$before_host" > "$work/before.json"
after=$(cat "$work/after.json")
before=$(cat "$work/before.json")
crypto=$("$build/bin/crypto_throughput" "$mb")

# Status polls while a generation holds the lock: start five exports, poll the last one
# until it completes (it waits for the lock while the others generate).
dir=$work/exports
mkdir -p "$dir"
start_host "$build/bin/tarnwick" "$dir"
upload_small=$(curl -s -o /dev/null -w '%{http_code}' -b "$dir/cookies" \
  -F "merge=@$root/examples/merge.xlsx" -F "record=@$root/examples/record.xlsx" \
  -F "purchase=@$root/examples/purchase.xlsx" "$url/source/upload")
for i in 1 2 3 4; do curl -s -o /dev/null -b "$dir/cookies" -X POST -d '{}' "$url/generate/start"; done
job2=$(curl -s -b "$dir/cookies" -X POST -d '{}' "$url/generate/start" | $py -c 'import json,sys; print(json.load(sys.stdin)["jobId"])')
polls=0; slowest=0
while :; do
  t=$(curl -s -o "$dir/status.json" -w '%{time_total}' -b "$dir/cookies" "$url/generate/status/$job2")
  polls=$((polls + 1))
  slowest=$($py -c "print(max($slowest, $t))")
  status=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"])' "$dir/status.json")
  [ "$status" = completed ] || [ "$status" = failed ] && break
  [ $polls -gt 3000 ] && break
  sleep 0.05
done
stop_host

$py - "$mb" "$after" "$before" "$crypto" "$polls" "$slowest" "$status" "$upload_small" <<'PY'
import json, sys
mb, after, before, crypto, polls, slowest, status, small = sys.argv[1:]
c = json.loads(crypto)
print(json.dumps({
    "uploadMiB": int(mb), "host": json.loads(after), "beforeHost": json.loads(before),
    "sha256GBps": c["sha256GBps"], "aesGcmEncryptGBps": c["aesGcmEncryptGBps"],
    "aesGcmDecryptGBps": c["aesGcmDecryptGBps"], "cpuSha256GBps": c["cpuSha256GBps"],
    "cpuAesGcmEncryptGBps": c["cpuAesGcmEncryptGBps"], "cpuAesGcmDecryptGBps": c["cpuAesGcmDecryptGBps"],
    "freshBuffersAesGcmEncryptGBps": c["freshBuffersAesGcmEncryptGBps"],
    "inPlaceAesGcmEncryptGBps": c["inPlaceAesGcmEncryptGBps"],
    "cpuInPlaceAesGcmEncryptGBps": c["cpuInPlaceAesGcmEncryptGBps"],
    "smallUploadStatus": int(small),
    "statusPollsDuringExports": int(polls), "slowestPollSeconds": float(slowest), "lastJobStatus": status,
}, indent=2))
PY
