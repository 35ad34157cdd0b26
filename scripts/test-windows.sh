#!/usr/bin/env bash
# Builds the Windows package and its unit tests (scripts/build-windows.sh), then under Wine:
#  1. runs the Windows unit-test executables;
#  2. runs the HTTP tests of the Linux build against tarnwick.exe from the zip;
#  3. walks the host from the zip through setup (Chinese data directory), login, upload,
#     export and download, a backup download and a daily backup set to a Windows folder path
#     and run now (the file appears, older ones are pruned, a missing folder is reported), and
#     checks line endings and access lists;
#  3b. installs the MSI in a fresh prefix and walks the service through install, an office
#     day, net stop/net start, an upgrade to a higher version and uninstall;
#  4. runs the generator from the zip on the sample workbooks for every template and compares
#     the outputs with the Linux generator's (values, formulas, styles, names).
# Needs the Linux build in build/ (scripts/test.sh makes it first).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
LINUX_BUILD=${TARNWICK_LINUX_BUILD:-$ROOT/build}
WIN_BUILD=${TARNWICK_WINDOWS_BUILD:-$ROOT/build-windows}
export WINE=/usr/lib/wine/wine64
PY=/usr/bin/python3

TARNWICK_WINDOWS_TESTS=1 TARNWICK_WINDOWS_BUILD="$WIN_BUILD" scripts/build-windows.sh

work=$(mktemp -d /tmp/tarnwick-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko prompts: the programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$work/msi-prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Wine prefix"
start=$(date +%s)
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p  # one server for every program of this run
$WINE wineboot --init >/dev/null 2>&1 || true  # the absent 32-bit Wine is reported, not needed
echo "prefix ready in $(( $(date +%s) - start )) s"

failed=()

echo "== Windows unit tests under Wine"
# Cases that drive Linux programs (a POSIX shell, /usr/bin/python3, LibreOffice) as oracles
# are left to the Linux run; the generator comparison below covers the program under Wine.
LINUX_ORACLE_CASES='E2eCli.*:CommandLineRun.*:IntegrityTest.*:ReadersTest.LargeRecordMasterSkipsTheGenericScan'
LINUX_ORACLE_CASES+=':WorkbookInterop.*:Container.InteroperatesWithIndependentImplementation'
# LibreOffice's recalculation, the openpyxl-written sources and the Python reader of the backup
# format run on the Linux side.
LINUX_ORACLE_CASES+=':CachedValues.*:OpenpyxlSources.*:BackupTest.IndependentReaderFromTheFormatDocumentAgrees'
# A package opened from a path keeps its file open, and Windows refuses to replace an open
# file; the editable workbook (what the generator saves) reads its package into memory first.
LINUX_ORACLE_CASES+=':WritePackage.ReplacesTheFileItWasOpenedFrom'
if ! GTEST_FILTER="-$LINUX_ORACLE_CASES" ctest --test-dir "$WIN_BUILD" --output-on-failure --timeout 600; then
  failed+=("unit tests")
fi

echo "== the package"
unzip -q dist/tarnwick-windows-x64.zip -d "$work"
pkg=$work/tarnwick-windows-x64

echo "== host scenario under Wine"
mkdir -p "$work/scenario"
if ! $PY tests/windows/host_scenario.py "$pkg" "$work/scenario" "$WIN_BUILD/bin/tarnwick-access-check.exe" \
     "$work/scenario/download.xlsx"; then
  failed+=("host scenario")
fi

echo "== installer scenario under Wine (a prefix of its own)"
# A second build of the installer with a higher version, for the upgrade.
base_version=$(sed -n 's/^project(Tarnwick VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
while [ "$(echo "$base_version" | tr -cd . | wc -c)" -lt 2 ]; do base_version=$base_version.0; done
upgrade_version=${base_version%.*}.$(( ${base_version##*.} + 1 ))
mkdir -p "$work/installer"
scripts/build-msi.sh "$pkg" "$work/installer/upgrade.msi" "$upgrade_version" >/dev/null
(
  export WINEPREFIX=$work/msi-prefix
  mkdir -p "$WINEPREFIX"
  # The install races the prefix's first start and rolls back unless the start has settled.
  $WINE wineboot --init >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  # One server for the whole scenario: the service lives only as long as its wineserver.
  /usr/lib/wine/wineserver -p
  $PY tests/windows/installer_scenario.py "$ROOT/dist/tarnwick-windows-x64.msi" "$work/installer/upgrade.msi" \
    "$upgrade_version" "$work/installer"
) || failed+=("installer scenario")
WINEPREFIX=$work/msi-prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true

echo "== HTTP tests against tarnwick.exe"
cmake --build "$LINUX_BUILD" -j"${TARNWICK_JOBS:-2}" --target host_tests library_http_tests >/dev/null
export TARNWICK_HOST_COMMAND="$WINE $pkg/tarnwick.exe" TARNWICK_HOST_PATHS=windows
# Wine replaces the PROGRAMDATA it is given with its own.
export TARNWICK_HOST_PROGRAMDATA='C:\ProgramData'
for t in host_tests library_http_tests; do
  filter='*'
  # These four compare the files the host writes with texts built on the Linux side (LF line
  # ends, Linux forms of the application-data paths); the host scenario above checks the same
  # steps under Wine with Windows expectations.
  # HostNamesTest: the host answers to the Windows machine name.
  [ "$t" = host_tests ] && filter='HostTest.*:HostNamesTest.*-HostTest.SetupWritesTheConfiguration:HostTest.SetupDefaults:HostTest.LoginLogoutAndSessions:HostTest.ChangeOfDataDirectory'
  # This one plants a library entry from the Linux side, with a Linux path the host cannot open.
  [ "$t" = library_http_tests ] && filter='*-LibraryHttpTest.FailedExportsKeepTheirPercentage'
  # From a scratch folder: a Windows path the Linux side meets reads there as a relative one.
  test_bin=$(realpath "$LINUX_BUILD/bin/$t")
  if ! (cd "$work" && "$test_bin" --gtest_filter="$filter" --gtest_brief=1); then failed+=("$t under Wine"); fi
done
unset TARNWICK_HOST_COMMAND TARNWICK_HOST_PATHS TARNWICK_HOST_PROGRAMDATA

echo "== generator: Windows output equals Linux output"
for t in shanghai ningbo zhengzhou qingbaijiang huangpu; do
  linux_out=$work/gen/linux/$t
  win_out=$work/gen/输出/$t
  mkdir -p "$linux_out" "$win_out"
  "$LINUX_BUILD/bin/tarnwick-generate" --merge examples/merge.xlsx --record examples/record.xlsx \
    --purchase examples/purchase.xlsx --output-dir "$linux_out" --template-id "$t" >/dev/null
  z() { echo "Z:$(realpath "$1" | tr / '\\')"; }
  if ! $WINE "$pkg/tarnwick-generate.exe" --merge "$(z examples/merge.xlsx)" --record "$(z examples/record.xlsx)" \
       --purchase "$(z examples/purchase.xlsx)" --output-dir "$(z "$win_out")" --template-id "$t" \
       > "$work/gen/$t.out"; then
    failed+=("generator $t under Wine"); continue
  fi
  lw=$(ls "$linux_out"/*.xlsx); ww=$(ls "$win_out"/*.xlsx)
  if [ "$(basename "$lw")" != "$(basename "$ww")" ]; then
    failed+=("generator $t: output names differ: $(basename "$lw") / $(basename "$ww")"); continue
  fi
  if cmp -s <($PY tests/tools/xlsx_dump.py "$lw") <($PY tests/tools/xlsx_dump.py "$ww"); then
    echo "ok   $t: $(basename "$ww")"
  else
    failed+=("generator $t: workbooks differ")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "Windows tests passed"
