"""Builds a small in-memory shop, dumps this process's heap, imports the dump
with exact subtree sizes and asks the store what holds the memory.

    scripts/example
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import varnox_analysis as va

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dump_heap import write_heap_dump  # noqa: E402

TOP = 10


class Order:
    def __init__(self, customer, lines):
        self.customer = customer
        self.lines = lines


# The workload whose memory the example explains.
catalog = {f"sku-{i:05}": {"name": f"Article {i}", "price": i * 1.25, "tags": ["new"] * (i % 4)}
           for i in range(3000)}
thumbnails = {sku: bytes(512) for sku in list(catalog)[:800]}
orders = [Order(f"customer-{i % 97}", [catalog[f"sku-{(i * 7 + k) % 3000:05}"] for k in range(i % 5 + 1)])
          for i in range(5000)]
session_cache = {"catalog": catalog, "recent": orders[-100:]}
report_cache = [catalog, thumbnails]


def human(n):
    if n is None:
        return "-"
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
    main_module = sys.modules["__main__"]
    with tempfile.TemporaryDirectory(prefix="varnox-example-") as workdir:
        dump_path = os.path.join(workdir, "heap.jsonl")
        db_path = os.path.join(workdir, "store")
        os.mkdir(db_path)

        started = time.perf_counter()
        with open(dump_path, "wb") as out:
            written = write_heap_dump(out)
        dumped = time.perf_counter()

        explorer = va.HeapDumpExplorer(db_path)
        with open(dump_path, "rb") as lines:
            explorer.import_lines(lines, va.EstimatorPrecision.Exact)
        imported = time.perf_counter()

        rows = explorer.get_type_summaries()
        totals = dict(rows)["All Types"]
        print(f"Dumped {written:,} objects of this process in {dumped - started:.2f} s and imported them with exact "
              f"subtree sizes in {imported - dumped:.2f} s: {human(totals.total_size)} in {len(rows) - 1} types.")

        print(f"\nTypes holding the most memory themselves:")
        print(f"  {'type':<34} {'objects':>8} {'own size':>10}")
        by_size = sorted((row for row in rows if row[0] != "All Types"), key=lambda r: -r[1].total_size)
        for name, summary in by_size[:TOP]:
            print(f"  {name:<34} {summary.count:>8,} {human(summary.total_size):>10}")

        labels = {id(catalog): "catalog", id(orders): "orders", id(thumbnails): "thumbnails",
                  id(session_cache): "session_cache", id(report_cache): "report_cache",
                  id(session_cache["recent"]): "session_cache['recent']", id(vars(main_module)): "globals of __main__"}

        def name_of(summary):
            return labels.get(summary.id, describe(summary))

        # Members of one strongly connected component share their subtree size: instances reach their class,
        # the class its methods, the methods their module's globals, so much of a heap is one component.
        print("\nWhat keeps the most memory alive (everything reachable, each object once; references into")
        print("modules are not followed). Objects of one strongly connected component share a line:")
        groups = []
        page = 0
        while len(groups) <= TOP and page < explorer.get_page_count_for_type("All Types"):
            for obj in explorer.get_objects_by_type_ordered_by_size("All Types", True, page):
                if groups and groups[-1][0].subtree_size == obj.subtree_size:
                    groups[-1].append(obj)
                else:
                    groups.append([obj])
            page += 1
        for group in groups[:TOP]:
            first = min(group, key=lambda o: (o.id not in labels, -o.size))
            others = f" and {len(group) - 1:,} more" if len(group) > 1 else ""
            print(f"  {human(first.subtree_size):>10}  {name_of(first)}{others}")

        record = explorer.get_object(id(catalog))
        print(f"\nThe catalog references {len(record.references):,} objects and is referenced by "
              f"{len(record.referrers)}: " + ", ".join(name_of(r) for r in record.referrers))

        path = explorer.find_path_between_objects(id(main_module), id(orders[1234].lines[0]), set())
        print("\nHow the module __main__ reaches the first line of order 1234:")
        for step in path or []:
            print(f"  -> {name_of(step)} ({human(step.size)})")

        common = explorer.find_largest_common_reachable_object(id(session_cache), id(report_cache))
        if common is not None:
            shared = explorer.get_object(common)
            print(f"\nThe largest object that both session_cache and report_cache keep alive: "
                  f"{labels.get(common, shared.type)}, {human(shared.subtree_size)} with everything it reaches.")
        del explorer


if __name__ == "__main__":
    main()
