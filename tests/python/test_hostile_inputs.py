"""Hostile inputs through import_lines: huge items, huge counts, deep nesting.

Each case either imports or fails with its exact error, leaves nothing of a
failed call stored, and keeps the importing process's memory bounded: peak
resident memory (VmHWM, reset through clear_refs) may grow by what LMDB
itself holds (its dirty pages and the pages of the data file read through
its map) and by a fixed room, never with the number of items. Every case
runs in a child of its own, whose peak memory is its own.
"""

import pytest

from reliability_support import HOSTILE_CASES, MIB, report, run_child


@pytest.mark.parametrize("name", list(HOSTILE_CASES))
def test_hostile_input(tmp_path, capsys, name):
    try:
        output = run_child(f"hostile_child({str(tmp_path)!r}, {name!r})", timeout=900)
    finally:
        # Up to 2 GiB of data file: not left behind for pytest to keep.
        (tmp_path / "data.mdb").unlink(missing_ok=True)
    figures = {key: float(value) for key, value in (row.split(" ", 1) for row in output.splitlines())}
    report(capsys, f"hostile input, {name}: {figures['seconds']:.1f} s, "
                   f"peak RSS +{figures['hwm_growth'] / MIB:.0f} MiB "
                   f"(anonymous +{figures['anonymous_growth'] / MIB:.0f} MiB, "
                   f"data file {figures['file_size'] / MIB:.0f} MiB)")
    assert figures["hwm_growth"] <= figures["bound"], figures
    if "anonymous_bound" in figures:
        assert figures["anonymous_growth"] <= figures["anonymous_bound"], figures
