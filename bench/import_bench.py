"""Imports dumps through `import_lines` and compares it with the floors: the
same LMDB writes of the same records, pre-parsed, in C++, once in item order
and once sorted per database (the sort included).

usage: python bench/import_bench.py [--floor PATH] [--objects N ...] [--dump PATH ...]
                                    [--precisions NAME ...] [--repeat R]

The dumps are generated ones of N objects (default one of 1,000,000) and
files of JSON lines, gzip-compressed or not (default the real dump in
shared/data beside the repository, where it is). Every measurement runs in a
fresh process and a fresh store directory, the kinds taking turns, and the
table gives the median of R runs. Peak memory is the growth of the process's
peak resident set during the writes (beyond the lines already held in
memory); peak anonymous memory is the growth of its anonymous resident set,
sampled every 10 ms.
"""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
REAL_DUMP = ROOT.parent / "shared" / "data" / "real-small.jsonl.gz"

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
with tempfile.TemporaryDirectory(prefix="varnox-import-bench-") as db:
    explorer = va.HeapDumpExplorer(db)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set to the current one
    before = vm("VmRSS:")
    print("start", flush=True)
    started = time.perf_counter()
    explorer.import_lines(lines, getattr(va.EstimatorPrecision, precision))
    seconds = time.perf_counter() - started
    peak = vm("VmHWM:") - before
    del explorer
print(len(lines), seconds, peak, flush=True)
"""


def rss_anon(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_sampled(command):
    """Runs `command`, which prints "start" before its timed part; returns its
    last output line and the growth of its anonymous memory after "start"."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "start":
        process.wait()
        raise SystemExit(f"{command[0]}: no start ({process.returncode})")
    base = rss_anon(process.pid)
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.wait(0.01):
            peak[0] = max(peak[0], rss_anon(process.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    out = process.stdout.read().strip().splitlines()
    done.set()
    sampler.join()
    if process.wait() != 0 or not out:
        raise SystemExit(f"{command[0]} failed ({process.returncode})")
    return out[-1], peak[0] - base


def floor(binary, order, jsonl):
    # "floor-ORDER: N records in S s: R records/s, peak P MiB"
    line, anon = run_sampled([binary, "--order", order, "--dump", jsonl])
    words = line.split()
    return float(words[-5]), float(words[-2]) * 2**20, anon


def measure(jsonl, precision):
    line, anon = run_sampled([sys.executable, "-c", MEASURE, jsonl, precision])
    records, seconds, peak = line.split()
    return int(records) / float(seconds), int(peak), anon


def prepare(binary, tmp, objects, dumps):
    """The dumps as plain JSON lines: (label, path)."""
    prepared = []
    for n in objects:
        path = os.path.join(tmp, f"generated-{n}.jsonl")
        subprocess.run([binary, "--order", "none", "--objects", str(n), "--jsonl", path], check=True)
        prepared.append((f"generated, {n:,} objects", path))
    for dump in dumps:
        path = os.path.join(tmp, Path(dump).name.removesuffix(".gz"))
        opener = gzip.open if dump.endswith(".gz") else open
        with opener(dump, "rb") as src, open(path, "wb") as dst:
            shutil.copyfileobj(src, dst)
        prepared.append((Path(dump).name, path))
    return prepared


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", default=str(ROOT / "build/release/import_floor_bench"))
    parser.add_argument("--objects", type=int, nargs="*", default=[1_000_000])
    parser.add_argument("--dump", nargs="*", default=[str(REAL_DUMP)] if REAL_DUMP.exists() else [])
    parser.add_argument("--precisions", nargs="*", default=["NoEstimates", "Exact"])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    kinds = [("floor, same order", lambda j: floor(args.floor, "same", j)),
             ("floor, sorted", lambda j: floor(args.floor, "sorted", j))]
    kinds += [(f"import_lines {p}", lambda j, p=p: measure(j, p)) for p in args.precisions]

    with tempfile.TemporaryDirectory(prefix="varnox-import-bench-") as tmp:
        for label, jsonl in prepare(args.floor, tmp, args.objects, args.dump):
            with open(jsonl, "rb") as f:
                records = sum(1 for _ in f)
            runs = {name: [] for name, _ in kinds}
            for _ in range(args.repeat):
                for name, run in kinds:
                    runs[name].append(run(jsonl))
            median = {name: [statistics.median(r[i] for r in rs) for i in range(3)] for name, rs in runs.items()}
            same, ordered = median["floor, same order"][0], median["floor, sorted"][0]
            print(f"{label}: {records:,} records, median of {args.repeat}")
            print(f"  {'':<26} {'records/s':>10} {'/ sorted':>9} {'/ same':>7} {'peak MiB':>9} {'anon MiB':>9}")
            for name, (rate, peak, anon) in median.items():
                print(f"  {name:<26} {rate:>10,.0f} {rate / ordered:>8.2f}x {rate / same:>6.2f}x "
                      f"{peak / 2**20:>9.1f} {anon / 2**20:>9.1f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
