"""Threads that change an argument while a call converts it, and threads
that are detached inside the module when the interpreter shuts down."""

import subprocess
import sys
import sysconfig
import textwrap
import threading

import pytest

import varnox_analysis
from helpers import line
from reliability_support import child_env

EP = varnox_analysis.EstimatorPrecision
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
CALLS = 3000


class SameIteration(set):
    """A set subclass that keeps the set's own iteration."""


# What `avoiding_ids` holds besides the ints another thread keeps adding and
# discarding, and what every call must then give: the path, or the error of
# the one bad element.
MUTATED_SET_CASES = {
    "plain ints": (set, set(), None, None),
    "set subclass": (SameIteration, set(), None, None),
    "a str among them": (set, {"x"}, TypeError, "argument 'avoiding_ids': 'str' object cannot be interpreted as an integer"),
    "-1 among them": (set, {-1}, OverflowError, None),
}


@pytest.mark.threads
@pytest.mark.skipif(not FREE_THREADED, reason="free-threaded build only")
@pytest.mark.parametrize("kind, fixed, error, text", MUTATED_SET_CASES.values(), ids=MUTATED_SET_CASES.keys())
def test_avoiding_ids_changed_by_another_thread(explorer, kind, fixed, error, text):
    explorer.import_lines([line(i, "int", [i + 1]) for i in range(4)], EP.NoEstimates)
    avoiding = kind(fixed)
    stop = threading.Event()

    def mutate():
        k = 0
        while not stop.is_set():
            # Ids no path uses: only the set's size and table change.
            avoiding.add(1000 + k % 64)
            avoiding.discard(1000 + (k + 32) % 64)
            k += 1

    mutator = threading.Thread(target=mutate)
    mutator.start()
    outcomes = {}
    try:
        for _ in range(CALLS):
            try:
                outcome = tuple(s.id for s in explorer.find_path_between_objects(0, 3, avoiding))
            except BaseException as caught:  # noqa: BLE001 - a PanicException is the fault
                outcome = (type(caught).__name__, str(caught))
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    finally:
        stop.set()
        mutator.join()
    if error is None:
        assert outcomes == {(0, 1, 2, 3): CALLS}
    else:
        assert len(outcomes) == 1, outcomes
        [(name, message)] = outcomes
        assert name == error.__name__, outcomes
        assert text is None or message == text


# The child's main thread ends with its own exit status while another thread
# is detached inside the module. A module global's slow finaliser keeps the
# interpreter finalising until that thread has left its detached work and
# re-attaches, which a finalising interpreter answers by ending the thread.
EXIT_PROLOGUE = """
import sys, tempfile, threading, time
import varnox_analysis
from helpers import line
EP = varnox_analysis.EstimatorPrecision

class SlowFinaliser:
    # Keeps what it needs: the module's globals are gone when it runs.
    def __init__(self, explorer, ready):
        self.explorer, self.ready, self.sleep, self.clock = explorer, ready, time.sleep, time.monotonic

    def __del__(self):
        deadline = self.clock() + 300
        while not self.ready(self) and self.clock() < deadline:
            self.sleep(0.01)
        self.sleep(0.5)  # lets the detached thread reach its re-attach

explorer = varnox_analysis.HeapDumpExplorer(tempfile.mkdtemp())
"""

EXIT_CASES = {
    # The pass of an Exact import runs detached; the finaliser waits for it
    # to commit.
    "post-import pass": """
        N = 100_000
        lines = [line(i, "int", [(i * 7919 + 1) % N, (i + 1) % N]) for i in range(N)]
        slow = SlowFinaliser(explorer, lambda self: self.explorer.get_object(0).subtree_size is not None)
        threading.Thread(target=explorer.import_lines, args=(lines, EP.Exact), daemon=True).start()
        while explorer.get_object(0) is None:  # the records are committed, the pass runs
            time.sleep(0.001)
    """,
    # One import holds the writer lock while its generator waits; a second
    # waits detached for the lock. The finaliser lets the first go on: its
    # thread ends at its own re-attach, which gives the lock to the second.
    "writer lock wait": """
        holding, release = threading.Event(), threading.Event()

        def held_lines():
            yield line(1)
            holding.set()
            release.wait(300)
            yield line(2)

        slow = SlowFinaliser(explorer, lambda self, release=release: (release.set(), True)[1])
        threading.Thread(target=explorer.import_lines, args=(held_lines(), EP.Exact), daemon=True).start()
        assert holding.wait(60)
        threading.Thread(target=explorer.import_lines, args=([line(3)], EP.Exact), daemon=True).start()
        time.sleep(0.2)  # lets the second import reach the writer lock
    """,
}


@pytest.mark.threads
@pytest.mark.parametrize("body", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_exit_while_a_thread_is_detached_keeps_the_exit_status(body):
    code = EXIT_PROLOGUE + textwrap.dedent(body) + "sys.exit(5)\n"
    completed = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True,
                               timeout=600)
    assert completed.returncode == 5, completed.stdout + completed.stderr
    assert "terminate called" not in completed.stderr
