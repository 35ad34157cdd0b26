#!/bin/sh
# Builds one libFuzzer target in build-fuzz and runs it for a number of seconds.
# Usage: fuzz/run.sh TARGET SECONDS   (e.g. fuzz/run.sh fuzz_xlsx_reader 600)
set -eu
target=${1:?target name, e.g. fuzz_xlsx_reader}
seconds=${2:?seconds to run}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_TESTS=OFF
fi
cmake --build "$build" --target "$target" -j2

corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
seeds="$root/fuzz/seeds/$target"
dict="$root/fuzz/$target.dict"
set -- "$corpus"
[ -d "$seeds" ] && set -- "$@" "$seeds"
[ -f "$dict" ] && set -- "-dict=$dict" "$@"
exec "$build/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" "$@"
