"""Writes a heap dump of the running Python process: one JSON record a line.

Each record holds the object's `id`, its `type` (module and qualified name),
the ids it `references` (the garbage collector's referents, in its order), a
short `value` for str, int, float, bool and bytes objects, and its `size`
(`sys.getsizeof`). Objects the collector does not track (most strs and ints)
are reached through the referents of those it does.

    python examples/dump_heap.py OUTPUT.jsonl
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
    elif isinstance(obj, int) and not isinstance(obj, bool) and obj.bit_length() > 256:
        text = f"<int of {obj.bit_length()} bits>"
    else:
        text = str(obj)
    # Lone surrogates cannot be written as UTF-8; replace them.
    return text[:_VALUE_LIMIT].encode("utf-8", "replace").decode("utf-8")


def write_heap_dump(out):
    """Writes one record (compact JSON bytes and a line feed) to the binary
    file `out` for every object reachable from what the garbage collector
    tracks, and returns how many it wrote."""
    roots = gc.get_objects()
    seen = set()
    pending = list(roots)
    # The dumper's own working state is not part of the heap being dumped.
    seen.update((id(roots), id(seen), id(pending)))
    written = 0
    while pending:
        obj = pending.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        referents = gc.get_referents(obj)
        record = {
            "id": id(obj),
            "type": _type_name(obj),
            "references": [id(r) for r in referents],
            "value": _value_of(obj),
            "size": sys.getsizeof(obj),
        }
        out.write(json.dumps(record, separators=(",", ":")).encode() + b"\n")
        written += 1
        pending.extend(r for r in referents if id(r) not in seen)
    return written


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUTPUT.jsonl", file=sys.stderr)
        return 2
    with open(argv[1], "wb") as out:
        written = write_heap_dump(out)
    print(f"wrote {written} records to {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
