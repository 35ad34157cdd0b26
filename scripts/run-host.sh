#!/usr/bin/env bash
# Installs dependencies, builds the host and starts it (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target tarnwick tarnwick-generate
exec build/bin/tarnwick
