"""The module definition, its execution step and the shape of the classes."""

import importlib.util
import sys
import sysconfig
import weakref

import pytest

import varnox_analysis

CLASS_NAMES = ["EstimatorPrecision", "HeapDumpExplorer", "ObjectRecord", "ObjectSummary", "TypeSummary"]

METHODS = [
    ("import_lines", "($self, lines, estimator_precision)",
     "Import JSONL heap records and build the requested secondary indexes."),
    ("get_object", "($self, obj_id)", "Return one object with expanded references and referrers."),
    ("get_type_summaries", "($self)", "Return summary rows for every known type."),
    ("get_count_for_type", "($self, typename)", "Return the number of objects recorded for one type."),
    ("get_page_count_for_type", "($self, typename)", "Return the number of result pages for one type."),
    ("get_objects_by_type", "($self, typename, page)", "Return one page of objects for a type in id order."),
    ("get_objects_by_type_ordered_by_size", "($self, type, subtree_size, page)",
     "Return one page of objects ordered by direct size or estimated subtree size."),
    ("find_path_between_objects", "($self, start_id, end_id, avoiding_ids)",
     "Find one reference path between two objects, optionally skipping specific IDs."),
    ("find_largest_common_reachable_object", "($self, obj_id1, obj_id2)",
     "Find the largest object reachable from both of a pair of objects"),
]

CLASS_DOCS = {
    "EstimatorPrecision": "Controls the speed and accuracy of subtree-size estimation.",
    "HeapDumpExplorer": "LMDB-backed explorer for heap dumps produced by the Python dumper.",
    "ObjectRecord": "Full object record including references and referrers.",
    "ObjectSummary": "Lightweight object metadata used in lists and graph paths.",
    "TypeSummary": "Aggregate counts and sizes for one type.",
}

PROPERTIES = {
    "ObjectRecord": ["id", "type", "references", "referrers", "value", "size", "subtree_size"],
    "ObjectSummary": ["id", "type", "value", "size", "subtree_size"],
    "TypeSummary": ["count", "total_size"],
}


def executed_module(prepare):
    """A second module object made from the definition, `prepare`d, then executed."""
    spec = importlib.util.find_spec("varnox_analysis")
    module = spec.loader.create_module(spec)
    assert module is not varnox_analysis
    prepare(module)
    spec.loader.exec_module(module)
    return module


def test_module_doc_and_all():
    assert varnox_analysis.__doc__ == "Python bindings for Varnox's heap-dump analysis primitives."
    assert varnox_analysis.__all__ == CLASS_NAMES
    public = {name for name in vars(varnox_analysis) if not name.startswith("__")}
    assert public == set(CLASS_NAMES)


def test_execution_appends_to_existing_all_and_shares_types():
    def prepare(module):
        module.__all__ = ["x"]

    module = executed_module(prepare)
    assert module.__all__ == ["x"] + CLASS_NAMES
    for name in CLASS_NAMES:
        assert getattr(module, name) is getattr(varnox_analysis, name)
    assert module.EstimatorPrecision.Low is varnox_analysis.EstimatorPrecision.Low


def test_execution_accepts_list_subclass_all():
    class Names(list):
        pass

    def prepare(module):
        module.__all__ = Names(["x"])

    module = executed_module(prepare)
    assert type(module.__all__) is Names
    assert module.__all__ == ["x"] + CLASS_NAMES


def test_execution_refuses_tuple_all():
    def prepare(module):
        module.__all__ = ("x",)

    with pytest.raises(TypeError) as caught:
        executed_module(prepare)
    assert str(caught.value) == "'tuple' object is not an instance of 'list'"


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_names_and_docs(name):
    cls = getattr(varnox_analysis, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__doc__ == CLASS_DOCS[name]
    expected_signature = "(db_path)" if name == "HeapDumpExplorer" else None
    assert cls.__text_signature__ == expected_signature


@pytest.mark.parametrize("name, signature, doc", METHODS)
def test_method_signatures_and_docs(name, signature, doc):
    method = getattr(varnox_analysis.HeapDumpExplorer, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_method_table_is_complete():
    own = [name for name in vars(varnox_analysis.HeapDumpExplorer) if not name.startswith("__")]
    assert own == [name for name, _, _ in METHODS]


@pytest.mark.parametrize("name", ["EstimatorPrecision", "ObjectRecord", "ObjectSummary", "TypeSummary"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(varnox_analysis, name)()


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_refuse_subclassing(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(varnox_analysis, name),), {})


@pytest.mark.parametrize("cls_name, names", PROPERTIES.items())
def test_properties_in_order_with_empty_docs(cls_name, names):
    cls = getattr(varnox_analysis, cls_name)
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == names
    for name in names:
        assert getattr(cls, name).__doc__ == ""


def test_instances_have_no_dict_and_no_weakref(explorer):
    objects = [explorer, varnox_analysis.EstimatorPrecision.Low]
    for obj in objects:
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not hasattr(obj, "__dict__")


def test_classes_are_not_immutable():
    # Class attributes can be rebound; the singleton itself stays what
    # import_lines accepts.
    cls = varnox_analysis.EstimatorPrecision
    low = cls.Low
    try:
        cls.Low = "rebound"
        assert cls.Low == "rebound"
    finally:
        cls.Low = low
    assert cls.Low is low


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="free-threaded build only")
def test_import_keeps_gil_disabled():
    assert not sys._is_gil_enabled()
