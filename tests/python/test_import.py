"""import_lines from Python: items, exceptions raised unchanged, atomicity."""

import os
import signal
import subprocess
import sys

import pytest

import varnox_analysis
from helpers import line, run_isolated

EP = varnox_analysis.EstimatorPrecision


class Boom(Exception):
    pass


def stored_ids(explorer):
    return [s.id for s in explorer.get_objects_by_type("All Types", None)]


def test_import_stores_records_and_returns_none(explorer):
    assert explorer.import_lines(iter([line(1), line(2, "str")]), EP.NoEstimates) is None
    assert stored_ids(explorer) == [1, 2]
    assert explorer.get_count_for_type("str") == 1


def test_generator_exception_is_raised_unchanged_and_nothing_stored(explorer):
    error = Boom("third item")

    def lines():
        yield line(1)
        yield line(2)
        yield line(3)
        raise error

    with pytest.raises(Boom) as caught:
        explorer.import_lines(lines(), EP.NoEstimates)
    assert caught.value is error
    assert stored_ids(explorer) == []


def test_iterator_exceptions_are_raised_unchanged(explorer):
    error = ValueError("from __next__")

    class Lines:
        def __init__(self):
            self.taken = 0

        def __iter__(self):
            return self

        def __next__(self):
            self.taken += 1
            if self.taken == 3:
                raise error
            return line(self.taken)

    with pytest.raises(ValueError) as caught:
        explorer.import_lines(Lines(), EP.Low)
    assert caught.value is error

    iter_error = KeyError("from __iter__")

    class NoIterator:
        def __iter__(self):
            raise iter_error

    with pytest.raises(KeyError) as caught:
        explorer.import_lines(NoIterator(), EP.Low)
    assert caught.value is iter_error
    assert stored_ids(explorer) == []


def test_ctrl_c_during_a_list_import_raises_and_stores_nothing(explorer):
    # Taking items from a list runs no Python code, so the import looks for
    # pending signals itself. The alarm's handler is the one behind Ctrl-C.
    items = [line(i) for i in range(600_000)]
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            explorer.import_lines(items, EP.NoEstimates)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert stored_ids(explorer) == []
    assert explorer.get_type_summaries() == []


def test_ctrl_c_while_the_last_writes_are_made_raises_and_stores_nothing(explorer):
    # The last batch of writes is made after the generator has ended and
    # before the commit; a Ctrl-C sent meanwhile from another process, as a
    # terminal sends it, must still stop the import.
    sender = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import os, signal, sys, time\n"
            "if sys.stdin.read(1):\n"
            "    time.sleep(0.05)\n"
            "    os.kill(int(sys.argv[1]), signal.SIGINT)\n",
            str(os.getpid()),
        ],
        stdin=subprocess.PIPE,
    )

    def lines():
        for i in range(1_000_000):
            yield b'{"id":%d,"type":"int","references":[],"size":8}' % i
        sender.stdin.write(b"x")
        sender.stdin.close()

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            explorer.import_lines(lines(), EP.NoEstimates)
    finally:
        if not sender.stdin.closed:
            sender.stdin.close()
        # The signal has been sent once the sender has ended.
        sender.wait(timeout=60)
        signal.signal(signal.SIGINT, previous)
    assert stored_ids(explorer) == []
    assert explorer.get_type_summaries() == []


def test_not_iterable_is_the_interpreters_type_error(explorer):
    with pytest.raises(TypeError) as caught:
        explorer.import_lines(5, EP.NoEstimates)
    assert str(caught.value) == "'int' object is not iterable"


class Bytes(bytes):
    pass


@pytest.mark.parametrize("lines, text", [
    (b'{"id": 1}', "'int' object is not an instance of 'bytes'"),
    ("abc", "'str' object is not an instance of 'bytes'"),
    ([line(1), None], "'None' is not an instance of 'bytes'"),
    ([line(1), bytearray(line(2))], "'bytearray' object is not an instance of 'bytes'"),
    ([line(1), memoryview(line(2))], "'memoryview' object is not an instance of 'bytes'"),
    ([line(1), line(2).decode()], "'str' object is not an instance of 'bytes'"),
])
def test_items_that_are_not_bytes(explorer, lines, text):
    with pytest.raises(TypeError) as caught:
        explorer.import_lines(lines, EP.NoEstimates)
    assert type(caught.value) is TypeError
    assert str(caught.value) == text
    assert stored_ids(explorer) == []


def test_bytes_subclass_and_trailing_newline_accepted(explorer):
    explorer.import_lines([Bytes(line(1)), line(2) + b"\n"], EP.NoEstimates)
    assert stored_ids(explorer) == [1, 2]


@pytest.mark.parametrize("item, text", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b'{\n"id": 3,\n"type": \n}', "expected value at line 4 column 1"),
])
def test_json_error_names_position_within_item(explorer, item, text):
    items = [line(1), line(2), item, line(4), line(5)]
    with pytest.raises(RuntimeError) as caught:
        explorer.import_lines(items, EP.NoEstimates)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == text
    assert stored_ids(explorer) == []


def test_missing_field_is_the_readers_text(explorer):
    with pytest.raises(RuntimeError) as caught:
        explorer.import_lines([b'{"id": 1}'], EP.NoEstimates)
    assert str(caught.value).startswith("missing field `type`")
    assert str(caught.value).endswith(" at line 1 column 9")


def test_store_error_aborts_whole_import(explorer):
    with pytest.raises(RuntimeError) as caught:
        explorer.import_lines([line(1), line(2, "")], EP.NoEstimates)
    assert str(caught.value) == "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"
    assert stored_ids(explorer) == []


def test_each_item_is_released_before_the_next_is_taken(explorer):
    counts = []

    def lines():
        for i in range(1, 4):
            data = line(i)
            yield data
            # Held by `data` and the call's argument only.
            counts.append(sys.getrefcount(data))

    explorer.import_lines(lines(), EP.NoEstimates)
    assert counts == [2, 2, 2]
    assert stored_ids(explorer) == [1, 2, 3]


def test_lines_and_iterator_are_released(explorer):
    items = [line(1)]
    before = sys.getrefcount(items)
    for _ in range(3):
        explorer.import_lines(items, EP.NoEstimates)
    with pytest.raises(TypeError):
        explorer.import_lines([line(2), 3], EP.NoEstimates)
    assert sys.getrefcount(items) == before


@pytest.mark.parametrize("precision", ["NoEstimates", "Low", "Medium", "High", "Exact"])
def test_every_precision(explorer, precision):
    explorer.import_lines([line(1, references=[2], size=3), line(2, size=4)], getattr(EP, precision))
    subtree_size = explorer.get_object(1).subtree_size
    if precision == "NoEstimates":
        assert subtree_size is None
    elif precision == "Exact":
        assert subtree_size == 7
    else:
        assert subtree_size is not None
    assert explorer.get_count_for_type("All Types") == 2


def test_reimport_keeps_the_store(explorer):
    items = [line(1, references=[2]), line(2)]
    explorer.import_lines(items, EP.Exact)
    first = [(name, s.count, s.total_size) for name, s in explorer.get_type_summaries()]
    explorer.import_lines(items, EP.Exact)
    assert [(name, s.count, s.total_size) for name, s in explorer.get_type_summaries()] == first


NESTED_IMPORT_TEXT = (
    "import_lines called from inside another import_lines on this explorer; finish that import first")


def test_import_nested_in_its_own_lines_fails_at_once():
    # Run apart: were the inner call to wait for the writer lock its own
    # thread holds, the child would hang and be killed by the timeout.
    out = run_isolated(f"""
        import tempfile
        import varnox_analysis as va
        from helpers import line

        EP = va.EstimatorPrecision
        TEXT = {NESTED_IMPORT_TEXT!r}

        with tempfile.TemporaryDirectory() as path:
            explorer = va.HeapDumpExplorer(path)
            inner_errors = []

            def failing_lines():
                yield line(1)
                explorer.import_lines([line(9)], EP.NoEstimates)
                yield line(2)

            try:
                explorer.import_lines(failing_lines(), EP.Low)
            except RuntimeError as error:
                assert type(error) is RuntimeError and str(error) == TEXT, repr(error)
            else:
                raise AssertionError("the nested import did not fail")
            assert explorer.get_objects_by_type("All Types", None) == []

            def recovering_lines():
                yield line(1)
                try:
                    explorer.import_lines([line(9)], EP.NoEstimates)
                except RuntimeError as error:
                    inner_errors.append(str(error))
                yield line(2)

            explorer.import_lines(recovering_lines(), EP.Exact)
            assert inner_errors == [TEXT], inner_errors
            assert [s.id for s in explorer.get_objects_by_type("All Types", None)] == [1, 2]
        print("ok")
    """, timeout=60)
    assert out.strip() == "ok"


def test_queries_and_other_stores_work_from_inside_lines(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    explorer = varnox_analysis.HeapDumpExplorer(str(tmp_path / "a"))
    other = varnox_analysis.HeapDumpExplorer(str(tmp_path / "b"))
    explorer.import_lines([line(1)], EP.NoEstimates)
    seen = []

    def lines():
        yield line(2)
        # The outer import's records are not committed yet.
        seen.append(stored_ids(explorer))
        seen.append(explorer.get_object(1).id)
        other.import_lines([line(7)], EP.Exact)
        yield line(3)

    explorer.import_lines(lines(), EP.Low)
    assert seen == [[1], 1]
    assert stored_ids(explorer) == [1, 2, 3]
    assert stored_ids(other) == [7]
