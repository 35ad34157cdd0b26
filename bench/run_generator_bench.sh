#!/bin/sh
# Builds the generator program and its benchmark, then runs the benchmark.
# usage: bench/run_generator_bench.sh [build-dir] [benchmark options...]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tarnwick-generate generator_e2e -j2
"$build/bin/generator_e2e" "$@"
