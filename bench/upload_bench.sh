#!/bin/sh
# Uploads a workbook-sized file (default 200 MB) as the merge summary through
# POST /source/upload on 127.0.0.1 and prints the request time, the host's peak RSS and the
# SHA-256 / AES-256-GCM throughput measured in the same run; then checks that status polls
# keep answering while an export holds the generation lock.
# Usage: bench/upload_bench.sh [MB] [BUILD_DIR]     (BUILD_DIR default: build)
set -eu
mb=${1:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
cmake --build "$build" --target tarnwick crypto_throughput -j2 >/dev/null
py=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-upload-bench-XXXXXX")
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT INT TERM

port=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TARNWICK_PORT=$port TARNWICK_HOST=127.0.0.1 TARNWICK_MAX_UPLOAD_MB=260 \
  CUSTOMS_CONFIG_FILE="$work/config/host-config.json" PROGRAMDATA="$work/pd" \
  "$build/bin/tarnwick" >"$work/host.log" 2>&1 &
host_pid=$!
for i in $(seq 1 100); do curl -s "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
url="http://127.0.0.1:$port"
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"password\": \"bench password 42\", \"dataDir\": \"$work/data\"}" "$url/setup/init"
curl -s -o /dev/null -c "$work/cookies" -X POST -H 'Content-Type: application/json' \
  -d '{"username": "admin", "password": "bench password 42"}' "$url/login"

head -c $((mb * 1024 * 1024)) /dev/urandom > "$work/big.xlsx"
rss_before=$(awk '/VmHWM/ {print $2}' /proc/$host_pid/status)
time_total=$(curl -s -o "$work/answer.json" -w '%{time_total}' -b "$work/cookies" \
  -F "merge=@$work/big.xlsx;filename=big.xlsx" \
  -F "record=@$root/examples/record.xlsx" -F "purchase=@$root/examples/purchase.xlsx" \
  "$url/source/upload")
rss_peak=$(awk '/VmHWM/ {print $2}' /proc/$host_pid/status)
ok=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["ok"])' "$work/answer.json")
crypto=$("$build/bin/crypto_throughput" "$mb")

# Status polls while a generation holds the lock: start five exports, poll the last one
# until it completes (it waits for the lock while the others generate).
upload_small=$(curl -s -o /dev/null -w '%{http_code}' -b "$work/cookies" \
  -F "merge=@$root/examples/merge.xlsx" -F "record=@$root/examples/record.xlsx" \
  -F "purchase=@$root/examples/purchase.xlsx" "$url/source/upload")
for i in 1 2 3 4; do curl -s -o /dev/null -b "$work/cookies" -X POST -d '{}' "$url/generate/start"; done
job2=$(curl -s -b "$work/cookies" -X POST -d '{}' "$url/generate/start" | $py -c 'import json,sys; print(json.load(sys.stdin)["jobId"])')
polls=0; slowest=0
while :; do
  t=$(curl -s -o "$work/status.json" -w '%{time_total}' -b "$work/cookies" "$url/generate/status/$job2")
  polls=$((polls + 1))
  slowest=$($py -c "print(max($slowest, $t))")
  status=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"])' "$work/status.json")
  [ "$status" = completed ] || [ "$status" = failed ] && break
  [ $polls -gt 3000 ] && break
  sleep 0.05
done

$py - "$mb" "$time_total" "$rss_before" "$rss_peak" "$ok" "$crypto" "$polls" "$slowest" "$status" "$upload_small" <<'PY'
import json, sys
mb, t, before, peak, ok, crypto, polls, slowest, status, small = sys.argv[1:]
c = json.loads(crypto)
size = int(mb) * 1024 * 1024
print(json.dumps({
    "uploadMiB": int(mb), "uploadOk": ok == "True", "requestSeconds": float(t),
    "uploadMBps": round(size / 1e6 / float(t), 1),
    "hostPeakRssMiB": round(int(peak) / 1024, 1), "hostRssBeforeMiB": round(int(before) / 1024, 1),
    "peakRssOverUpload": round(int(peak) * 1024 / size, 2),
    "sha256GBps": c["sha256GBps"], "aesGcmEncryptGBps": c["aesGcmEncryptGBps"],
    "aesGcmDecryptGBps": c["aesGcmDecryptGBps"], "cpuSha256GBps": c["cpuSha256GBps"],
    "cpuAesGcmEncryptGBps": c["cpuAesGcmEncryptGBps"], "cpuAesGcmDecryptGBps": c["cpuAesGcmDecryptGBps"],
    "freshBuffersAesGcmEncryptGBps": c["freshBuffersAesGcmEncryptGBps"],
    "statusPollsDuringExports": int(polls), "slowestPollSeconds": float(slowest), "lastJobStatus": status,
}, indent=2))
PY
