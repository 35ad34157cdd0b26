#!/usr/bin/env bash
# Rebuilds tarnwick-make-templates and regenerates the shipped assets (template workbooks,
# catalogue, template values) and the sample source workbooks. The output is deterministic:
# running it twice gives byte-identical files.
#   tools/make-assets.sh            (uses the build directory "build")
#   BUILD_DIR=build-x tools/make-assets.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target tarnwick-make-templates -j2
"$BUILD_DIR/bin/tarnwick-make-templates" --assets assets --examples examples
echo "assets/ and examples/ regenerated"
