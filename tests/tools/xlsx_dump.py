#!/usr/bin/python3
"""Prints a workbook as JSON, read with openpyxl (an independent reader).

Usage: xlsx_dump.py BOOK.xlsx [--data-only]

Per sheet: every non-empty cell with its value (formulas as text unless --data-only; dates in
ISO form), number format and solid fill colour; merged ranges; custom row heights; data
validation ranges; comments; print area (ranges without the sheet name) and print titles. Also the workbook's defined names
and whether calcPr asks for a full recalculation on load.
"""
import datetime
import json
import sys

import openpyxl


def plain(value):
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    return value


def fill_of(cell):
    fill = cell.fill
    if fill is None or fill.fill_type != "solid":
        return None
    rgb = fill.fgColor.rgb if fill.fgColor is not None else None
    return rgb if isinstance(rgb, str) else None


def main():
    path = sys.argv[1]
    data_only = "--data-only" in sys.argv[2:]
    wb = openpyxl.load_workbook(path, data_only=data_only)
    out = {"sheets": {}, "definedNames": {}, "fullCalcOnLoad": None}
    for name in wb.sheetnames:
        ws = wb[name]
        cells = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is None and not cell.has_style:
                    continue
                cells[cell.coordinate] = {
                    "value": plain(cell.value),
                    "numberFormat": cell.number_format,
                    "fill": fill_of(cell),
                }
        heights = {}
        for index, dim in ws.row_dimensions.items():
            if dim.height is not None:
                heights[str(index)] = dim.height
        comments = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.comment is not None:
                    comments[cell.coordinate] = cell.comment.text
        # openpyxl versions differ: a list of ranges or one text with the sheet name.
        print_area = ws.print_area
        if isinstance(print_area, (list, tuple)):
            print_area = ",".join(print_area)
        if print_area and "!" in print_area:
            print_area = ",".join(p.split("!", 1)[-1] for p in print_area.split(","))
        out["sheets"][name] = {
            "cells": cells,
            "merges": sorted(str(r) for r in ws.merged_cells.ranges),
            "heights": heights,
            "validations": sorted(str(dv.sqref) for dv in ws.data_validations.dataValidation),
            "conditionalFormats": sorted(str(cf.sqref) for cf in ws.conditional_formatting),
            "comments": comments,
            "printArea": print_area,
            "printTitleRows": ws.print_title_rows,
            "maxRow": ws.max_row,
        }
    for dn in wb.defined_names.definedName:
        out["definedNames"][dn.name] = dn.attr_text
    calc = wb.calculation
    if calc is not None:
        out["fullCalcOnLoad"] = bool(calc.fullCalcOnLoad)
    json.dump(out, sys.stdout, ensure_ascii=False, sort_keys=True)


if __name__ == "__main__":
    main()
