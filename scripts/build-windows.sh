#!/usr/bin/env bash
# Cross-builds the Windows host and generator with Debian's MinGW-w64 toolchain and packs
# dist/tarnwick-windows-x64.zip (statically linked executables, assets/, start and autostart
# scripts and the office guide) and the installer dist/tarnwick-windows-x64.msi. The libraries come from scripts/build-windows-deps.sh (built
# once, then cached). With TARNWICK_WINDOWS_TESTS=1 the unit-test executables are built too.
#   TARNWICK_WINDOWS_BUILD  build folder (default build-windows)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${TARNWICK_WINDOWS_BUILD:-$ROOT/build-windows}
JOBS=${TARNWICK_JOBS:-2}

deps=$(nice -n 10 scripts/build-windows-deps.sh)

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
tests=OFF
[ "${TARNWICK_WINDOWS_TESTS:-0}" = 1 ] && tests=ON
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DTARNWICK_WINDOWS_DEPS="$deps" -DTARNWICK_BUILD_TESTS=$tests "${launcher[@]}" >/dev/null

targets=(tarnwick tarnwick-generate tarnwick_assets)
# The workbook dump program ships when the build has it.
if cmake --build "$BUILD" --target help | grep -q ' tarnwick-xlsx-dump$'; then
  targets+=(tarnwick-xlsx-dump)
fi
[ "$tests" = ON ] && targets+=(all)
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

# The package: one folder in the zip, text files with Windows line endings.
name=tarnwick-windows-x64
stage=$ROOT/dist/$name
rm -rf "$stage" "$ROOT/dist/$name.zip"
mkdir -p "$stage"
for exe in tarnwick tarnwick-generate tarnwick-xlsx-dump; do
  if [ -f "$BUILD/bin/$exe.exe" ]; then
    x86_64-w64-mingw32-strip -o "$stage/$exe.exe" "$BUILD/bin/$exe.exe"
  fi
done
cp -r "$ROOT/assets" "$stage/assets"
for f in "$ROOT"/scripts/windows/*; do
  sed 's/\r$//; s/$/\r/' "$f" > "$stage/$(basename "$f")"
done

# Statically linked: nothing but Windows' own DLLs may be imported.
for exe in "$stage"/*.exe; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' |
            grep -Ev '^(kernel32|user32|advapi32|iphlpapi|shell32|ole32|ws2_32|mswsock|crypt32|bcrypt|gdi32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$' || true)
  if [ -n "$foreign" ]; then
    echo "$exe needs DLLs that do not ship with Windows: $foreign" >&2
    exit 1
  fi
done

# Entry names are stored as UTF-8 with the language-encoding flag, so that Windows' own
# "Extract All" shows 使用说明.txt under its name on every code page (Info-ZIP sets no flag).
/usr/bin/python3 - "$ROOT/dist" "$name" <<'PY'
import os, sys, zipfile
dist, name = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(os.path.join(dist, name + ".zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for folder, dirs, files in os.walk(os.path.join(dist, name)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(folder, f)
            z.write(path, os.path.relpath(path, dist))
for info in zipfile.ZipFile(os.path.join(dist, name + ".zip")).infolist():
    if not info.filename.isascii() and not info.flag_bits & 0x800:
        sys.exit(f"{info.filename}: no UTF-8 flag")
PY
echo "$ROOT/dist/$name.zip ($(du -k "$ROOT/dist/$name.zip" | cut -f1) KiB)"

# The installer, from the same staged programs.
"$ROOT/scripts/build-msi.sh" "$stage" "$ROOT/dist/$name.msi"
