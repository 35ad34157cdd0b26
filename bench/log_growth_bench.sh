#!/bin/sh
# Host benchmark: the growth of the operation log under hostile logins from one address
# (127.0.0.2) without a login, for the given seconds (default 60): as many requests as the
# client can send, cycling through long user names (60 KB, control characters, Chinese), a
# password that is a list, bodies that are not JSON or over the body limit, logouts without
# a session and quotes in the request target, over several connections at once. Prints the
# requests sent, their answers by status, and the log's growth in bytes, per minute, against
# the 20 KB target; the counted records are written when the host stops.
# usage: bench/log_growth_bench.sh [build-dir] [seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
. "$root/bench/bench_host.sh"
start_bench_host "$build"
trap stop_bench_host EXIT INT TERM
wait_for_bench_host

setup_bench_host
log="$work/data/audit/operation-log.jsonl"
before=$(stat -c %s "$log")

/usr/bin/python3 - "$port" "$seconds" <<'PY'
import collections, json, socket, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
bodies = [
    ("/login", json.dumps({"username": "A" * 60000, "password": []})),
    ("/login", json.dumps({"username": "\x01" * 20000, "password": "x"})),
    ("/login", json.dumps({"username": "报关" * 10000, "password": "x"}, ensure_ascii=False)),
    ("/login", "{" + '"' * 60000),
    ("/login", " " * 70000),
    ("/logout", ""),
    ('/login?a"b', "{}"),
]
statuses = collections.Counter()
lock = threading.Lock()
end = time.time() + seconds
def client(k):
    i = k
    while time.time() < end:
        target, body = bodies[i % len(bodies)]
        i += 1
        data = body.encode("utf-8")
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\nContent-Length: %d\r\n\r\n"
                % (target, port, "u" * 1000, len(data))).encode("utf-8")
        try:
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(head + data)
            reply = s.recv(64)
            s.close()
            status = reply.split(b" ")[1].decode() if reply.startswith(b"HTTP/") else "closed"
        except OSError:
            status = "error"
        with lock:
            statuses[status] += 1
threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("requests from 127.0.0.2 in %.0f s: %d (%s)" % (seconds, sum(statuses.values()),
      ", ".join("%s: %d" % kv for kv in sorted(statuses.items()))))
PY

kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
after=$(stat -c %s "$log")
growth=$((after - before))
per_minute=$(/usr/bin/python3 -c "print(round($growth * 60 / $seconds))")
verdict=PASS
[ "$per_minute" -le 20480 ] || verdict=MISS
echo "operation log growth: $growth bytes in $seconds s = $per_minute bytes per minute (target 20480): $verdict"
