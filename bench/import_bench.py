"""Imports a generated dump through `import_lines` and compares it with the
floor: the same LMDB writes of the same records, pre-parsed, in C++.

usage: python bench/import_bench.py [--floor PATH] [--objects N ...]

Each measurement runs in a fresh process and a fresh store directory. Peak
memory is the growth of the process's peak resident set during the call,
beyond the lines already held in memory.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MEASURE = r"""
import sys, time, tempfile
import varnox_analysis as va

def vm(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0

path, precision = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    lines = f.readlines()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident set to the current one
before = vm("VmRSS:")
with tempfile.TemporaryDirectory(prefix="varnox-import-bench-") as db:
    explorer = va.HeapDumpExplorer(db)
    started = time.perf_counter()
    explorer.import_lines(lines, getattr(va.EstimatorPrecision, precision))
    seconds = time.perf_counter() - started
    del explorer
print(len(lines), seconds, vm("VmHWM:") - before)
"""


def floor(binary, objects, jsonl):
    out = subprocess.run([binary, "--objects", str(objects), "--jsonl", jsonl], check=True,
                         capture_output=True, text=True).stdout
    # "floor: N records in S s: R records/s"
    return float(out.split()[-2])


def measure(jsonl, precision):
    out = subprocess.run([sys.executable, "-c", MEASURE, jsonl, precision], check=True,
                         capture_output=True, text=True).stdout.split()
    records, seconds, peak = int(out[0]), float(out[1]), int(out[2])
    return records / seconds, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", default=str(ROOT / "build/release/import_floor_bench"))
    parser.add_argument("--objects", type=int, nargs="+", default=[400_000, 1_000_000])
    args = parser.parse_args()

    print(f"{'objects':>9} {'floor rec/s':>12} {'NoEstimates rec/s':>18} {'of floor':>9} {'peak MiB':>9} "
          f"{'Exact rec/s':>12} {'peak MiB':>9}")
    for objects in args.objects:
        with tempfile.TemporaryDirectory(prefix="varnox-import-bench-") as tmp:
            jsonl = os.path.join(tmp, "dump.jsonl")
            floor_rate = floor(args.floor, objects, jsonl)
            none_rate, none_peak = measure(jsonl, "NoEstimates")
            exact_rate, exact_peak = measure(jsonl, "Exact")
        print(f"{objects:>9,} {floor_rate:>12,.0f} {none_rate:>18,.0f} {none_rate / floor_rate:>8.0%} "
              f"{none_peak / 2**20:>9.1f} {exact_rate:>12,.0f} {exact_peak / 2**20:>9.1f}")


if __name__ == "__main__":
    main()
