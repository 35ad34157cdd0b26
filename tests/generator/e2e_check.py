"""Checks generated declaration workbooks with openpyxl and a LibreOffice recalculation.

Usage: e2e_check.py MANIFEST.json
The manifest lists runs: {"region", "output", "items", "missing": [item positions],
"totals": {result key: row}}. Prints one line per failure and exits 1 when any check fails.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import openpyxl

MISSING_FILL = "FFFFC7CE"
ERRORS = {"#VALUE!", "#REF!", "#DIV/0!", "#NAME?", "#N/A", "#NUM!", "#NULL!", "Err:502", "Err:504"}


def sheet(name, key, first, text=(), qty=None, price=None, amount=None, sums=()):
    return {"name": name, "key": key, "first": first, "text": list(text), "qty": qty,
            "price": price, "amount": amount, "sums": list(sums)}


# Expected layout of every region: item rows, text-field columns, the quantity, price and
# amount columns, and the summed columns of the total row.
REGIONS = {
    "shanghai": [
        sheet("装箱单", "packingTotalRow", 24, "BCDFL", qty="I", sums="IJK"),
        sheet("发票", "invoiceTotalRow", 24, "BC", qty="E", price="G", amount="H", sums="EH"),
        sheet("合同", "contractTotalRow", 24, "BC", qty="E", price="G", amount="H", sums="EH"),
    ],
    "ningbo": [
        sheet("装箱单", "packingTotalRow", 21, "CDEFM", qty="I", sums="BIKL"),
        sheet("发票", "invoiceTotalRow", 20, "", qty="F", price="G", amount="H", sums="FH"),
        sheet("合同", "contractTotalRow", 20, "", qty="E", price="F", amount="G", sums="EG"),
    ],
    "zhengzhou": [
        sheet("发票", "invoiceTotalRow", 10, "CDL", qty="F", price="G", amount="H", sums="FHK"),
    ],
    "qingbaijiang": [
        sheet("商品信息清单", "productTotalRow", 6, "BFG", qty="H", price="M", amount="N",
              sums="HNP"),
        sheet("发票", "invoiceTotalRow", 13, "", qty="F", price="H", amount="I", sums="FI"),
        sheet("箱单", "packingTotalRow", 13, "", qty="F", sums="FHI"),
        sheet("合同", "contractTotalRow", 9, "", qty="E", price="F", amount="G", sums="EG"),
    ],
    "huangpu": [
        sheet("合同", "contractTotalRow", 19, "BDJ", qty="E", price="F", amount="G", sums="EG"),
        sheet("发票&装箱单", "invoiceTotalRow", 15, "BEM", qty="G", price="H", amount="I",
              sums="GIJKL"),
        sheet("装箱明细", "packingDetailTotalRow", 11, "C", qty="D", sums="DFG"),
        sheet("分单明细表（超过1个采购单号必填）", "splitDetailTotalRow", 6, "ACD", qty="E",
              price="F", amount="G", sums="EGHI"),
    ],
}

failures = []


def fail(run, message):
    failures.append(f"{run['region']} ({run['items']} items): {message}")


def fill_of(cell):
    fill = cell.fill
    if fill is None or fill.fill_type != "solid" or fill.fgColor is None:
        return None
    return fill.fgColor.rgb if isinstance(fill.fgColor.rgb, str) else None


def check_formulas_and_marks(run):
    wb = openpyxl.load_workbook(run["output"])
    n = run["items"]
    missing = set(run["missing"])
    expected_marks = set()
    for s in REGIONS[run["region"]]:
        ws = wb[s["name"]]
        first, last, total = s["first"], s["first"] + n - 1, run["totals"][s["key"]]
        if total <= last:
            fail(run, f"{s['name']}: total row {total} is not below the last item row {last}")
        for row in range(first, last + 1):
            for col in s["text"]:
                cell = ws[f"{col}{row}"]
                if cell.value is not None and not isinstance(cell.value, str):
                    fail(run, f"{s['name']}!{cell.coordinate} holds {cell.value!r}, not text")
                if cell.number_format != "@":
                    fail(run, f"{s['name']}!{cell.coordinate} format {cell.number_format!r}")
            if s["amount"]:
                expected = f"={s['qty']}{row}*{s['price']}{row}"
                got = ws[f"{s['amount']}{row}"].value
                if got != expected:
                    fail(run, f"{s['name']}!{s['amount']}{row} is {got!r}, not {expected}")
        for col in s["sums"]:
            expected = f"=SUM({col}{first}:{col}{last})"
            got = ws[f"{col}{total}"].value
            if got != expected:
                fail(run, f"{s['name']}!{col}{total} is {got!r}, not {expected}")
        if s["price"]:
            for position in missing:
                for col in (s["price"], s["amount"]):
                    expected_marks.add(f"{s['name']}!{col}{first + position}")
            if missing:
                expected_marks.add(f"{s['name']}!{s['amount']}{total}")
    marks = set()
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if fill_of(cell) == MISSING_FILL:
                    marks.add(f"{ws.title}!{cell.coordinate}")
    if marks != expected_marks:
        fail(run, f"missing-price fills on {sorted(marks)}, expected {sorted(expected_marks)}")


RECALC_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" \
xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" \
oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def recalculate_all(sources, out_dir):
    """Converts all workbooks in one LibreOffice start (as tests/tools/lo_recalc.sh does for
    one): a private profile makes Calc recalculate every formula on load, so the cached values
    of the converted copies come from LibreOffice. Returns the converted paths."""
    work = tempfile.mkdtemp(prefix="tarnwick-recalc-", dir=out_dir)
    os.makedirs(os.path.join(work, "profile", "user"))
    with open(os.path.join(work, "profile", "user", "registrymodifications.xcu"), "w",
              encoding="utf-8") as f:
        f.write(RECALC_SETTINGS)
    inputs = []
    for i, source in enumerate(sources):
        inputs.append(os.path.join(work, f"book-{i}.xlsx"))
        shutil.copyfile(source, inputs[-1])
    converted = os.path.join(work, "out")
    subprocess.run(
        ["/usr/bin/soffice", f"-env:UserInstallation=file://{work}/profile", "--headless",
         "--norestore", "--nolockcheck", "--convert-to", "xlsx:Calc MS Excel 2007 XML",
         "--outdir", converted, *inputs],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600,
        env={**os.environ, "HOME": work})
    return [os.path.join(converted, f"book-{i}.xlsx") for i in range(len(sources))]


def number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else 0


def check_values(run, recalculated):
    wb = openpyxl.load_workbook(recalculated, data_only=True)
    n = run["items"]
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if isinstance(cell.value, str) and cell.value in ERRORS:
                    fail(run, f"{ws.title}!{cell.coordinate} evaluates to {cell.value}")
    for s in REGIONS[run["region"]]:
        ws = wb[s["name"]]
        first, last, total = s["first"], s["first"] + n - 1, run["totals"][s["key"]]
        for row in range(first, last + 1):
            if s["amount"]:
                qty = number(ws[f"{s['qty']}{row}"].value)
                price = number(ws[f"{s['price']}{row}"].value)
                amount = ws[f"{s['amount']}{row}"].value
                if not isinstance(amount, (int, float)) or abs(amount - qty * price) > 1e-9:
                    fail(run, f"{s['name']}!{s['amount']}{row} = {amount!r}, not {qty}*{price}")
            if not isinstance(ws[f"{s['qty']}{row}"].value, (int, float)):
                fail(run, f"{s['name']}!{s['qty']}{row} holds no quantity")
        for col in s["sums"]:
            expected = sum(number(ws[f"{col}{r}"].value) for r in range(first, last + 1))
            got = ws[f"{col}{total}"].value
            if not isinstance(got, (int, float)) or abs(got - expected) > 1e-6:
                fail(run, f"{s['name']}!{col}{total} = {got!r}, not {expected}")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        runs = json.load(f)
    for run in runs:
        check_formulas_and_marks(run)
    out_dir = tempfile.mkdtemp(prefix="tarnwick-e2e-check-")
    try:
        recalculated = recalculate_all([run["output"] for run in runs], out_dir)
        for run, result in zip(runs, recalculated):
            if not os.path.exists(result):
                fail(run, "LibreOffice produced no recalculated workbook")
                continue
            check_values(run, result)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    for line in failures:
        print(line)
    print(f"checked {len(runs)} workbooks, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
