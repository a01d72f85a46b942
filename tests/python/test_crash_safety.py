"""SIGKILL at random points of imports: the store stays as of its last commits.

A child process imports rounds of records (one fresh type per round, at
Exact over a store large enough for the post-import pass to take its time)
and is killed while its generator is being iterated, just after the
iteration (in or around the commit) or during the pass, and at random. After
every kill the parent checks the six databases against what the child's
progress messages say can have committed, while a long-lived explorer of its
own keeps the environment open (so later writers must recover LMDB's lock
from the killed one); now and then the parent reopens the directory afresh.
"""

import os
import random
import signal
import subprocess
import time

import varnox_analysis
from reliability_support import (
    CRASH_BASE_OBJECTS,
    CRASH_ROUND_OBJECTS,
    EP,
    LineReader,
    base_lines,
    base_summaries,
    check_crashed_store,
    check_object,
    kill_quietly,
    report,
    spawn,
)

KILLS = 80
REOPEN_EVERY = 10


def parse_progress(lines, written, done, durations):
    for line in lines:
        kind, r, *rest = line.split()
        if kind == "E":
            written.add(int(r))
        elif kind == "D":
            done.add(int(r))
            durations.append(float(rest[0]))


def test_store_consistent_after_sigkill_at_random_points(tmp_path, capsys):
    seed = int(os.environ.get("VARNOX_RELIABILITY_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    db = tmp_path / "store"
    db.mkdir()
    db_path = str(db)
    started = time.monotonic()

    observer = varnox_analysis.HeapDumpExplorer(db_path)
    pass_started = time.monotonic()
    observer.import_lines(base_lines(CRASH_BASE_OBJECTS), EP.Exact)
    base_import_seconds = time.monotonic() - pass_started
    base_rows = base_summaries(CRASH_BASE_OBJECTS)

    # A round's import lasts about as long as a pass over the whole store.
    round_seconds = [base_import_seconds]
    written, done = set(), set()
    outcomes = {}
    present = []
    late_commits = 0
    for kill in range(KILLS):
        mode = rng.choices(["iterating", "after_iteration", "anytime"], weights=[3, 5, 2])[0]
        block_at = rng.randrange(CRASH_ROUND_OBJECTS) if mode == "iterating" else None
        first_round = len(present)
        read_fd, write_fd = os.pipe()
        stderr_path = tmp_path / f"child-{kill}.err"
        with open(stderr_path, "w") as stderr:
            child = spawn(f"crash_child({db_path!r}, {first_round}, {CRASH_BASE_OBJECTS}, {write_fd}, {block_at!r})",
                          pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stderr=stderr)
        os.close(write_fd)
        progress = LineReader(read_fd)
        estimate = sorted(round_seconds)[len(round_seconds) // 2]
        seen_before_kill = []
        try:
            deadline = time.monotonic() + 60
            if mode == "iterating":
                line = progress.next_line(deadline)
                assert line == f"I {first_round}", (line, stderr_path.read_text())
            elif mode == "after_iteration":
                # Half aimed at the commit right after the last item, half
                # spread over the whole pass.
                while (line := progress.next_line(deadline)) is not None and not line.startswith("E"):
                    seen_before_kill.append(line)
                assert line is not None, stderr_path.read_text()
                seen_before_kill.append(line)
                time.sleep(rng.uniform(0, 0.02) if rng.random() < 0.5 else rng.uniform(0, 1.2 * estimate))
            else:
                time.sleep(rng.uniform(0, 0.3 + 2 * estimate))
            assert child.poll() is None, f"child ended by itself:\n{stderr_path.read_text()}"
            child.send_signal(signal.SIGKILL)
        finally:
            kill_quietly(child)
        assert child.returncode == -signal.SIGKILL
        child_written, child_done = set(), set()
        parse_progress(seen_before_kill + progress.drain(), child_written, child_done, round_seconds)
        os.close(read_fd)
        written_before = set(written)
        written |= child_written
        done |= child_done

        if kill % REOPEN_EVERY == REOPEN_EVERY - 1:
            del observer
            observer = varnox_analysis.HeapDumpExplorer(db_path)
        previous = set(present)
        present, summarised = check_crashed_store(observer, CRASH_BASE_OBJECTS, written, done, base_rows, rng)
        # A child killed after its commit's meta page reached the file but
        # before LMDB published the new transaction id in the lock file: the
        # commit is durable, yet a process that kept the environment open
        # sees it only once the next writer has recovered the lock.
        late_commits += len(set(present) - previous - child_written)

        if mode == "iterating":
            assert first_round not in present or first_round in written_before
            outcome = "while iterating"
        elif mode == "after_iteration":
            last = int(seen_before_kill[-1].split()[1])
            if last not in present:
                outcome = "in the import's commit"
            elif last not in summarised:
                outcome = "in the post-import pass"
            else:
                outcome = "after the pass"
        else:
            outcome = "at a random time"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

    # Nothing was skipped: every object of the final store, both sides.
    for summary in observer.get_objects_by_type("All Types", None):
        check_object(observer, summary.id, CRASH_BASE_OBJECTS)
    # The store still takes imports and completes their passes.
    observer.import_lines([], EP.Exact)
    check_crashed_store(observer, CRASH_BASE_OBJECTS, written, done | set(present), base_rows, rng)

    assert outcomes.get("while iterating", 0) >= 5
    assert outcomes.get("in the post-import pass", 0) >= 5
    elapsed = time.monotonic() - started
    report(capsys, f"crash safety: {KILLS} kills survived in {elapsed:.1f} s (seed {seed}), "
                   f"{len(present)} rounds committed, {late_commits} commits seen only after lock recovery; "
                   + ", ".join(f"{n} {o}" for o, n in sorted(outcomes.items())))
