#!/bin/sh
# Recalculates every formula of a workbook with LibreOffice headless and writes the result,
# with cached values, as xlsx.  Usage: lo_recalc.sh INPUT.xlsx OUTPUT.xlsx
# A private profile is used whose settings make Calc always recalculate OOXML files on load,
# so the cached values come from LibreOffice, not from the input.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 INPUT.xlsx OUTPUT.xlsx" >&2
  exit 2
fi
soffice=${SOFFICE:-/usr/bin/soffice}
in=$(realpath "$1")
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lo-recalc.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/profile/user" "$work/in" "$work/out"
cat > "$work/profile/user/registrymodifications.xcu" <<'XCU'
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
XCU
cp "$in" "$work/in/book.xlsx"
HOME="$work" timeout 180 "$soffice" "-env:UserInstallation=file://$work/profile" --headless \
  --norestore --nolockcheck --convert-to 'xlsx:Calc MS Excel 2007 XML' --outdir "$work/out" \
  "$work/in/book.xlsx" >"$work/log" 2>&1 || true
if [ ! -s "$work/out/book.xlsx" ]; then
  echo "LibreOffice produced no output:" >&2
  cat "$work/log" >&2
  exit 1
fi
cp "$work/out/book.xlsx" "$out"
