#!/usr/bin/python3
"""Checks the shipped template workbooks, catalogue, template values and sample sources
against what the populations and the readers rely on.

  check_templates.py TOOL ASSETS EXAMPLES         structure checks (openpyxl) against the
                                                  item-table layouts that TOOL (the authoring
                                                  program) prints with --layouts
  check_templates.py TOOL ASSETS EXAMPLES --recalc SOFFICE
                                                  also recalculates every template with
                                                  LibreOffice and looks for error results
  check_templates.py TOOL ASSETS EXAMPLES --regenerate
                                                  rebuilds the files with TOOL and compares
                                                  them byte for byte
Exits 1 and lists every failed check.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import openpyxl
from openpyxl.styles.numbers import is_date_format
from openpyxl.utils import get_column_letter, column_index_from_string

FAILURES = []


def expect(cond, message):
    if not cond:
        FAILURES.append(message)
    return cond


# --- item-table layouts, as the populations fill them (printed by the authoring program) -----
INDEX, QTY, PRICE, AMOUNT, WEIGHT, TEXT = "0", "General", "0.00", "#,##0.00", "0.000", "@"
# The number format a data cell needs for the field the population writes into it: quantities
# show a fraction when they have one.
FIELD_FORMATS = {"index": INDEX, "qty": QTY, "price": PRICE, "unit_weight": WEIGHT,
                 "net_weight": WEIGHT, "gross_weight": WEIGHT}


def load_layouts(tool):
    out = subprocess.run([tool, "--layouts"], check=True, capture_output=True).stdout
    return json.loads(out.decode("utf-8"))


def expected_formats(sheet):
    """{format: [columns]} of the data rows, from the fields the population writes."""
    formats = {}
    for col, field in sheet["fields"].items():
        if field in FIELD_FORMATS:
            formats.setdefault(FIELD_FORMATS[field], []).append(int(col))
    formats.setdefault(TEXT, []).extend(sheet["textColumns"])
    if sheet["amountColumn"]:
        formats.setdefault(AMOUNT, []).append(sheet["amountColumn"])
    return formats


def blank_columns(sheet):
    """Columns of the span that the item rows leave blank."""
    written = {int(c) for c in sheet["fields"]} | {sheet["amountColumn"]}
    return [c for c in range(sheet["firstColumn"], sheet["lastColumn"] + 1) if c not in written]


# Header cells written per export: (sheet, cell, must carry a date format).
HEADER_CELLS = {
    "base-template.xlsx": [("装箱单", "F4", False), ("装箱单", "B5", True),
                           ("装箱单", "A18", False)],
    "ningbo-template.xlsx": [],
    "zhengzhou-template.xlsx": [("发票", "G1", False), ("发票", "G2", False)],
    "qingbaijiang-template.xlsx": [("商品信息清单", "D2", False), ("商品信息清单", "N2", True),
                                   ("发票", "I9", False), ("发票", "I10", True),
                                   ("箱单", "H10", False), ("合同", "G2", False)],
    "huangpu-template.xlsx": [("合同", "G3", False), ("合同", "G4", True)],
}

SHEETS = {
    "base-template.xlsx": ["装箱单", "发票", "合同"],
    "ningbo-template.xlsx": ["装箱单", "发票", "合同"],
    "zhengzhou-template.xlsx": ["发票"],
    "qingbaijiang-template.xlsx": ["商品信息清单", "发票", "箱单", "合同"],
    "huangpu-template.xlsx": ["合同", "发票&装箱单", "装箱明细", "分单明细表（超过1个采购单号必填）"],
}

CATALOGUE = [
    ("shanghai", "上海", "发票箱单合同-上海", "base-template.xlsx"),
    ("ningbo", "宁波", "发票箱单合同-宁波", "ningbo-template.xlsx"),
    ("zhengzhou", "郑州", "发票-郑州", "zhengzhou-template.xlsx"),
    ("qingbaijiang", "青白江", "报关资料-青白江", "qingbaijiang-template.xlsx"),
    ("huangpu", "黄埔", "发票箱单合同-黄埔", "huangpu-template.xlsx"),
]

CJK_FONTS = {"SimSun", "宋体", "NSimSun", "新宋体"}
ERROR_TOKENS = ("#REF!", "#DIV/0!", "#VALUE!", "#NAME?", "#N/A", "#NUM!", "#NULL!")
TOTAL_WORD = re.compile(r"TOTAL|总计|总值", re.IGNORECASE)


def covered(ws, row, col):
    for rng in ws.merged_cells.ranges:
        if rng.min_row <= row <= rng.max_row and rng.min_col <= col <= rng.max_col:
            return (row, col) != (rng.min_row, rng.min_col)
    return False


def overlaps(rng, r1, r2, c1, c2):
    return rng.max_row >= r1 and rng.min_row <= r2 and rng.max_col >= c1 and rng.min_col <= c2


def border_key(cell):
    b = cell.border
    return (b.top.style, b.bottom.style, b.left.style, b.right.style, cell.fill.fgColor.rgb)


def common_sheet_checks(name, ws, first_data, header_row):
    where = f"{name}/{ws.title}"
    setup = ws.page_setup
    expect(str(setup.paperSize) == "9", f"{where}: paper is not A4")
    expect(ws.sheet_properties.pageSetUpPr is not None and ws.sheet_properties.pageSetUpPr.fitToPage,
           f"{where}: not fitted to the page width")
    expect(ws.print_area is not None, f"{where}: no print area")
    expect(ws.print_title_rows is not None, f"{where}: no repeated heading rows")
    # The summary takes the first row with a total word in columns A-D as the total row.
    for row in range(1, first_data):
        for col in range(1, 5):
            value = ws.cell(row, col).value
            expect(not (isinstance(value, str) and TOTAL_WORD.search(value)),
                   f"{where}: total word above the items at {get_column_letter(col)}{row}")
    heading = ws.cell(header_row, 2 if ws.cell(header_row, 1).value is None else 1)
    expect(heading.font.name in CJK_FONTS, f"{where}: heading font {heading.font.name!r}")


MIN_AMOUNT_WIDTH = 16  # "1,000,000,000.00" in a bold 9 pt total cell


def check_amount_widths(path, layout):
    """Amounts up to a billion show without "###"."""
    wb = openpyxl.load_workbook(path)
    for sheet in layout:
        ws = wb[sheet["name"]]
        for col in [sheet["amountColumn"], sheet["totalAmountColumn"]]:
            if col:
                width = ws.column_dimensions[get_column_letter(col)].width
                expect(width is not None and width >= MIN_AMOUNT_WIDTH,
                       f"{os.path.basename(path)}/{ws.title}: amount column "
                       f"{get_column_letter(col)} is {width} wide")


def check_formats(where, ws, rows, formats):
    for fmt, cols in formats.items():
        for col in cols:
            for row in rows:
                if covered(ws, row, col):
                    continue  # openpyxl drops the style of covered cells
                cell = ws.cell(row, col)
                expect(cell.number_format == fmt,
                       f"{where}: {cell.coordinate} format {cell.number_format!r}, want {fmt!r}")


def check_shanghai(path, layout):
    name = os.path.basename(path)
    wb = openpyxl.load_workbook(path)
    pack = wb["装箱单"]
    expect(pack["A23"].value == "MARKS NO.", f"{name}: A23 of 装箱单 is {pack['A23'].value!r}")
    m23 = re.sub(r"\s+", " ", str(pack["M23"].value or ""))
    expect(m23 == "备注 Remarks", f"{name}: M23 of 装箱单 is {pack['M23'].value!r}")
    for sheet in layout:
        ws = wb[sheet["name"]]
        where = f"{name}/{ws.title}"
        first, total = sheet["firstDataRow"], sheet["totalRow"]
        c1, c2 = sheet["firstColumn"], sheet["lastColumn"]
        common_sheet_checks(name, ws, first, first - 1)
        for rng in ws.merged_cells.ranges:
            expect(not overlaps(rng, first, total - 1, c1, c2),
                   f"{where}: merged {rng} in the item rows")
        for row in range(first, total):
            for col in range(c1, c2 + 1):
                value = ws.cell(row, col).value
                if ws.title == "装箱单" and col == 11:
                    expect(isinstance(value, str) and value.startswith("=")
                           and f"J{row}" in value,
                           f"{where}: K{row} holds {value!r}, want a per-row formula")
                else:
                    expect(value is None, f"{where}: {get_column_letter(col)}{row} not blank")
            a = ws.cell(row, 1).value
            expect(not (isinstance(a, str) and "TOTAL" in a), f"{where}: TOTAL in A{row}")
        label = ws.cell(total, 1).value
        expect("TOTAL" in str(label), f"{where}: A{total} is {label!r}")
        for col in sheet["sumColumns"]:
            expect(not covered(ws, total, col),
                   f"{where}: sum cell {get_column_letter(col)}{total} covered")
        formats = expected_formats(sheet)
        if ws.title == "装箱单":
            formats.setdefault(WEIGHT, []).extend([10, 11])  # the per-row weight formulas
        check_formats(where, ws, range(first, total), formats)


def check_table_template(path, layout):
    name = os.path.basename(path)
    wb = openpyxl.load_workbook(path)
    data_merges = 0
    for table in layout:
        sheet = table["name"]
        first, total = table["firstDataRow"], table["totalRow"]
        c1, c2 = table["firstColumn"], table["lastColumn"]
        label, sums, amount = table["labelColumn"], table["sumColumns"], table["amountColumn"]
        formats, blank = expected_formats(table), blank_columns(table)
        where = f"{name}/{sheet}"
        if not expect(sheet in wb.sheetnames, f"{where}: sheet missing"):
            continue
        ws = wb[sheet]
        common_sheet_checks(name, ws, first, first - 1)
        for col in [label] + sums + ([amount] if amount else []):
            expect(not covered(ws, total, col),
                   f"{where}: {get_column_letter(col)}{total} of the total row is covered")
        ranges = list(ws.merged_cells.ranges)
        expect(any(r.max_row < first for r in ranges), f"{where}: no merged range in the header")
        expect(any(r.min_row == r.max_row == total for r in ranges),
               f"{where}: no merged range in the total row")
        # Merges in the item rows are unmerged per export and their covered cells lose their
        # style, so they belong only in columns that the item rows leave blank.
        for r in ranges:
            if overlaps(r, first, total - 1, c1, c2):
                data_merges += 1
                expect(set(range(r.min_col, r.max_col + 1)) <= set(blank),
                       f"{where}: merged {r} in the item rows covers written columns")
        # Headings: one per column of the span, Chinese and English.
        for col in range(c1, c2 + 1):
            text = str(ws.cell(first - 1, col).value or "")
            expect(re.search(r"[\u4e00-\u9fff]", text) and re.search(r"[A-Za-z]", text),
                   f"{where}: heading {get_column_letter(col)}{first - 1} is {text!r}")
        # Inserted rows copy the last template item row: it must be styled, and apart.
        last, before = total - 1, total - 2
        styles_differ = any(border_key(ws.cell(last, c)) != border_key(ws.cell(before, c))
                            for c in range(c1, c2 + 1))
        heights_differ = ws.row_dimensions[last].height != ws.row_dimensions[before].height
        expect(styles_differ or heights_differ,
               f"{where}: last item row {last} looks like the rows above it")
        expect(all(ws.cell(last, c).border.left.style for c in range(c1, c2 + 1)),
               f"{where}: last item row {last} has cells without borders")
        # A formula below the total row that uses a total cell.
        refs = {f"{get_column_letter(c)}{total}" for c in sums}
        below = [ws.cell(r, c).value for r in range(total + 1, ws.max_row + 1)
                 for c in range(1, ws.max_column + 1)]
        expect(any(isinstance(v, str) and v.startswith("=")
                   and any(re.search(rf"\b{ref}\b", v) for ref in refs) for v in below),
               f"{where}: no formula below the total row refers to a total cell")
        check_formats(where, ws, range(first, total), formats)
    expect(data_merges > 0, f"{name}: no merged range overlapping the item rows")


def check_header_cells(path):
    name = os.path.basename(path)
    wb = openpyxl.load_workbook(path)
    expect(wb.sheetnames == SHEETS[name], f"{name}: sheets {wb.sheetnames}")
    for sheet, ref, is_date in HEADER_CELLS[name]:
        ws = wb[sheet]
        cell = ws[ref]
        expect(not covered(ws, cell.row, cell.column), f"{name}/{sheet}: {ref} is covered")
        if is_date:
            expect(is_date_format(cell.number_format),
                   f"{name}/{sheet}: {ref} format {cell.number_format!r} is not a date")


def check_catalogue(assets):
    path = os.path.join(assets, "export-templates.json")
    raw = open(path, "rb").read()
    expect(not raw.startswith(b"\xef\xbb\xbf"), "export-templates.json starts with a BOM")
    doc = json.loads(raw.decode("utf-8"))
    expect(doc.get("default") == "shanghai", "catalogue default is not shanghai")
    entries = doc.get("templates", [])
    got = [(e.get("id"), e.get("label"), e.get("title"), e.get("file")) for e in entries]
    expect(got == CATALOGUE, f"catalogue entries {got}")
    for e in entries:
        expect(e.get("population") == e.get("id"), f"catalogue {e.get('id')}: population")
        expect(os.path.isfile(os.path.join(assets, e.get("file", ""))),
               f"catalogue {e.get('id')}: file {e.get('file')} missing")
        if e.get("id") == "shanghai":
            expect(e.get("values") == "template-values.json", "shanghai values file")
        else:
            expect("values" not in e, f"catalogue {e.get('id')}: unexpected values file")


def ean_ok(code):
    if not re.fullmatch(r"\d{13}", code):
        return False
    total = sum(int(d) * (3 if i % 2 else 1) for i, d in enumerate(code[:12]))
    return (10 - total % 10) % 10 == int(code[12])


def check_examples(assets, examples):
    merge = openpyxl.load_workbook(os.path.join(examples, "merge.xlsx")).worksheets[0]
    rows = list(merge.iter_rows(min_row=5, values_only=True))
    items = [r for r in rows if r[1] is not None and "合计" not in str(r[1])]
    expect(rows and "合计" in str(rows[-1][1]), "merge.xlsx: no 合计 row at the end")
    skus = [r[27] for r in items]
    expect(6 <= len(set(skus)) <= 10, f"merge.xlsx: {len(set(skus))} SKUs")
    expect(len(skus) > len(set(skus)), "merge.xlsx: no SKU on two rows")
    barcodes = [r[2] for r in items]
    expect(all(isinstance(b, str) and ean_ok(b) for b in barcodes),
           f"merge.xlsx: barcodes {barcodes}")
    expect(any(b.startswith("0") for b in barcodes if isinstance(b, str)),
           "merge.xlsx: no barcode with a leading zero")
    expect(all(str(r[10]).startswith("原产国：") for r in items), "merge.xlsx: origin texts")
    expect(all(isinstance(r[16], (int, float)) for r in items), "merge.xlsx: quantities")
    expect(all(re.fullmatch(r"PO\d{11}", str(r[26])) for r in items), "merge.xlsx: order numbers")

    record = openpyxl.load_workbook(os.path.join(examples, "record.xlsx"))
    expect(record.sheetnames[:2] == ["备案汇总", "国家代码"], f"record.xlsx: {record.sheetnames}")
    filed = {r[0]: r for r in record["备案汇总"].iter_rows(min_row=2, values_only=True)}
    codes = {r[1] for r in record["国家代码"].iter_rows(min_row=2, values_only=True)}
    for sku in set(skus):
        row = filed.get(sku)
        if expect(row is not None, f"record.xlsx: {sku} not filed"):
            expect(row[19] in codes, f"record.xlsx: {sku} country code {row[19]!r} unknown")
    specs = [r[8] for r in filed.values()]
    expect(any(re.search(r"\d+\s*(ml|g)\b", str(s)) for s in specs), "record.xlsx: no weight specs")

    purchase = openpyxl.load_workbook(os.path.join(examples, "purchase.xlsx")).worksheets[0]
    prices = {}
    for r in purchase.iter_rows(min_row=2, values_only=True):
        prices[r[5]] = r[15]
    expect(set(skus) <= set(prices), "purchase.xlsx: SKUs missing")
    expect(any(prices.get(s) is None for s in skus), "purchase.xlsx: every SKU has a price")
    expect(sum(1 for s in set(skus) if isinstance(prices.get(s), (int, float))) >= 5,
           "purchase.xlsx: too few priced SKUs")

    values = json.load(open(os.path.join(assets, "template-values.json"), encoding="utf-8"))
    remarks = values.get("remarks", {})
    expect(remarks and set(remarks) <= set(skus), f"template-values.json: remarks {remarks}")


def recalc_errors(soffice, paths):
    """Recalculates the workbooks with LibreOffice and lists every cell whose result is an
    error."""
    found = []
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "profile")
        os.makedirs(os.path.join(profile, "user"))
        with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<oor:items xmlns:oor="http://openoffice.org/2001/registry" '
                    'xmlns:xs="http://www.w3.org/2001/XMLSchema" '
                    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
                    '<item oor:path="/org.openoffice.Office.Calc/Formula/Load">'
                    '<prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop>'
                    '</item></oor:items>\n')
        out = os.path.join(tmp, "out")
        subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless",
                        "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", out] + paths,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        for p in paths:
            name = os.path.basename(p)
            done = os.path.join(out, name)
            if not expect(os.path.isfile(done), f"{name}: LibreOffice did not convert it"):
                continue
            wb = openpyxl.load_workbook(done, data_only=True)
            for ws in wb.worksheets:
                for row in ws.iter_rows():
                    for cell in row:
                        if isinstance(cell.value, str) and any(t in cell.value for t in ERROR_TOKENS):
                            found.append(f"{name}/{ws.title}!{cell.coordinate}: {cell.value}")
            # The summary lines under the totals evaluate to text with the totals in them.
            pack = wb.worksheets[0]
            expect(any(isinstance(c.value, str) and "0.00" in c.value
                       for row in pack.iter_rows() for c in row),
                   f"{name}: no evaluated summary line")
    return found


def regenerate(tool, assets, examples):
    with tempfile.TemporaryDirectory() as tmp:
        a, e = os.path.join(tmp, "assets"), os.path.join(tmp, "examples")
        subprocess.run([tool, "--assets", a, "--examples", e], check=True)
        for mine, theirs in ((a, assets), (e, examples)):
            for name in sorted(os.listdir(mine)):
                fresh = open(os.path.join(mine, name), "rb").read()
                shipped_path = os.path.join(theirs, name)
                shipped = open(shipped_path, "rb").read() if os.path.exists(shipped_path) else None
                expect(fresh == shipped,
                       f"{shipped_path} differs from what the program writes now; "
                       "run tools/make-assets.sh")


def main(argv):
    tool, assets, examples = argv[1], argv[2], argv[3]
    if len(argv) == 5 and argv[4] == "--regenerate":
        regenerate(tool, assets, examples)
    else:
        layouts = load_layouts(tool)
        check_catalogue(assets)
        files = {entry[0]: entry[3] for entry in CATALOGUE}
        templates = [os.path.join(assets, name) for name in SHEETS]
        for path in templates:
            check_header_cells(path)
        for key, layout in layouts.items():
            path = os.path.join(assets, files[key])
            expect([s["name"] for s in layout] == SHEETS[files[key]],
                   f"{files[key]}: the population fills {[s['name'] for s in layout]}")
            check_amount_widths(path, layout)
            if key == "shanghai":
                check_shanghai(path, layout)
            else:
                check_table_template(path, layout)
        check_examples(assets, examples)
        if len(argv) == 6 and argv[4] == "--recalc":
            for error in recalc_errors(argv[5], templates):
                FAILURES.append(f"error result {error}")
    for failure in FAILURES:
        print("FAIL:", failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
