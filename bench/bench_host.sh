# Sourced by the host benchmarks. start_bench_host BUILD_DIR checks for the built host and wrk,
# starts the host on a free loopback port with a scratch configuration of its own and waits
# until it is up. Sets exe, work (the scratch folder), port and host_pid; the caller traps
# its own clean-up, which stops host_pid and removes work.
start_bench_host() {
  exe="$1/bin/tarnwick"
  [ -x "$exe" ] || { echo "build the host first: cmake --build $1 --target tarnwick" >&2; exit 1; }
  command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
  launch_host "$exe" "$work"
}

# Starts host program $1 on a free loopback port with its configuration and log under $2
# (further settings, such as "TARNWICK_MAX_UPLOAD_MB=260", in $host_env). Sets port, url and
# host_pid.
launch_host() {
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url="http://127.0.0.1:$port"
  # shellcheck disable=SC2086
  env ${host_env:-} TARNWICK_PORT=$port TARNWICK_HOST=127.0.0.1 CUSTOMS_CONFIG_FILE="$2/host-config.json" \
    PROGRAMDATA="$2/programdata" "$1" >"$2/host.log" 2>&1 &
  host_pid=$!
}

# Waits (up to 5 s) until the host's start-up line is in its log.
wait_for_bench_host() {
  for _ in $(seq 50); do grep -q '"app": "tarnwick"' "$work/host.log" 2>/dev/null && break; sleep 0.1; done
}

# Sets the started host up with the administrator "admin" (password bench-password-123) and
# the data directory $1 ($work/data by default).
setup_bench_host() {
  curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"bench-password-123\",\"dataDir\":\"${1:-$work/data}\"}" \
    "$url/setup/init" >/dev/null
}

# The clean-up trap of a benchmark: stops the host and removes the scratch folder.
stop_bench_host() {
  stop_host
  rm -rf "$work"
}

# Starts host program $1 with its configuration and data under $2, sets it up and logs in as
# the administrator (cookies in $2/cookies). Sets host_pid, port and url.
start_host() {
  launch_host "$1" "$2"
  for _ in $(seq 1 100); do curl -s "$url/health" >/dev/null 2>&1 && break; sleep 0.1; done
  setup_bench_host "$2/data"
  curl -s -o /dev/null -c "$2/cookies" -X POST -H 'Content-Type: application/json' \
    -d '{"username": "admin", "password": "bench-password-123"}' "$url/login"
}
stop_host() { kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; host_pid=""; }
