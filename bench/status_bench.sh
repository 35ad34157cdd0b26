#!/bin/sh
# Host benchmark: the status endpoint under load and the cost of one login.
#  - wrk with 50 connections, each request on a connection of its own ("Connection: close"),
#    against GET /api/status of a configured host with a logged-in session: requests per
#    second and latency percentiles.
#  - the time of POST /login (PBKDF2-HMAC-SHA256 with 260000 iterations), median of 5.
# usage: bench/status_bench.sh [build-dir] [seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-15}
. "$root/bench/bench_host.sh"
start_bench_host "$build"
cleanup() { kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
wait_for_bench_host

base="http://127.0.0.1:$port"
password="bench-password-123"
curl -sf -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\",\"dataDir\":\"$work/data\"}" \
  "$base/setup/init" >/dev/null

echo "login (PBKDF2-HMAC-SHA256, 260000 iterations), 5 runs:"
times=""
for _ in 1 2 3 4 5; do
  t=$(curl -s -o /dev/null -c "$work/cookies" -w '%{time_total}' -X POST \
        -H 'Content-Type: application/json' \
        -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/login")
  times="$times $t"
done
echo "$times" | tr ' ' '\n' | sed '/^$/d' | sort -n |
  awk '{v[NR]=$1} END {printf "  min %.1f ms, median %.1f ms, max %.1f ms\n", v[1]*1000, v[3]*1000, v[NR]*1000}'

token=$(awk '$6 == "customs_session" {print $7}' "$work/cookies")
cat >"$work/close.lua" <<LUA
wrk.headers["Connection"] = "close"
wrk.headers["Cookie"] = "customs_session=$token"
LUA
echo "GET /api/status, 50 connections, one request per connection, ${seconds}s:"
wrk -t 2 -c 50 -d "${seconds}s" --latency -s "$work/close.lua" "$base/api/status"
# Same without a session: no data-directory check.
echo "GET /health without a session:"
echo 'wrk.headers["Connection"] = "close"' >"$work/close-anonymous.lua"
wrk -t 2 -c 50 -d "${seconds}s" --latency -s "$work/close-anonymous.lua" "$base/health"
