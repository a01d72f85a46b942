"""Writes a heap dump of the running Python process: one JSON record a line.

Each record holds the object's `id`, its `type` (module and qualified name),
the ids it `references` (the garbage collector's referents, in its order), a
short `value` for str, int, float, bool and bytes objects, and its `size`
(`sys.getsizeof`). Objects the collector does not track (most strs and ints)
are reached through the referents of those it does.
"""

import gc
import json
import sys

_VALUE_TYPES = (str, int, float, bool, bytes)
_VALUE_LIMIT = 80


def _type_name(obj):
    cls = type(obj)
    return f"{cls.__module__}.{cls.__qualname__}"


def _value_of(obj):
    if not isinstance(obj, _VALUE_TYPES):
        return None
    if isinstance(obj, bytes):
        text = obj[:_VALUE_LIMIT].decode("latin-1")
    else:
        text = str(obj) if not isinstance(obj, int) or obj.bit_length() < 256 else f"<int of {obj.bit_length()} bits>"
    # Lone surrogates cannot be written as UTF-8; replace them.
    return text[:_VALUE_LIMIT].encode("utf-8", "replace").decode("utf-8")


def iter_heap_records(roots=None):
    """Yields one record (a dict) for every object reachable from `roots`
    (by default everything the garbage collector tracks)."""
    if roots is None:
        roots = gc.get_objects()
    seen = set()
    pending = list(roots)
    while pending:
        obj = pending.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        referents = gc.get_referents(obj)
        yield {
            "id": id(obj),
            "type": _type_name(obj),
            "references": [id(r) for r in referents],
            "value": _value_of(obj),
            "size": sys.getsizeof(obj),
        }
        pending.extend(r for r in referents if id(r) not in seen)


def iter_heap_lines(roots=None):
    """The records of `iter_heap_records` as compact JSON bytes, one a line."""
    for record in iter_heap_records(roots):
        yield json.dumps(record, separators=(",", ":")).encode() + b"\n"


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUTPUT.jsonl", file=sys.stderr)
        return 2
    with open(argv[1], "wb") as out:
        # Materialise first so the dump does not include the file's buffers
        # changing underneath the walk.
        lines = list(iter_heap_lines())
        out.writelines(lines)
    print(f"wrote {len(lines)} records to {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
