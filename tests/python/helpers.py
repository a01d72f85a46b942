"""Helpers shared by the tests."""

import json
import os
import subprocess
import sys
import textwrap


def line(obj_id, type_name="int", references=(), size=8, value=None, subtree_size=None):
    """One import item: a record in its JSON object form, as bytes."""
    record = {"id": obj_id, "type": type_name, "references": list(references), "value": value, "size": size}
    if subtree_size is not None:
        record["subtree_size"] = subtree_size
    return json.dumps(record).encode()


def run_isolated(code, timeout=120):
    """Runs `code` in a fresh interpreter that sees the same varnox_analysis.

    For tests whose fault would be a deadlock: a hung child is killed by the
    timeout and the test fails instead of hanging the run."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout
