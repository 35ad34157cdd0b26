#!/usr/bin/python3
"""Checks generated workbooks with independent readers.

  integrity_check.py MANIFEST [SOFFICE]

MANIFEST is a JSON list of {"output": path, "texts": [text, ...], "hidden": {sheet: [first,
last]}, "tall": {sheet: [row, ...]}}. Every XML part of each output must be well-formed; every
listed text must appear as a text cell (openpyxl) and never as a formula; the "hidden" rows
are hidden and the "tall" rows taller than two lines of text. With SOFFICE, LibreOffice recalculates each output and the texts must still read
as themselves. Exits 1 and lists every failure.
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.dom.minidom
import zipfile

import openpyxl

FAILURES = []


def expect(cond, message):
    if not cond:
        FAILURES.append(message)


def well_formed(path):
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if name.endswith(".xml") or name.endswith(".rels"):
                try:
                    xml.dom.minidom.parseString(z.read(name))
                except Exception as e:  # expat reports the line and column
                    FAILURES.append(f"{os.path.basename(path)}: {name} is not well-formed: {e}")


def cells(path, data_only):
    wb = openpyxl.load_workbook(path, data_only=data_only)
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is not None:
                    yield ws.title, cell


def check_texts(path, texts, where):
    strings, formulas = set(), set()
    for _, cell in cells(path, data_only=False):
        if cell.data_type == "f":
            formulas.add(str(cell.value))
        elif isinstance(cell.value, str):
            strings.add(cell.value)
    for text in texts:
        expect(text in strings, f"{where}: {text!r} is not a text cell")
        expect(text not in formulas, f"{where}: {text!r} became a formula")


def recalculated(soffice, paths, tmp):
    profile = os.path.join(tmp, "profile")
    out = os.path.join(tmp, "recalc")
    subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless",
                    "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", out] + paths,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return {p: os.path.join(out, os.path.basename(p)) for p in paths}


def main(argv):
    manifest = json.load(open(argv[1], encoding="utf-8"))
    for entry in manifest:
        well_formed(entry["output"])
        if not FAILURES:
            where = os.path.basename(entry["output"])
            check_texts(entry["output"], entry["texts"], where)
            wb = openpyxl.load_workbook(entry["output"])
            for sheet, (first, last) in entry.get("hidden", {}).items():
                dims = wb[sheet].row_dimensions
                expect(all(dims[r].hidden for r in range(first, last + 1)),
                       f"{where}/{sheet}: rows {first}-{last} not all hidden")
                expect(not dims[first - 1].hidden, f"{where}/{sheet}: row {first - 1} hidden")
            for sheet, rows in entry.get("tall", {}).items():
                for r in rows:
                    height = wb[sheet].row_dimensions[r].height
                    expect(height is not None and height > 27,
                           f"{where}/{sheet}: row {r} is {height} high for its wrapped text")
    if len(argv) > 2 and not FAILURES:
        with tempfile.TemporaryDirectory() as tmp:
            done = recalculated(argv[2], [e["output"] for e in manifest], tmp)
            for entry in manifest:
                path = done[entry["output"]]
                where = "LibreOffice " + os.path.basename(entry["output"])
                if not os.path.isfile(path):
                    FAILURES.append(f"{where}: not converted")
                    continue
                values = {c.value for _, c in cells(path, data_only=True)
                          if isinstance(c.value, str)}
                for text in entry["texts"]:
                    expect(text in values, f"{where}: {text!r} does not read as itself")
    for failure in FAILURES:
        print("FAIL:", failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
