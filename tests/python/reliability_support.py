"""Support for the reliability tests: child processes, fast record lines,
memory readings and the figures the tests print.

The crash and load workloads run in child interpreters (so that a kill, a
crash or a deadlock ends a child, not the test run); the children import this
module, so everything they run lives here."""

import ctypes
import ctypes.util
import itertools
import os
import random
import select
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import traceback

import varnox_analysis

EP = varnox_analysis.EstimatorPrecision

# Under the sanitizer runs (scripts/sanitize preloads the runtime into the
# interpreter; scripts/tsan runs an interpreter built with ThreadSanitizer)
# the store's code is several times slower and the allocator keeps freed
# memory in quarantine: the workloads shrink their stores and the memory
# bounds get the quarantine's room.
UNDER_SANITIZER = ("libasan" in os.environ.get("LD_PRELOAD", "")
                   or "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""))
MIB = 1 << 20


def report(capsys, text):
    """Writes one figure to the terminal, past pytest's capture."""
    with capsys.disabled():
        print(f"\n[reliability] {text}", flush=True)


def child_env():
    """The environment of a child interpreter that sees the same modules."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def spawn(call, **popen_arguments):
    """Starts `python -c "import reliability_support as s; s.<call>"`."""
    code = f"import reliability_support as s; s.{call}"
    return subprocess.Popen([sys.executable, "-c", code], env=child_env(), **popen_arguments)


def run_child(call, timeout):
    """Runs a child to its end; fails with its output unless it exits 0."""
    completed = subprocess.run(
        [sys.executable, "-c", f"import reliability_support as s; s.{call}"],
        env=child_env(), capture_output=True, text=True, timeout=timeout)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout


class LineReader:
    """Lines written by a child into a pipe, read with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""
        self.eof = False

    def _fill(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return False
        chunk = os.read(self.fd, 65536)
        if not chunk:
            self.eof = True
        self.buffer += chunk
        return True

    def next_line(self, deadline):
        """The next line, or None at the end of the pipe or past `deadline`."""
        while b"\n" not in self.buffer:
            if self.eof or not self._fill(deadline - time.monotonic()):
                return None
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def drain(self, timeout=10):
        """Every line still to come, up to the end of the pipe."""
        deadline = time.monotonic() + timeout
        lines = []
        while True:
            line = self.next_line(deadline)
            if line is None:
                return lines
            lines.append(line)


# ---------------------------------------------------------------------------
# Memory readings of the running process.

def memory_status():
    """VmHWM, VmRSS, RssAnon and RssFile of this process, in bytes."""
    fields = {}
    with open("/proc/self/status") as status:
        for row in status:
            key, _, rest = row.partition(":")
            if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
                fields[key] = int(rest.split()[0]) * 1024
    return fields


def reset_peak_rss():
    """Resets VmHWM to the current resident size."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


class AnonymousPeak:
    """Samples RssAnon in a thread: the peak of anonymous memory, which unlike
    VmHWM leaves out the pages of the memory-mapped data file."""

    def __init__(self, interval=0.02):
        self.interval = interval
        self.peak = memory_status()["RssAnon"]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, memory_status()["RssAnon"])
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, memory_status()["RssAnon"])


# ---------------------------------------------------------------------------
# The crash workload: a base store, then rounds of one fresh type each.

CRASH_BASE_OBJECTS = 15_000 if UNDER_SANITIZER else 60_000
CRASH_ROUND_OBJECTS = 1_000
CRASH_ROUND_FIRST_ID = 10_000_000
BASE_TYPES = ("base.a", "base.b", "base.c")


def base_references(i, n):
    # Long chains closed into cycles by the strided reference: enough
    # strongly connected structure for the exact pass to take its time.
    return [(i * 7 + 1) % n] + ([i - 1] if i % 5 else [])


def base_size(i):
    return 16 + i % 50


def base_lines(n):
    for i in range(n):
        refs = b",".join(b"%d" % r for r in base_references(i, n))
        yield b'{"id":%d,"type":"%s","references":[%s],"value":null,"size":%d}' % (
            i, BASE_TYPES[i % 3].encode(), refs, base_size(i))


def base_summaries(n):
    """The expected type_summaries rows of the base store: name -> (count, total)."""
    rows = {name: [0, 0] for name in BASE_TYPES}
    for i in range(n):
        rows[BASE_TYPES[i % 3]][0] += 1
        rows[BASE_TYPES[i % 3]][1] += base_size(i)
    return {name: tuple(row) for name, row in rows.items()}


def round_type(r):
    return f"round-{r:04d}"


def round_ids(r, k=CRASH_ROUND_OBJECTS, first=CRASH_ROUND_FIRST_ID):
    return range(first + r * k, first + (r + 1) * k)


def round_size(r, j):
    return 1 + (r * 31 + j * 7) % 97


def round_total(r, k=CRASH_ROUND_OBJECTS):
    return sum(round_size(r, j) for j in range(k))


def round_line(r, j, n_base, k=CRASH_ROUND_OBJECTS, first=CRASH_ROUND_FIRST_ID):
    # A ring through the round's objects, each also referencing one base object.
    obj_id = first + r * k + j
    following = first + r * k + (j + 1) % k
    return b'{"id":%d,"type":"%s","references":[%d,%d],"value":"r%dj%d","size":%d}' % (
        obj_id, round_type(r).encode(), following, (r * k + j) % n_base, r, j, round_size(r, j))


def crash_child(db_path, first_round, n_base, progress_fd, block_at):
    """Imports rounds from `first_round` on, each at Exact, until killed.

    Writes to `progress_fd`: "I r" when blocking inside round r's iteration
    (only when `block_at` is an item index: the first round then stops there),
    "E r" when round r's generator has yielded its last item (the commit comes
    next), "D r seconds" when round r's import_lines has returned."""
    explorer = varnox_analysis.HeapDumpExplorer(db_path)
    r = first_round
    while True:
        def lines():
            for j in range(CRASH_ROUND_OBJECTS):
                if block_at is not None and r == first_round and j == block_at:
                    os.write(progress_fd, b"I %d\n" % r)
                    time.sleep(120)  # the parent kills us here
                yield round_line(r, j, n_base)
            os.write(progress_fd, b"E %d\n" % r)

        started = time.monotonic()
        explorer.import_lines(lines(), EP.Exact)
        os.write(progress_fd, b"D %d %f\n" % (r, time.monotonic() - started))
        r += 1


def check_crashed_store(explorer, n_base, rounds_written, rounds_done, base_rows, sample_rng):
    """Checks the store after a kill; returns (rounds present, rounds summarised).

    `rounds_written`: the rounds whose generator ran to its end (only those can
    have committed); `rounds_done`: the rounds whose import_lines returned
    (those must be complete, with their pass)."""
    k = CRASH_ROUND_OBJECTS
    candidates = sorted(rounds_written | rounds_done)
    upper = (candidates[-1] + 2) if candidates else 1

    # One fresh type per round: its records are all there or none is.
    present = []
    for r in range(upper):
        members = explorer.get_objects_by_type(round_type(r), None)
        assert len(members) in (0, k), f"round {r}: {len(members)} of {k} records"
        if members:
            assert sorted(s.id for s in members) == list(round_ids(r)), f"round {r}: wrong ids"
            present.append(r)
    assert present == list(range(len(present))), f"rounds present are not a prefix: {present}"
    assert set(present) <= rounds_written | rounds_done, f"uncommitted rounds present: {present}"
    assert rounds_done <= set(present), f"finished rounds missing: {rounds_done - set(present)}"

    # type_summaries as of the last committed pass, which counted every round
    # committed before it: a prefix of the rounds present. The rounds after
    # it are those whose passes were all killed (each pass also counts the
    # rounds of the killed passes before it).
    rows = {name: (s.count, s.total_size) for name, s in explorer.get_type_summaries()}
    summarised = sorted(int(name[len("round-"):]) for name in rows if name.startswith("round-"))
    assert summarised == present[:len(summarised)], f"summarised {summarised} of present {present}"
    assert rounds_done <= set(summarised), f"finished rounds without summaries: {rounds_done - set(summarised)}"
    expected = dict(base_rows)
    for r in summarised:
        expected[round_type(r)] = (k, round_total(r))
    expected["All Types"] = (sum(c for c, _ in expected.values()), sum(t for _, t in expected.values()))
    assert rows == expected

    # The pass is all or nothing too: subtree sizes and their index.
    for r in present:
        by_subtree = explorer.get_objects_by_type_ordered_by_size(round_type(r), True, None)
        sizes = {s.subtree_size for s in explorer.get_objects_by_type(round_type(r), None)}
        if r in summarised:
            assert sorted(s.id for s in by_subtree) == list(round_ids(r)), f"round {r}: subtree index"
            # One ring, one reachable set: one exact size for all of them.
            assert len(sizes) == 1 and None not in sizes, f"round {r}: subtree sizes {sizes}"
        else:
            assert by_subtree == [] and sizes == {None}, f"round {r}: pass effects without its commit"

    # Every listed id has a record that decodes (the page queries load every
    # one of them and fail with "Missing record" otherwise).
    all_ids = set(range(n_base)).union(*(round_ids(r) for r in present))
    listed = explorer.get_objects_by_type("All Types", None)
    assert len(listed) == len(all_ids) and {s.id for s in listed} == all_ids
    by_size = explorer.get_objects_by_type_ordered_by_size("All Types", False, None)
    assert len(by_size) == len(all_ids) and {s.id for s in by_size} == all_ids
    by_subtree = explorer.get_objects_by_type_ordered_by_size("All Types", True, None)
    assert {s.id for s in by_subtree} == set(range(n_base)).union(*(round_ids(r) for r in summarised))

    # get_object loads both sides of `referrers` and every reference: all of
    # the last rounds' objects and a sample of the rest.
    targets = [i for r in present[-2:] for i in round_ids(r)]
    targets += sample_rng.sample(sorted(all_ids), min(2000, len(all_ids)))
    for obj_id in targets:
        check_object(explorer, obj_id, n_base)
    return present, summarised


def check_object(explorer, obj_id, n_base):
    record = explorer.get_object(obj_id)
    assert record is not None and record.id == obj_id
    if obj_id >= CRASH_ROUND_FIRST_ID:
        offset = obj_id - CRASH_ROUND_FIRST_ID
        r, j = divmod(offset, CRASH_ROUND_OBJECTS)
        following = CRASH_ROUND_FIRST_ID + r * CRASH_ROUND_OBJECTS + (j + 1) % CRASH_ROUND_OBJECTS
        assert [s.id for s in record.references] == [following, offset % n_base]
        preceding = CRASH_ROUND_FIRST_ID + r * CRASH_ROUND_OBJECTS + (j - 1) % CRASH_ROUND_OBJECTS
        assert [s.id for s in record.referrers] == [preceding]
        assert record.value == f"r{r}j{j}"
    else:
        assert [s.id for s in record.references] == base_references(obj_id, n_base)


# ---------------------------------------------------------------------------
# The load workload: query threads against importing threads.

LOAD_BASE_OBJECTS = 5_000 if UNDER_SANITIZER else 20_000
LOAD_BATCH_OBJECTS = 1_500
LOAD_FIRST_ID = 20_000_000


class Visibility:
    """What one query thread has seen of each batch; nothing is ever deleted,
    so what was seen once must be seen by every later call."""

    def __init__(self):
        self.records = set()   # batches whose records were seen
        self.pass_done = set()  # batches whose pass was seen committed


def batch_type(r):
    return f"batch-{r:04d}"


def batch_ids(r):
    return range(LOAD_FIRST_ID + r * LOAD_BATCH_OBJECTS, LOAD_FIRST_ID + (r + 1) * LOAD_BATCH_OBJECTS)


def batch_lines(r, n_base):
    return [round_line(r, j, n_base, LOAD_BATCH_OBJECTS, LOAD_FIRST_ID).replace(
        round_type(r).encode(), batch_type(r).encode()) for j in range(LOAD_BATCH_OBJECTS)]


def batch_total(r):
    return round_total(r, LOAD_BATCH_OBJECTS)


class LoadState:
    def __init__(self, n_base):
        self.n_base = n_base
        self.base_rows = base_summaries(n_base)
        self.next_batch = 0
        self.started = 0        # the highest batch whose import has begun
        self.completed = 0      # batches whose import_lines returned
        self.stop = threading.Event()
        self.failures = []
        self.counts = {}
        self.lock = threading.Lock()


QUERY_KINDS = (
    "get_objects_by_type", "get_objects_by_type(page)", "ordered_by_size(size)", "ordered_by_size(subtree)",
    "get_type_summaries", "get_count_for_type+get_page_count_for_type", "get_object", "find_path_between_objects",
    "find_largest_common_reachable_object", "get_objects_by_type(All Types)")


def query_once(explorer, state, seen, rng):
    """One random query on a random batch, checked; returns its name."""
    k = LOAD_BATCH_OBJECTS
    r = rng.randrange(state.started + 1)  # up to the batch being imported
    name = batch_type(r)
    ids = batch_ids(r)
    kind = rng.randrange(10)

    if kind == 0:
        members = explorer.get_objects_by_type(name, None)
        assert len(members) in (0, k), f"{name}: {len(members)} of {k}"
        if members:
            assert [s.id for s in members] == sorted(ids, key=lambda i: i.to_bytes(8, "little"))
            seen.records.add(r)
        else:
            assert r not in seen.records, f"{name} disappeared"
        return "get_objects_by_type"
    if kind == 1:
        page = rng.randrange(3)
        members = explorer.get_objects_by_type(name, page)
        full = [1000, k - 1000, 0][page]
        assert len(members) in (0, full), f"{name} page {page}: {len(members)}"
        if full and not members:
            assert r not in seen.records, f"{name} disappeared"
        return "get_objects_by_type(page)"
    if kind == 2:
        members = explorer.get_objects_by_type_ordered_by_size(name, False, None)
        assert len(members) in (0, k)
        if members:
            assert {s.id for s in members} == set(ids)
            assert all(a.size >= b.size for a, b in zip(members, members[1:]))
            seen.records.add(r)
        else:
            assert r not in seen.records, f"{name} disappeared"
        return "ordered_by_size(size)"
    if kind == 3:
        page = rng.choice([None, 0])
        members = explorer.get_objects_by_type_ordered_by_size(name, True, page)
        assert len(members) in (0, k if page is None else 1000)
        if members:
            assert {s.subtree_size for s in members} != {None}
            assert len({s.subtree_size for s in members}) == 1, "one ring, one subtree size"
            seen.pass_done.add(r)
            seen.records.add(r)
        else:
            assert r not in seen.pass_done, f"{name} lost its subtree index"
        return "ordered_by_size(subtree)"
    if kind == 4:
        rows = explorer.get_type_summaries()
        table = {row_name: (s.count, s.total_size) for row_name, s in rows}
        assert len(table) == len(rows)
        others = [v for row_name, v in table.items() if row_name != "All Types"]
        assert table["All Types"] == (sum(c for c, _ in others), sum(t for _, t in others) % (1 << 64))
        for base_name, row in state.base_rows.items():
            assert table[base_name] == row
        for row_name, row in table.items():
            if row_name.startswith("batch-"):
                b = int(row_name[len("batch-"):])
                assert row == (k, batch_total(b)), f"{row_name}: {row}"
                seen.pass_done.add(b)
                seen.records.add(b)
        assert all(batch_type(b) in table for b in seen.pass_done), "a summary row disappeared"
        return "get_type_summaries"
    if kind == 5:
        # Two calls, two snapshots: a pass may commit between them, never
        # the other way round.
        count = explorer.get_count_for_type(name)
        pages = explorer.get_page_count_for_type(name)
        assert count in (0, k) and pages in (0, 2)
        if count:
            assert pages == 2
            seen.pass_done.add(r)
        else:
            assert r not in seen.pass_done
        return "get_count_for_type+get_page_count_for_type"
    if kind == 6:
        obj_id = rng.choice(ids)
        record = explorer.get_object(obj_id)
        if record is None:
            assert r not in seen.records, f"{obj_id} disappeared"
        else:
            j = obj_id - ids[0]
            assert record.type == name
            assert [s.id for s in record.references] == [ids[(j + 1) % k], (r * k + j) % state.n_base]
            assert [s.id for s in record.referrers] == [ids[(j - 1) % k]]
            seen.records.add(r)
        return "get_object"
    if kind == 7:
        start, end = rng.choice(ids), rng.choice(ids)
        try:
            path = explorer.find_path_between_objects(start, end, set())
        except RuntimeError as error:
            assert type(error) is RuntimeError and str(error) == f"Start ID {start} not found in database"
            assert r not in seen.records
        else:
            # Along the ring: base objects never lead back into a batch.
            steps = (end - start) % k
            assert [s.id for s in path] == [ids[(start - ids[0] + n) % k] for n in range(steps + 1)]
            seen.records.add(r)
        return "find_path_between_objects"
    if kind == 8:
        a, b = rng.choice(ids), rng.choice(ids)
        try:
            found = explorer.find_largest_common_reachable_object(a, b)
        except RuntimeError as error:
            assert type(error) is RuntimeError
            if str(error) == f"Object ID {a} not found in database":
                assert r not in seen.records
            else:
                assert str(error) == f"No subtree size in {a}", repr(error)
                assert r not in seen.pass_done
                seen.records.add(r)
        else:
            assert found in ids, f"{found} is not in {name}"
            seen.pass_done.add(r)
            seen.records.add(r)
        return "find_largest_common_reachable_object"
    # A page of the aggregate key: every object listed there has its record.
    page = rng.randrange(max(1, (state.n_base + state.started * k) // 1000))
    members = explorer.get_objects_by_type("All Types", page)
    assert len(members) <= 1000
    return "get_objects_by_type(All Types)"


def query_loop(explorer, state, seed):
    rng = random.Random(seed)
    seen = Visibility()
    counts = {}
    try:
        while not state.stop.is_set():
            kind = query_once(explorer, state, seen, rng)
            counts[kind] = counts.get(kind, 0) + 1
    except BaseException as error:  # noqa: BLE001 - reported by the parent, PanicException included
        with state.lock:
            state.failures.append(f"{type(error).__name__}: {error}\n{traceback.format_exc()}")
        state.stop.set()
    with state.lock:
        for kind, n in counts.items():
            state.counts[kind] = state.counts.get(kind, 0) + n


def import_loop(explorer, state):
    try:
        while not state.stop.is_set():
            with state.lock:
                r = state.next_batch
                state.next_batch += 1
                state.started = max(state.started, r)
            # A generator, not a list iterator: its bytecode lets the other
            # threads in while the import's write transaction is half done.
            items = batch_lines(r, state.n_base)
            explorer.import_lines((item for item in items), EP.Exact)
            with state.lock:
                state.completed += 1
    except BaseException as error:  # noqa: BLE001
        with state.lock:
            state.failures.append(f"import: {type(error).__name__}: {error}\n{traceback.format_exc()}")
        state.stop.set()


def load_child(db_path, threads, importers, seconds, seed):
    """Runs the load and prints "queries imports" and each kind's count.

    With two importers one waits for LMDB's writer lock while the other
    iterates its items, which needs the interpreter: the wait must not hold
    the interpreter up."""
    explorer = varnox_analysis.HeapDumpExplorer(db_path)
    state = LoadState(LOAD_BASE_OBJECTS)
    explorer.import_lines(base_lines(LOAD_BASE_OBJECTS), EP.Exact)
    writers = [threading.Thread(target=import_loop, args=(explorer, state)) for _ in range(importers)]
    workers = [threading.Thread(target=query_loop, args=(explorer, state, seed * 1000 + t)) for t in range(threads)]
    for thread in workers + writers:
        thread.start()
    state.stop.wait(seconds)
    state.stop.set()
    for thread in workers + writers:
        thread.join()
    total = sum(state.counts.values())
    print(f"{total} {state.completed}")
    for kind, n in sorted(state.counts.items()):
        print(f"{kind} {n}")
    for failure in state.failures:
        print(f"FAILURE {failure}")


# ---------------------------------------------------------------------------
# LMDB reader slots held from another process through the system's library.

MDB_NOTLS = 0x200000
MDB_RDONLY = 0x20000
MDB_READERS_FULL = -30790
LMDB_DEFAULT_READERS = 126


def load_lmdb():
    lib = ctypes.CDLL(ctypes.util.find_library("lmdb") or "liblmdb.so.0")
    lib.mdb_env_create.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.mdb_env_set_mapsize.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.mdb_env_open.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint]
    lib.mdb_env_close.argtypes = [ctypes.c_void_p]
    lib.mdb_txn_begin.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p)]
    lib.mdb_txn_abort.argtypes = [ctypes.c_void_p]
    return lib


def reader_slot_holder(db_path):
    """Takes every reader slot of the environment; prints "held" and waits
    for a line on stdin, then gives them back and prints "released"."""
    lib = load_lmdb()
    env = ctypes.c_void_p()
    assert lib.mdb_env_create(ctypes.byref(env)) == 0
    assert lib.mdb_env_set_mapsize(env, 64 << 30) == 0
    assert lib.mdb_env_open(env, db_path.encode(), MDB_NOTLS, 0o600) == 0
    txns = []
    for _ in range(LMDB_DEFAULT_READERS):
        txn = ctypes.c_void_p()
        rc = lib.mdb_txn_begin(env, None, MDB_RDONLY, ctypes.byref(txn))
        assert rc == 0, rc
        txns.append(txn)
    extra = ctypes.c_void_p()
    assert lib.mdb_txn_begin(env, None, MDB_RDONLY, ctypes.byref(extra)) == MDB_READERS_FULL
    print("held", flush=True)
    sys.stdin.readline()
    for txn in txns:
        lib.mdb_txn_abort(txn)
    lib.mdb_env_close(env)
    print("released", flush=True)


def kill_quietly(process):
    if process.poll() is None:
        process.send_signal(signal.SIGKILL)
    process.wait()


# ---------------------------------------------------------------------------
# Hostile inputs: each case is imported in a child of its own, which measures
# its memory and checks the store afterwards.

# LMDB keeps at most this many dirty pages of a write transaction in memory
# and writes the rest out to the data file (spills) before it takes more.
LMDB_DIRTY_PAGES_MAX = (1 << 17) - 1
LMDB_DIRTY_LIMIT = LMDB_DIRTY_PAGES_MAX * os.sysconf("SC_PAGE_SIZE")
# What the sanitizer's allocator may keep of freed memory (its quarantine)
# and its shadow of what the store holds.
SANITIZER_ROOM = 768 * MIB if UNDER_SANITIZER else 0

HUGE_VALUE_BYTES = 100 * MIB
MANY_REFERENCES = 1_000_000
DEEP_LEVELS = 1_000_000
TINY_RECORDS = 10_000_000


def tiny_lines(count, first=0):
    fmt = b'[%d,"t",[],null,1,null]'
    for i in range(first, first + count):
        yield fmt % i


def huge_value_item(obj_id, tail=b""):
    # 100 MiB of printable text, with `tail` just before the closing quote.
    value = (b"0123456789abcdef" * (HUGE_VALUE_BYTES // 16))[: HUGE_VALUE_BYTES - len(tail)] + tail
    head = b'{"id":%d,"type":"huge","references":[],"size":7,"value":"' % obj_id
    return head + value + b'"}', len(head) + len(value) + 1


def many_references_item():
    refs = b",".join(b"%d" % i for i in range(1, MANY_REFERENCES + 1))
    return b'{"id":0,"type":"t","references":[' + refs + b'],"size":1}'


class HostileCase:
    """items: the import's iterable (built before the measurement starts);
    error: the exact text, or None when the import must succeed; check: run
    on the explorer afterwards; bound(file_size): the allowed growth of
    VmHWM, which counts the pages of the mapped data file that LMDB touched;
    anonymous_bound: the allowed growth of anonymous memory, or None."""

    def __init__(self, items, precision, error, check, bound, anonymous_bound=None):
        self.items, self.precision, self.error, self.check = items, precision, error, check
        self.bound, self.anonymous_bound = bound, anonymous_bound


def assert_nothing_stored(explorer, ids):
    assert explorer.get_type_summaries() == []
    assert explorer.get_objects_by_type("All Types", None) == []
    assert all(explorer.get_object(i) is None for i in ids)


def check_huge_value(explorer):
    record = explorer.get_object(1)
    assert record.value == huge_value_item(1)[0][-HUGE_VALUE_BYTES - 2:-2].decode()
    assert record.subtree_size == 7


def check_many_references(explorer):
    assert [s.id for s in explorer.get_object(1).referrers] == [0]
    assert [s.id for s in explorer.get_object(MANY_REFERENCES).referrers] == [0]
    try:
        explorer.get_object(0)
    except RuntimeError as error:
        assert str(error) == "error while decoding: Decoding error: Missing record for ID 2"
    else:
        raise AssertionError("references without records must fail get_object")
    # The exact pass skips the references that have no record.
    top = explorer.get_objects_by_type_ordered_by_size("t", True, None)
    assert [(s.id, s.subtree_size) for s in top] == [(0, 111), (MANY_REFERENCES, 100), (1, 10)]


def check_many_references_aborted(explorer):
    assert_nothing_stored(explorer, [0, 1, MANY_REFERENCES])
    # Not one of the million referrer pairs was kept.
    explorer.import_lines([b'[1,"t",[],null,10,null]'], EP.NoEstimates)
    assert explorer.get_object(1).referrers == []


def check_deep(explorer):
    record = explorer.get_object(1)
    assert (record.type, record.references, record.size, record.value) == ("t", [], 1, None)
    assert explorer.get_count_for_type("t") == 1


def check_tiny(count):
    def check(explorer):
        assert explorer.get_count_for_type("All Types") == count
        assert explorer.get_page_count_for_type("t") == count // 1000
        assert explorer.get_object(count - 1).id == count - 1
        assert len(explorer.get_objects_by_type("t", count // 1000 - 1)) == 1000
    return check


def deep_item(extra):
    return b'{"id":1,"type":"t","references":[],"size":1,"extra":' + extra + b'}'


# Growth allowed for the small cases: the interpreter's own room.
FEW_MIB = 64 * MIB
# LMDB's dirty pages, the data file's pages it read through its map, and
# room for the interpreter; nothing that grows with the number of items.
SPILL_ANONYMOUS = LMDB_DIRTY_LIMIT + 192 * MIB


def spill_bound(file_size):
    return LMDB_DIRTY_LIMIT + file_size + 256 * MIB


def huge_value_case():
    # The item, the parsed text, its JSON and LMDB's overflow pages, once
    # for the import and once for the pass's rewrite of the record.
    return HostileCase([huge_value_item(1)[0], b'[2,"t",[],null,1,null]'], EP.Exact, None, check_huge_value,
                       lambda file_size: 6 * HUGE_VALUE_BYTES)


def huge_value_not_utf8_case():
    item, column = huge_value_item(1, b"\xff")
    return HostileCase([b'[2,"t",[],null,1,null]', item], EP.Exact,
                       f"invalid unicode code point at line 1 column {column}",
                       lambda explorer: assert_nothing_stored(explorer, [1, 2]),
                       lambda file_size: 3 * HUGE_VALUE_BYTES)


def many_references_case():
    items = [many_references_item(), b'[1,"t",[],null,10,null]', b'[%d,"t",[],null,100,null]' % MANY_REFERENCES]
    return HostileCase(items, EP.Exact, None, check_many_references, lambda file_size: 256 * MIB)


def many_references_then_bad_case():
    return HostileCase([many_references_item(), b'[1,"t",[],null,10,null]', b""], EP.Exact,
                       "EOF while parsing a value at line 1 column 0", check_many_references_aborted,
                       lambda file_size: 256 * MIB)


def deep_array_case():
    return HostileCase([deep_item(b"[" * DEEP_LEVELS + b"]" * DEEP_LEVELS)], EP.Exact, None, check_deep,
                       lambda file_size: FEW_MIB)


def deep_mixed_case():
    extra = b'{"a":[' * (DEEP_LEVELS // 2) + b"]}" * (DEEP_LEVELS // 2)
    return HostileCase([deep_item(extra)], EP.Exact, None, check_deep, lambda file_size: FEW_MIB)


def deep_unclosed_case():
    unclosed = deep_item(b"[" * DEEP_LEVELS)[:-1]
    return HostileCase([b'[2,"t",[],null,1,null]', unclosed], EP.Exact,
                       f"EOF while parsing a list at line 1 column {len(unclosed)}",
                       lambda explorer: assert_nothing_stored(explorer, [1, 2]), lambda file_size: FEW_MIB)


def deep_references_case():
    prefix = b'{"id":1,"type":"t","references":['
    item = prefix + b"[" * DEEP_LEVELS + b"]" * (DEEP_LEVELS + 1) + b',"size":1}'
    return HostileCase([item], EP.Exact, f"invalid type: sequence, expected u64 at line 1 column {len(prefix)}",
                       lambda explorer: assert_nothing_stored(explorer, [1]), lambda file_size: FEW_MIB)


def tiny_records_case():
    return HostileCase(tiny_lines(TINY_RECORDS), EP.NoEstimates, None, check_tiny(TINY_RECORDS), spill_bound,
                       SPILL_ANONYMOUS)


def tiny_records_then_bad_case():
    # Enough records for LMDB to spill dirty pages into the file before the
    # abort: none of them may count.
    items = itertools.chain(tiny_lines(3_000_000), [b'[1,"t"]'])
    return HostileCase(items, EP.NoEstimates,
                       "invalid length 2, expected struct RawObjectRecord with 6 elements at line 1 column 7",
                       lambda explorer: assert_nothing_stored(explorer, [0, 2_999_999]), spill_bound,
                       SPILL_ANONYMOUS)


# Each child builds only its own case.
HOSTILE_CASES = {
    "value of 100 MiB": huge_value_case,
    "value of 100 MiB, not UTF-8": huge_value_not_utf8_case,
    "a million references": many_references_case,
    "a million references, then a bad item": many_references_then_bad_case,
    "skipped array a million levels deep": deep_array_case,
    "skipped objects and arrays a million levels deep": deep_mixed_case,
    "skipped array a million levels deep, unclosed": deep_unclosed_case,
    "references a million levels deep": deep_references_case,
    "ten million tiny records": tiny_records_case,
    "three million tiny records, then a bad item": tiny_records_then_bad_case,
}


def hostile_child(db_path, name):
    """Imports one hostile case; prints its figures as `key value` lines."""
    case = HOSTILE_CASES[name]()
    explorer = varnox_analysis.HeapDumpExplorer(db_path)
    reset_peak_rss()
    before = memory_status()
    started = time.monotonic()
    error = None
    with AnonymousPeak() as anonymous:
        try:
            explorer.import_lines(case.items, case.precision)
        except RuntimeError as raised:
            assert type(raised) is RuntimeError
            error = str(raised)
    seconds = time.monotonic() - started
    after = memory_status()
    case.items = None
    assert error == case.error, f"{error!r} != {case.error!r}"
    case.check(explorer)
    file_size = os.path.getsize(os.path.join(db_path, "data.mdb"))
    print(f"seconds {seconds:.2f}")
    print(f"hwm_growth {after['VmHWM'] - before['VmRSS']}")
    print(f"anonymous_growth {anonymous.peak - before['RssAnon']}")
    print(f"file_size {file_size}")
    print(f"bound {case.bound(file_size) + SANITIZER_ROOM}")
    if case.anonymous_bound is not None:
        print(f"anonymous_bound {case.anonymous_bound + SANITIZER_ROOM}")


def open_and_close(db_path):
    """Opens the store in this (child) process and closes it again."""
    explorer = varnox_analysis.HeapDumpExplorer(db_path)
    del explorer
