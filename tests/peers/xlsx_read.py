#!/usr/bin/python3
"""Reads a workbook with openpyxl and prints what the north export tests
check, as one JSON object on stdout:

  {"sheets": [{"name": ..., "merged": ["A1:D1", ...],
               "widths": {"A": 30.0, ...}, "heights": {"0": 80.0, ...},
               "cells": [[row, col, value, {"bold": b, "size": s,
                          "fill": "00FFFF" or "", "align": "center"}], ...]}]}

Rows and columns count from 0. Exit status 2 when the file is not a
workbook openpyxl can read (the message on stderr).
"""
import json
import sys

import openpyxl


def cell_style(c):
    fill = ""
    if c.fill is not None and c.fill.fill_type == "solid":
        rgb = c.fill.fgColor.rgb
        fill = rgb[-6:] if isinstance(rgb, str) else ""
    return {
        "bold": bool(c.font.b),
        "size": float(c.font.sz) if c.font.sz is not None else 0.0,
        "fill": fill,
        "align": c.alignment.horizontal or "",
    }


def main():
    if len(sys.argv) != 2:
        print("usage: xlsx_read.py FILE", file=sys.stderr)
        return 1
    try:
        wb = openpyxl.load_workbook(sys.argv[1])
    except Exception as e:  # noqa: BLE001 - any failure means "not readable"
        print("not a workbook: %s" % e, file=sys.stderr)
        return 2
    out = {"sheets": []}
    for ws in wb.worksheets:
        sheet = {
            "name": ws.title,
            "merged": sorted(str(r) for r in ws.merged_cells.ranges),
            "widths": {k: float(v.width) for k, v in ws.column_dimensions.items() if v.width},
            "heights": {str(k - 1): float(v.height) for k, v in ws.row_dimensions.items() if v.height},
            "cells": [],
        }
        for row in ws.iter_rows():
            for c in row:
                if c.value is None:
                    continue
                v = c.value
                if isinstance(v, float) and v.is_integer():
                    v = int(v)
                sheet["cells"].append([c.row - 1, c.column - 1, v, cell_style(c)])
        out["sheets"].append(sheet)
    json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
