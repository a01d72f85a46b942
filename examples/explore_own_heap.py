"""Dumps this process's own heap, imports it with exact subtree sizes and
shows what holds the memory."""

import sys
import tempfile
import time
from pathlib import Path

import varnox_analysis as va

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dump_heap  # noqa: E402

TOP = 12


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def describe(summary):
    text = summary.type
    if summary.value is not None:
        value = summary.value if len(summary.value) <= 40 else summary.value[:37] + "..."
        text += f" {value!r}"
    return text


def main():
    started = time.perf_counter()
    lines = list(dump_heap.iter_heap_lines())
    dumped = time.perf_counter()

    with tempfile.TemporaryDirectory(prefix="varnox-example-") as db_path:
        explorer = va.HeapDumpExplorer(db_path)
        explorer.import_lines(lines, va.EstimatorPrecision.Exact)
        imported = time.perf_counter()

        rows = explorer.get_type_summaries()
        totals = dict(rows)["All Types"]
        print(f"Heap of this process: {totals.count:,} objects, {human(totals.total_size)} "
              f"(dumped in {dumped - started:.2f} s, imported with exact subtree sizes in {imported - dumped:.2f} s)")

        print(f"\nTypes holding the most memory themselves (of {len(rows) - 1} types):")
        print(f"  {'type':<40} {'objects':>9} {'own size':>11}")
        by_size = sorted((row for row in rows if row[0] != "All Types"), key=lambda r: -r[1].total_size)
        for name, summary in by_size[:TOP]:
            print(f"  {name:<40} {summary.count:>9,} {human(summary.total_size):>11}")

        print("\nObjects that keep the most memory alive (subtree size: everything reachable, each object once,")
        print("not following references into modules):")
        largest = explorer.get_objects_by_type_ordered_by_size("All Types", True, 0)
        shown = 0
        for obj in largest:
            if obj.type == "builtins.module":
                continue
            print(f"  {human(obj.subtree_size):>11}  {describe(obj)}  (id {obj.id:#x})")
            shown += 1
            if shown == TOP:
                break

        modules = explorer.get_objects_by_type_ordered_by_size("builtins.module", True, 0)
        if modules:
            print("\nLargest modules by subtree size:")
            for module in modules[:5]:
                record = explorer.get_object(module.id)
                name = next((r.value for r in record.references if r.type == "builtins.str"), None)
                print(f"  {human(module.subtree_size):>11}  module {name or hex(module.id)}")

        if len(largest) >= 2:
            a, b = largest[0], largest[1]
            common = explorer.find_largest_common_reachable_object(a.id, b.id)
            if common is not None:
                shared = explorer.get_object(common)
                print(f"\nThe two largest objects share {describe(shared)} ({human(shared.subtree_size or 0)} subtree).")
            path = explorer.find_path_between_objects(a.id, largest[-1].id, set())
            if path:
                print(f"\nA reference path from the largest object to the {len(largest)}th largest:")
                for step in path:
                    print(f"  -> {describe(step)}")
        del explorer


if __name__ == "__main__":
    main()
