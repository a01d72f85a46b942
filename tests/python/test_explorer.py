"""The explorer's lifecycle, failures at the boundary and calls from threads."""

import gc
import threading

import pytest

import varnox_analysis
from helpers import line, run_isolated

EP = varnox_analysis.EstimatorPrecision
ALREADY_OPEN = ("environment already open in this program; close it to be able to open it again "
                "with different options")


def test_second_open_refused_until_first_is_gone(tmp_path):
    first = varnox_analysis.HeapDumpExplorer(str(tmp_path))
    first.import_lines([line(1)], EP.NoEstimates)
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            varnox_analysis.HeapDumpExplorer(str(tmp_path))
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == ALREADY_OPEN
    # The same directory under another spelling is the same environment.
    with pytest.raises(RuntimeError):
        varnox_analysis.HeapDumpExplorer(str(tmp_path / "." / ""))
    del first
    gc.collect()
    again = varnox_analysis.HeapDumpExplorer(str(tmp_path))
    assert again.get_object(1).id == 1


def test_open_of_missing_directory_fails(tmp_path):
    with pytest.raises(RuntimeError) as caught:
        varnox_analysis.HeapDumpExplorer(str(tmp_path / "absent"))
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "No such file or directory (os error 2)"


def test_store_errors_are_plain_runtime_errors_with_exact_text(explorer):
    explorer.import_lines([line(1, references=[9]), line(2)], EP.NoEstimates)
    cases = [
        (lambda: explorer.find_path_between_objects(5, 1, set()), "Start ID 5 not found in database"),
        (lambda: explorer.find_path_between_objects(1, 5, set()), "End ID 5 not found in database"),
        (lambda: explorer.find_path_between_objects(1, 2, set()), "Decoding error: Missing record for ID 9"),
        (lambda: explorer.get_object(1), "error while decoding: Decoding error: Missing record for ID 9"),
        (lambda: explorer.find_largest_common_reachable_object(1, 2), "No subtree size in 1"),
        (lambda: explorer.find_largest_common_reachable_object(7, 2), "Object ID 7 not found in database"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == text
        assert caught.value.__cause__ is None
    # Every failure gave its borrow back: the explorer goes on answering.
    assert explorer.get_object(2).id == 2


class PanickingSet(set):
    """A set whose iteration itself fails: a broken invariant of the call."""

    def __iter__(self):
        raise ValueError("iteration broke")


def test_internal_failure_is_panic_exception(explorer):
    explorer.import_lines([line(1)], EP.NoEstimates)
    with pytest.raises(BaseException) as caught:
        try:
            explorer.find_path_between_objects(1, 1, PanickingSet({1}))
        except Exception:  # noqa: BLE001 - must not catch a PanicException
            pytest.fail("PanicException was caught by `except Exception`")
    panic = caught.value
    assert type(panic).__name__ == "PanicException"
    assert type(panic).__bases__ == (BaseException,)
    assert not isinstance(panic, Exception)
    assert str(panic).startswith("set iteration should be infallible")
    assert len(panic.args) == 1
    assert not hasattr(varnox_analysis, "PanicException")
    assert "PanicException" not in varnox_analysis.__all__
    # The class is made once per process; the explorer stays usable.
    with pytest.raises(BaseException) as again:
        explorer.find_path_between_objects(1, 1, PanickingSet())
    assert type(again.value) is type(panic)
    assert [s.id for s in explorer.find_path_between_objects(1, 1, set())] == [1]


def test_methods_check_self(explorer):
    with pytest.raises(TypeError) as caught:
        varnox_analysis.HeapDumpExplorer.get_object(5, 1)
    assert "HeapDumpExplorer" in str(caught.value)


@pytest.mark.threads
def test_threads_query_one_explorer_at_once(explorer):
    explorer.import_lines([line(i, "int", [i + 1]) for i in range(200)], EP.Exact)
    failures = []

    def work():
        try:
            for _ in range(50):
                assert explorer.get_count_for_type("int") == 200
                assert explorer.get_object(10).subtree_size is not None
                assert len(explorer.find_path_between_objects(0, 20, set())) == 21
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.threads
def test_two_imports_from_generators_at_once_both_finish():
    # The second import waits for the writer lock while the first one's
    # generator is suspended; it must wait detached, or the first import (and
    # every other thread) could never go on.
    run_isolated("""
        import tempfile, threading, time
        import varnox_analysis
        from helpers import line
        EP = varnox_analysis.EstimatorPrecision

        explorer = varnox_analysis.HeapDumpExplorer(tempfile.mkdtemp())
        first_started, release = threading.Event(), threading.Event()
        errors = []

        def first_lines():
            yield line(1)
            first_started.set()
            assert release.wait(60)
            yield line(2, references=[3])

        def second_lines():
            yield line(3)
            yield line(4, references=[1])

        def run(lines):
            try:
                explorer.import_lines(lines, EP.Exact)
            except BaseException as error:
                errors.append(error)

        first = threading.Thread(target=run, args=(first_lines(),), daemon=True)
        first.start()
        assert first_started.wait(60)
        second = threading.Thread(target=run, args=(second_lines(),), daemon=True)
        second.start()
        time.sleep(0.2)  # lets the second import reach the writer lock
        assert explorer.get_object(1) is None  # not committed yet, and this thread runs
        release.set()
        first.join(60)
        second.join(60)
        assert not first.is_alive() and not second.is_alive()
        assert errors == [], errors
        assert explorer.get_count_for_type("All Types") == 4
        assert explorer.get_object(2).subtree_size == 2 * 8
    """)


@pytest.mark.threads
def test_query_during_exact_import_sees_old_summaries():
    run_isolated("""
        import tempfile, threading
        import varnox_analysis
        from helpers import line
        EP = varnox_analysis.EstimatorPrecision

        explorer = varnox_analysis.HeapDumpExplorer(tempfile.mkdtemp())
        explorer.import_lines([line(1, "A")], EP.NoEstimates)
        rows = lambda: [(name, s.count) for name, s in explorer.get_type_summaries()]
        before = rows()
        assert before == [("A", 1), ("All Types", 1)]

        started, release = threading.Event(), threading.Event()
        errors = []

        def lines():
            yield line(2, "B", references=[1])
            started.set()
            assert release.wait(60)
            yield line(3, "B")

        def run():
            try:
                explorer.import_lines(lines(), EP.Exact)
            except BaseException as error:
                errors.append(error)

        importer = threading.Thread(target=run, daemon=True)
        importer.start()
        assert started.wait(60)
        assert rows() == before
        assert explorer.get_objects_by_type_ordered_by_size("All Types", True, None) == []
        release.set()
        importer.join(60)
        assert not importer.is_alive()
        assert errors == [], errors
        assert rows() == [("A", 1), ("All Types", 3), ("B", 2)]
    """)
