"""Binding of call arguments and their conversion, with the exact texts."""

import numpy
import pytest

import varnox_analysis
from helpers import line

EP = varnox_analysis.EstimatorPrecision
U64_MAX = 2**64 - 1
MISSING = "HeapDumpExplorer.{}() missing {} required positional {}: {}"


class Index:
    """An int-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Str(str):
    pass


# (call on the explorer, expected exception type, expected text or None for
# "accepted").
CASES = {
    "get_object no argument": (
        lambda e: e.get_object(), TypeError, MISSING.format("get_object", 1, "argument", "'obj_id'")),
    "find_path one argument": (
        lambda e: e.find_path_between_objects(1), TypeError,
        MISSING.format("find_path_between_objects", 2, "arguments", "'end_id' and 'avoiding_ids'")),
    "ordered_by_size no argument": (
        lambda e: e.get_objects_by_type_ordered_by_size(), TypeError,
        MISSING.format("get_objects_by_type_ordered_by_size", 3, "arguments", "'type', 'subtree_size', and 'page'")),
    "get_objects_by_type without page": (
        lambda e: e.get_objects_by_type("int"), TypeError,
        MISSING.format("get_objects_by_type", 1, "argument", "'page'")),
    "missing after keyword": (
        lambda e: e.get_objects_by_type_ordered_by_size(page=None), TypeError,
        MISSING.format("get_objects_by_type_ordered_by_size", 2, "arguments", "'type' and 'subtree_size'")),
    "too many positional": (
        lambda e: e.get_object(1, 2), TypeError,
        "HeapDumpExplorer.get_object() takes 1 positional arguments but 2 were given"),
    "too many before bad keyword": (
        lambda e: e.get_object(1, 2, oid=3), TypeError,
        "HeapDumpExplorer.get_object() takes 1 positional arguments but 2 were given"),
    "positional and keyword": (
        lambda e: e.get_object(1, obj_id=1), TypeError,
        "HeapDumpExplorer.get_object() got multiple values for argument 'obj_id'"),
    "unexpected keyword before missing": (
        lambda e: e.get_object(oid=1), TypeError,
        "HeapDumpExplorer.get_object() got an unexpected keyword argument 'oid'"),
    "all by keyword": (lambda e: e.get_objects_by_type(page=None, typename="int"), None, None),
    "negative id": (lambda e: e.get_object(-1), OverflowError, "can't convert negative int to unsigned"),
    "id 2**64": (lambda e: e.get_object(2**64), OverflowError, None),
    "id u64 max": (lambda e: e.get_object(U64_MAX), None, None),
    "id True": (lambda e: e.get_object(True), None, None),
    "id __index__": (lambda e: e.get_object(Index(1)), None, None),
    "id __index__ out of range": (lambda e: e.get_object(Index(-1)), OverflowError, None),
    "id float": (
        lambda e: e.get_object(1.0), TypeError,
        "argument 'obj_id': 'float' object cannot be interpreted as an integer"),
    "id str": (
        lambda e: e.get_object("1"), TypeError,
        "argument 'obj_id': 'str' object cannot be interpreted as an integer"),
    "typename None": (
        lambda e: e.get_count_for_type(None), TypeError,
        "argument 'typename': 'None' is not an instance of 'str'"),
    "typename bytes": (
        lambda e: e.get_count_for_type(b"int"), TypeError,
        "argument 'typename': 'bytes' object is not an instance of 'str'"),
    "typename str subclass": (lambda e: e.get_count_for_type(Str("int")), None, None),
    "typename lone surrogate": (lambda e: e.get_count_for_type("\ud800"), UnicodeEncodeError, None),
    "type int": (
        lambda e: e.get_objects_by_type_ordered_by_size(1, True, None), TypeError,
        "argument 'type': 'int' object is not an instance of 'str'"),
    "subtree_size int": (
        lambda e: e.get_objects_by_type_ordered_by_size("int", 1, None), TypeError,
        "argument 'subtree_size': 'int' object is not an instance of 'bool'"),
    "subtree_size numpy bool": (
        lambda e: e.get_objects_by_type_ordered_by_size("int", numpy.bool_(False), None), None, None),
    "subtree_size numpy int": (
        lambda e: e.get_objects_by_type_ordered_by_size("int", numpy.int64(1), None), TypeError,
        "argument 'subtree_size': 'int64' object is not an instance of 'bool'"),
    "page None": (lambda e: e.get_objects_by_type("int", None), None, None),
    "page float": (
        lambda e: e.get_objects_by_type("int", 0.0), TypeError,
        "argument 'page': 'float' object cannot be interpreted as an integer"),
    "avoiding list": (
        lambda e: e.find_path_between_objects(1, 1, [2]), TypeError,
        "argument 'avoiding_ids': 'list' object is not an instance of 'set'"),
    "avoiding frozenset": (lambda e: e.find_path_between_objects(1, 1, frozenset({2})), None, None),
    "avoiding set subclass": (lambda e: e.find_path_between_objects(1, 1, type("S", (set,), {})({2})), None, None),
    "avoiding set of str": (
        lambda e: e.find_path_between_objects(1, 1, {"a"}), TypeError,
        "argument 'avoiding_ids': 'str' object cannot be interpreted as an integer"),
    "avoiding set of -1": (lambda e: e.find_path_between_objects(1, 1, {-1}), OverflowError, None),
    "first bad parameter wins": (
        lambda e: e.find_path_between_objects("a", None, [1]), TypeError,
        "argument 'start_id': 'str' object cannot be interpreted as an integer"),
    "precision int": (
        lambda e: e.import_lines([], 1), TypeError,
        "argument 'estimator_precision': 'int' object is not an instance of 'EstimatorPrecision'"),
    "precision str": (
        lambda e: e.import_lines([], "Low"), TypeError,
        "argument 'estimator_precision': 'str' object is not an instance of 'EstimatorPrecision'"),
    "type summaries with argument": (lambda e: e.get_type_summaries(1), TypeError, None),
}


@pytest.fixture
def populated(explorer):
    explorer.import_lines([line(1, "int", [1]), line(U64_MAX, "int")], EP.Exact)
    return explorer


@pytest.mark.parametrize("call, error, text", CASES.values(), ids=CASES.keys())
def test_call_shapes_and_conversions(populated, call, error, text):
    if error is None:
        call(populated)
        return
    with pytest.raises(error) as caught:
        call(populated)
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value) == text
    if error is not TypeError:
        assert not str(caught.value).startswith("argument '")
    # A refused call leaves the explorer usable.
    assert populated.get_object(1).id == 1


def test_constructor_call_shapes(tmp_path):
    cases = [
        (lambda: varnox_analysis.HeapDumpExplorer(), TypeError,
         "HeapDumpExplorer.__new__() missing 1 required positional argument: 'db_path'"),
        (lambda: varnox_analysis.HeapDumpExplorer(str(tmp_path), 1), TypeError,
         "HeapDumpExplorer.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: varnox_analysis.HeapDumpExplorer(path=str(tmp_path)), TypeError,
         "HeapDumpExplorer.__new__() got an unexpected keyword argument 'path'"),
        (lambda: varnox_analysis.HeapDumpExplorer(tmp_path), TypeError,
         f"argument 'db_path': '{type(tmp_path).__name__}' object is not an instance of 'str'"),
        (lambda: varnox_analysis.HeapDumpExplorer(str(tmp_path).encode()), TypeError,
         "argument 'db_path': 'bytes' object is not an instance of 'str'"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == text
    # None of them left the directory open.
    varnox_analysis.HeapDumpExplorer(db_path=str(tmp_path))


def test_get_object_true_asks_for_id_one(populated):
    assert populated.get_object(True).id == 1
    assert populated.get_object(False) is None


def test_u64_max_reads_back_unsigned(populated):
    assert populated.get_object(U64_MAX).id == U64_MAX


def test_numpy_bool_selects_the_index(explorer):
    explorer.import_lines([line(1, "int", [2], size=1), line(2, "int", size=5)], EP.Exact)
    by_subtree = [s.id for s in explorer.get_objects_by_type_ordered_by_size("int", numpy.bool_(True), None)]
    by_size = [s.id for s in explorer.get_objects_by_type_ordered_by_size("int", numpy.bool_(False), None)]
    assert by_subtree == [1, 2]
    assert by_size == [2, 1]


def test_avoiding_ids_are_honoured(explorer):
    explorer.import_lines([line(1, references=[2, 3]), line(2, references=[4]), line(3, references=[4]), line(4)],
                          EP.NoEstimates)
    ids = lambda path: [s.id for s in path]
    assert ids(explorer.find_path_between_objects(1, 4, set())) == [1, 2, 4]
    assert ids(explorer.find_path_between_objects(1, 4, frozenset({2}))) == [1, 3, 4]
    assert explorer.find_path_between_objects(1, 4, {2, Index(3)}) is None


@pytest.mark.parametrize("typename, aggregate", [
    ("All Types", True),
    ("all types", False),
    (" All Types", False),
    ("All Types ", False),
])
def test_all_types_selector(explorer, typename, aggregate):
    explorer.import_lines([line(1, "int"), line(2, "str")], EP.NoEstimates)
    assert explorer.get_count_for_type(typename) == (2 if aggregate else 0)


def test_empty_type_name_is_an_ordinary_name(explorer):
    with pytest.raises(RuntimeError) as caught:
        explorer.get_count_for_type("")
    assert str(caught.value) == "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"


class BadIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_argument_error_keeps_cause_and_passes_other_errors(populated):
    cause = KeyError("inner")
    error = TypeError("no index here")
    error.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        populated.get_object(BadIndex(error))
    assert str(caught.value) == "argument 'obj_id': no index here"
    assert caught.value.__cause__ is cause

    class OwnTypeError(TypeError):
        pass

    # Only an exact TypeError gets the argument's name; others pass unchanged.
    for passed in [OwnTypeError("own"), ValueError("value")]:
        with pytest.raises(type(passed)) as caught:
            populated.get_object(BadIndex(passed))
        assert caught.value is passed
