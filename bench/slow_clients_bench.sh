#!/bin/sh
# Host benchmark: GET /api/status from 127.0.0.1 while another address (127.0.0.2) holds 300
# slow connections: half stop in the middle of their request head, half send a login body
# one byte every 10 s. Prints what happened to the slow connections (held or refused) and
# wrk's requests per second and latencies for the status endpoint. Loopback only, bounded
# by the given seconds (default 10).
# usage: bench/slow_clients_bench.sh [build-dir] [seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
. "$root/bench/bench_host.sh"
start_bench_host "$build"
slow_pid=""
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  stop_bench_host
}
trap cleanup EXIT INT TERM
wait_for_bench_host

setup_bench_host

# The slow client: opens its connections, reports, then trickles until it is stopped.
/usr/bin/python3 - "$port" "$work/slow.txt" <<'PY' &
import socket, sys, time
port, report = int(sys.argv[1]), sys.argv[2]
held = []
for i in range(300):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    if i % 2:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    else:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{")
    held.append(s)
time.sleep(1)
refused = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(4096).startswith(b"HTTP/1.0 503"):
            refused += 1
    except BlockingIOError:
        pass
with open(report, "w") as f:
    f.write("%d slow connections from 127.0.0.2: %d held, %d refused with 503\n" % (len(held), len(held) - refused, refused))
while True:
    time.sleep(10)
    for s in held:
        try:
            s.send(b" ")
        except OSError:
            pass
PY
slow_pid=$!
for _ in $(seq 100); do [ -s "$work/slow.txt" ] && break; sleep 0.1; done
cat "$work/slow.txt"

echo "GET /api/status from 127.0.0.1, 10 connections, one request each, ${seconds}s:"
wrk -t 2 -c 10 -d "${seconds}s" --latency -H 'Connection: close' "http://127.0.0.1:$port/api/status" |
  grep -E 'Requests/sec|Latency|50%|99%|Socket errors|requests in'
