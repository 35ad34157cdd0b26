"""Real-world variants of the example sources, each written by openpyxl the way colleagues and
exports produce them, run through the command-line generator (Shanghai template): every variant
is either read right or refused or warned about, never silently wrong.

Usage: openpyxl_variants.py GENERATE_EXE EXAMPLES_DIR WORK_DIR
Prints one line per fault and exits 1 when there is any.
"""
import json
import os
import subprocess
import sys

import openpyxl

EXE, EXAMPLES, WORK = sys.argv[1:4]


def merge_unit_suffix(books):
    books["merge"].active["Q5"] = "120件"


def merge_formula_without_value(books):
    books["merge"].active["Q5"] = "=60*2"  # openpyxl stores no result


def merge_header_in_row_1(books):
    books["merge"].active.delete_rows(1, 3)


def merge_total_disagrees(books):
    ws = books["merge"].active
    total = next(row for row in range(5, ws.max_row + 1) if ws.cell(row, 2).value == "合计")
    ws.cell(total, 17, 700)


def merge_cartons_per_box_in_q(books):
    ws = books["merge"].active
    ws.insert_cols(17)
    ws["Q4"] = "每箱数量"
    for row in range(5, ws.max_row + 1):
        ws.cell(row, 17, 12)


def padded_codes_as_numbers(books):
    record = books["record"]["备案汇总"]
    record["R2"] = 101210010
    record["R2"].number_format = "0000000000"
    merge = books["merge"].active
    merge["C5"] = 62639305123
    merge["C5"].number_format = "0000000000000"


def price_with_currency_mark(books):
    books["purchase"].active["P5"] = "USD 6.90"


def price_with_decimal_comma(books):
    books["purchase"].active["P5"] = "6,90"


def hidden_old_hs_column(books):
    ws = books["record"]["备案汇总"]
    ws.title = "备案"  # read by the header scan
    ws.insert_cols(18)
    ws["R1"] = "HS编码（旧）"
    for row in range(2, ws.max_row + 1):
        ws.cell(row, 18, "0000000000")
    ws.column_dimensions["R"].hidden = True


CLEAN = {("发票", "E80"): 756, ("发票", "H80"): 4275, ("装箱单", "F24"): "1806320000"}

# name, change, error part (None: generated), warning parts (an empty list: no source warning),
# cached values of the output {(sheet, cell): value}.
VARIANTS = [
    ("resaved unchanged", None, None, [], CLEAN),
    ("unit in a quantity", merge_unit_suffix, None, ["Q5 的数量「120件」带单位或全角数字，已按 120 读入"], CLEAN),
    ("formula without a value", merge_formula_without_value, None,
     ["第 5 行的数量（单元格 Q5）是没有计算结果的公式", "请在 Excel 中打开并保存后再上传"],
     {("发票", "E80"): 636}),
    ("header in row 1", merge_header_in_row_1, None, ["第 2 行在数据起始行（第 5 行）之上，像是一行明细"], {}),
    ("total row disagrees", merge_total_disagrees, None, ["合计数量为 700，读入的明细数量合计为 756"], CLEAN),
    ("cartons per box in Q", merge_cartons_per_box_in_q, "Q 列表头为「每箱数量」，应为「数量」", None, {}),
    ("codes stored as padded numbers", padded_codes_as_numbers, None, [],
     {("装箱单", "F24"): "0101210010", ("装箱单", "D24"): "0062639305123"}),
    ("currency mark in a price", price_with_currency_mark, None, ["P5 的单价「USD 6.90」带货币符号"], CLEAN),
    ("decimal comma in a price", price_with_decimal_comma, None, ["P5 的单价「6,90」中的逗号不是千位分隔符"],
     {("发票", "H80"): 4275 - 6.9 * 96}),
    ("hidden old HS column", hidden_old_hs_column, None, ["R 列「HS编码（旧）」已隐藏"], CLEAN),
]


def run(name, change):
    folder = os.path.join(WORK, name.replace(" ", "-"))
    os.makedirs(folder, exist_ok=True)
    books = {kind: openpyxl.load_workbook(os.path.join(EXAMPLES, kind + ".xlsx"))
             for kind in ("merge", "record", "purchase")}
    if change:
        change(books)
    paths = {}
    for kind, book in books.items():
        paths[kind] = os.path.join(folder, kind + ".xlsx")
        book.save(paths[kind])
    done = subprocess.run([EXE, "--merge", paths["merge"], "--record", paths["record"], "--purchase",
                           paths["purchase"], "--output-dir", os.path.join(folder, "out"),
                           "--template-id", "shanghai"], capture_output=True, text=True)
    return done


def close(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= 1e-9 * max(1.0, abs(b))
    return a == b


def main():
    faults = []
    for name, change, error, warnings, cells in VARIANTS:
        done = run(name, change)
        if error is not None:
            if done.returncode == 0 or error not in done.stdout + done.stderr:
                faults.append(f"{name}: expected a refusal with {error!r}, got {done.returncode}: "
                              f"{done.stdout}{done.stderr}")
            continue
        if done.returncode != 0:
            faults.append(f"{name}: failed: {done.stdout}{done.stderr}")
            continue
        result = json.loads(done.stdout)
        messages = [w["message"] for w in result["validation"]["warnings"]]
        # The examples' own output warnings (weights the specifications do not give) stand in
        # every run; the variants are judged by what the sources give rise to.
        source_messages = [w["message"] for w in result["validation"]["warnings"] if w["source"] != "output"]
        if warnings == [] and source_messages:
            faults.append(f"{name}: unexpected warnings {source_messages}")
        for part in warnings:
            if not any(part in m for m in messages):
                faults.append(f"{name}: no warning with {part!r} among {messages}")
        book = openpyxl.load_workbook(result["outputPath"], data_only=True)
        for (sheet, cell), expected in cells.items():
            got = book[sheet][cell].value
            if not close(got, expected):
                faults.append(f"{name}: {sheet}!{cell} holds {got!r}, expected {expected!r}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
