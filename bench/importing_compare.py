#!/usr/bin/python3
"""Sets Corvane's import readers (the importing_bench program) against the tools a user might
reach for instead, on the same generated inputs, and prints times and ratios:

- read_xlsx_rows on a 100,000-row x 6-column workbook against openpyxl in read-only mode and
  against merely inflating the sheet part (goals: 20x faster than openpyxl, within 3x of
  inflating);
- read_csv_rows on a 50 MB file against Python's csv module with its Sniffer (goal: 3x);
- the mapping import's merge step, 25,000 to 200,000 rows into 10,000 members (goal: well
  under a second for 100,000 rows, growing linearly).

Times are CPU times, the best of a few runs, steadier than wall time on a shared machine.

Usage: /usr/bin/python3 bench/importing_compare.py BUILD_DIR/bench/importing_bench [INPUT_DIR]
"""
import csv
import json
import os
import subprocess
import sys
import time


def best_cpu(fn, repeat):
    best = None
    for _ in range(repeat):
        start = time.process_time()
        fn()
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return best


def openpyxl_rows(path):
    import openpyxl
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    ws = wb.worksheets[0]
    rows = [["" if v is None else str(v) for v in row] for row in ws.iter_rows(values_only=True)]
    wb.close()
    return rows


def python_csv_rows(path):
    with open(path, encoding="utf-8-sig", newline="") as f:
        text = f.read()
    sample = text[:4096]
    try:
        dialect = csv.Sniffer().sniff(sample, delimiters=",\t;")
    except csv.Error:
        dialect = csv.excel
    return [row for row in csv.reader(text.splitlines(keepends=True), dialect)
            if any(cell.strip() for cell in row)]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    inputs = sys.argv[2] if len(sys.argv) > 2 else "/tmp/corvane-bench-importing"
    env = dict(os.environ, CORVANE_BENCH_DIR=inputs)
    subprocess.run([bench, "--make-inputs", inputs], check=True)
    xlsx = os.path.join(inputs, "members-100k.xlsx")
    csv_path = os.path.join(inputs, "members-50mb.csv")

    # the best of several repetitions: on a shared machine the others measure the neighbours
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=3"],
                         check=True, env=env, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"].split("/min_time")[0]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        b["cpu_ms"] = b["cpu_time"] * scale
        if name not in results or b["cpu_ms"] < results[name]["cpu_ms"]:
            results[name] = b

    def ms(name):
        return results[name]["cpu_ms"]

    ours_xlsx = ms("BM_read_xlsx_rows")
    inflate = ms("BM_inflate_sheet_part")
    ours_csv = ms("BM_read_csv_rows")

    py_xlsx = best_cpu(lambda: openpyxl_rows(xlsx), 2) * 1e3
    py_csv = best_cpu(lambda: python_csv_rows(csv_path), 3) * 1e3
    # the same rows, as a check that both sides did the same work
    ours_rows = int(results["BM_read_csv_rows"]["rows"])
    py_rows = len(python_csv_rows(csv_path))

    print(f"read_xlsx_rows   {ours_xlsx:9.1f} ms   openpyxl read-only {py_xlsx:9.1f} ms   "
          f"{py_xlsx / ours_xlsx:5.1f}x faster (goal 20x)")
    print(f"                 inflating the sheet part {inflate:7.1f} ms   "
          f"reading takes {ours_xlsx / inflate:4.1f}x as long (goal within 3x)")
    print(f"read_csv_rows    {ours_csv:9.1f} ms   csv + Sniffer      {py_csv:9.1f} ms   "
          f"{py_csv / ours_csv:5.1f}x faster (goal 3x); rows {ours_rows} / {py_rows}")
    for n in (25000, 50000, 100000, 200000):
        t = ms(f"BM_merge_mapped_rows/{n}")
        print(f"merge {n:7d} rows into 10,000 members {t:8.1f} ms   {t / n * 1e3:6.2f} us/row")


if __name__ == "__main__":
    main()
