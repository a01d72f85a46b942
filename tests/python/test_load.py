"""Queries from many threads while two other threads import, and reader
slots held by another process.

Each import round adds one batch of a fresh type: a ring of objects that
reference each other (and one base object each). Every query checks that it
answered from one snapshot: a batch is seen whole or not at all, the
aggregate summary row is the sum of the others, and what a thread has seen
once (records, a committed pass) never goes away again.
"""

import os
import subprocess
import time

import pytest

import varnox_analysis
from reliability_support import (
    EP, LMDB_DEFAULT_READERS, QUERY_KINDS, base_lines, kill_quietly, report, run_child, spawn)
from helpers import line

THREADS = 16
IMPORTERS = 2
SECONDS = 20
READERS_FULL = "MDB_READERS_FULL: Environment maxreaders limit reached"


@pytest.mark.threads
def test_queries_from_sixteen_threads_during_exact_imports(tmp_path, capsys):
    seed = int(os.environ.get("VARNOX_RELIABILITY_SEED", time.time_ns() % 1_000_000))
    output = run_child(f"load_child({str(tmp_path)!r}, {THREADS}, {IMPORTERS}, {SECONDS}, {seed})",
                       timeout=SECONDS + 240)
    lines = output.splitlines()
    assert not [row for row in lines if row.startswith("FAILURE")], output
    total, imports = map(int, lines[0].split())
    kinds = dict(row.rsplit(" ", 1) for row in lines[1:])
    # Every query method was exercised, while imports went on.
    assert set(kinds) == set(QUERY_KINDS), kinds
    assert imports >= 3
    per_kind = ", ".join(f"{kind} {n}" for kind, n in sorted(kinds.items()))
    report(capsys, f"load (seed {seed}): {total} queries answered by {THREADS} threads in {SECONDS} s during "
                   f"{imports} Exact imports by {IMPORTERS} threads ({per_kind})")


def plain(value):
    """A result as plain values, for comparing two calls' answers."""
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    fields = {
        varnox_analysis.ObjectRecord: ("id", "type", "references", "referrers", "value", "size", "subtree_size"),
        varnox_analysis.ObjectSummary: ("id", "type", "value", "size", "subtree_size"),
        varnox_analysis.TypeSummary: ("count", "total_size"),
    }.get(type(value))
    if fields is None:
        return value
    return {field: plain(getattr(value, field)) for field in fields}


def query_calls(explorer):
    """One call of every query method, on an object that exists."""
    return {
        "get_object": lambda: explorer.get_object(1),
        "get_type_summaries": explorer.get_type_summaries,
        "get_count_for_type": lambda: explorer.get_count_for_type("base.a"),
        "get_page_count_for_type": lambda: explorer.get_page_count_for_type("base.a"),
        "get_objects_by_type": lambda: explorer.get_objects_by_type("base.a", None),
        "get_objects_by_type_ordered_by_size(size)":
            lambda: explorer.get_objects_by_type_ordered_by_size("base.a", False, 0),
        "get_objects_by_type_ordered_by_size(subtree)":
            lambda: explorer.get_objects_by_type_ordered_by_size("base.a", True, 0),
        "find_path_between_objects": lambda: explorer.find_path_between_objects(1, 2, set()),
        "find_largest_common_reachable_object": lambda: explorer.find_largest_common_reachable_object(1, 2),
    }


def failures(calls):
    """The exception type and text of each call (kept as values, so that no
    traceback keeps the explorer alive)."""
    seen = {}
    for name, call in calls.items():
        try:
            call()
        except Exception as error:  # noqa: BLE001
            seen[name] = (type(error), str(error))
    return seen


@pytest.mark.parametrize("release", ["orderly", "sigkill", "sigkill_then_open_elsewhere"])
def test_reader_slots_held_by_another_process(tmp_path, release):
    db_path = str(tmp_path)
    explorer = varnox_analysis.HeapDumpExplorer(db_path)
    explorer.import_lines(base_lines(300), EP.Exact)
    answers = {name: plain(call()) for name, call in query_calls(explorer).items()}

    holder = spawn(f"reader_slot_holder({db_path!r})", stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n", f"the holder could not take {LMDB_DEFAULT_READERS} slots"
        calls = dict(query_calls(explorer))
        # The import needs no reader slot, its pass does: the records are
        # committed, the pass and its summaries are not.
        calls["import_lines"] = lambda: explorer.import_lines([line(5000, "late")], EP.Exact)
        assert failures(calls) == {name: (RuntimeError, READERS_FULL) for name in calls}
        del calls

        if release == "orderly":
            holder.stdin.write("go\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == "released\n"
            assert holder.wait(timeout=30) == 0
        elif release == "sigkill":
            # A killed holder leaves its slots marked with its pid; opening
            # the directory again frees them.
            kill_quietly(holder)
            del explorer
            explorer = varnox_analysis.HeapDumpExplorer(db_path)
        else:
            # Opening the directory in another process frees them too, while
            # this explorer stays open.
            kill_quietly(holder)
            run_child(f"open_and_close({db_path!r})", timeout=60)
    finally:
        kill_quietly(holder)

    assert {name: plain(call()) for name, call in query_calls(explorer).items()} == answers
    assert explorer.get_object(5000).type == "late"
    assert "late" not in dict(explorer.get_type_summaries())
    explorer.import_lines([], EP.NoEstimates)
    assert explorer.get_count_for_type("late") == 1
