#!/usr/bin/python3
"""Compares the cached values of generated workbooks with LibreOffice's recalculation.

  cached_values_check.py MANIFEST

MANIFEST is a JSON list of {"output": path}. Every formula cell of each output must carry a
cached value (a <v> element) equal, as openpyxl reads it with data_only, to the value LibreOffice computes when it
recalculates the workbook on load: texts, booleans and errors exactly, numbers to 1e-9
relative. A tampered copy of the first output (a wrong cached total) checks that LibreOffice
does recalculate rather than keep the cached values. Exits 1 and lists every difference.
"""
import json
import math
import os
import re
import shutil
import sys
import tempfile
import zipfile

import openpyxl

from e2e_check import recalculate_all

FAILURES = []
TAMPERED = 987654321


def formula_cells(path):
    """{(sheet, coordinate): formula} of every formula cell."""
    wb = openpyxl.load_workbook(path)
    return {(ws.title, c.coordinate): c.value for ws in wb.worksheets
            for row in ws.iter_rows() for c in row if c.data_type == "f"}


def cached_values(path):
    wb = openpyxl.load_workbook(path, data_only=True)
    return {(ws.title, c.coordinate): c.value for ws in wb.worksheets
            for row in ws.iter_rows() for c in row}


def without_value(path):
    """Formula cells saved without a cached value (<f> not followed by <v>)."""
    found = []
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if name.startswith("xl/worksheets/sheet"):
                text = z.read(name).decode("utf-8")
                found += [f"{name}:{m}" for m in
                          re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*>(?:<f>[^<]*</f>|<f[^>]*/>)</c>',
                                     text)]
    return found


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same(ours, theirs):
    # An empty text result reads as None or "" depending on how the <v> was written.
    if ours in (None, "") and theirs in (None, ""):
        return True
    if is_number(ours) and is_number(theirs):
        return math.isclose(ours, theirs, rel_tol=1e-9, abs_tol=1e-12)
    return type(ours) is type(theirs) and ours == theirs


def tamper(source, target):
    """Copies the workbook with the cached value of its first SUM replaced."""
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zout:
        done = False
        for item in zin.infolist():
            data = zin.read(item.filename)
            if not done and item.filename.startswith("xl/worksheets/sheet"):
                text = data.decode("utf-8")
                changed = re.sub(r"(<f>SUM\([^<]*</f><v>)[^<]*(</v>)", rf"\g<1>{TAMPERED}\g<2>",
                                 text, count=1)
                done = changed != text
                data = changed.encode("utf-8")
            zout.writestr(item, data)
    return done


def main(argv):
    manifest = json.load(open(argv[1], encoding="utf-8"))
    outputs = [entry["output"] for entry in manifest]
    work = tempfile.mkdtemp(prefix="tarnwick-cached-")
    compared = 0
    try:
        tampered = os.path.join(work, "tampered.xlsx")
        if not tamper(outputs[0], tampered):
            FAILURES.append(f"{outputs[0]}: no SUM with a cached value to tamper with")
        recalculated = recalculate_all(outputs + [tampered], work)
        if os.path.isfile(recalculated[-1]):
            values = cached_values(recalculated[-1])
            if any(v == TAMPERED for v in values.values()):
                FAILURES.append("LibreOffice kept a tampered cached value: it did not recalculate")
        for path, recalc in zip(outputs, recalculated):
            where = os.path.basename(os.path.dirname(path))
            if not os.path.isfile(recalc):
                FAILURES.append(f"{where}: LibreOffice produced no recalculated workbook")
                continue
            for cell in without_value(path):
                FAILURES.append(f"{where}: formula cell {cell} has no cached value")
            formulas = formula_cells(path)
            ours, theirs = cached_values(path), cached_values(recalc)
            if not formulas:
                FAILURES.append(f"{where}: no formula cells")
            for key, formula in sorted(formulas.items()):
                compared += 1
                mine, lo = ours.get(key), theirs.get(key)
                if not same(mine, lo):
                    FAILURES.append(f"{where} {key[0]}!{key[1]} {formula}: cached {mine!r}, "
                                    f"LibreOffice {lo!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in FAILURES:
        print("FAIL:", failure)
    print(f"compared {compared} formula cells of {len(outputs)} workbooks, "
          f"{len(FAILURES)} differences")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
