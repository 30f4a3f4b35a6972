#!/usr/bin/python3
"""Writes a workbook of ROWS rows and 20 columns (texts, numbers, dates) for the reader benchmark, or, with
--read, reads one with openpyxl's read-only mode and prints the number of rows: the baseline.

usage: make_bench_workbook.py PATH ROWS | make_bench_workbook.py --read PATH
"""
import datetime
import sys

import openpyxl

if sys.argv[1] == "--read":
    wb = openpyxl.load_workbook(sys.argv[2], read_only=True)
    print(sum(1 for _ in wb.active.iter_rows(values_only=True)))
    sys.exit(0)
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Objects")
ws.append([f"column {c}" for c in range(20)])
start = datetime.date(1900, 1, 1)
for r in range(int(sys.argv[2])):
    row = []
    for c in range(20):
        kind = c % 4
        row.append(f"text {r} {c}" if kind == 0 else r * c if kind == 1 else r / 7 if kind == 2
                   else start + datetime.timedelta(days=r % 40000))
    ws.append(row)
wb.save(sys.argv[1])
