#!/usr/bin/env bash
# Builds the Windows installer from a staged package folder (as scripts/build-windows.sh
# stages it) with wixl: the three programs, assets/ and the guide, the service and the
# Start-menu shortcuts of scripts/msi/tarnwick.wxs.
#   build-msi.sh STAGE_DIR OUTPUT.msi [VERSION]
# VERSION (x.y.z) defaults to the project version of CMakeLists.txt.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
stage=$(cd "$1" && pwd)
output=$(realpath -m "$2")
version=${3:-$(sed -n 's/^project(Tarnwick VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")}
# Windows Installer compares the first three fields.
while [ "$(echo "$version" | tr -cd . | wc -c)" -lt 2 ]; do version=$version.0; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wixl takes the sources relative to the folder it runs in.
(cd "$stage" && find assets -type f | LC_ALL=C sort |
   wixl-heat -p "" --component-group Assets --var var.SourceDir --directory-ref INSTALLDIR --win64 |
   sed 's|\$(var.SourceDir)/||' > "$work/assets.wxs")
(cd "$stage" && wixl -a x64 -D Version="$version" -D Win64=yes -o "$output" \
   "$ROOT/scripts/msi/tarnwick.wxs" "$work/assets.wxs")
echo "$output ($version, $(du -k "$output" | cut -f1) KiB)"
