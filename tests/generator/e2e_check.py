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


LO_RECALC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "lo_recalc.sh")


def recalculate(source, target):
    """LibreOffice recalculates every formula on load and saves the cached values."""
    subprocess.run(["/bin/sh", LO_RECALC, source, target], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)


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
    out_dir = tempfile.mkdtemp(prefix="tarnwick-recalc-")
    try:
        for i, run in enumerate(runs):
            result = os.path.join(out_dir, f"recalculated-{i}.xlsx")
            try:
                recalculate(run["output"], result)
            except subprocess.CalledProcessError:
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
