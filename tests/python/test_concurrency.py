"""Threads that are detached inside the module when the interpreter shuts
down."""

import subprocess
import sys
import textwrap

import pytest

import varnox_analysis
from helpers import line
from reliability_support import child_env

EP = varnox_analysis.EstimatorPrecision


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
