#!/usr/bin/env bash
# Installs dependencies, builds everything and runs every test (unit, integration, browser),
# then builds the Windows package and runs its tests under Wine (scripts/test-windows.sh).
# TARNWICK_SKIP_WINDOWS=1 leaves the Windows part out for a quick local run; CI never sets it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2
if [ "${TARNWICK_SKIP_WINDOWS:-0}" = 1 ]; then
  echo "Windows build and tests skipped (TARNWICK_SKIP_WINDOWS=1)"
else
  scripts/test-windows.sh
fi
