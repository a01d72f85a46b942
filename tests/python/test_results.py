"""The result classes and the conversion of query results."""

import gc

import pytest

import varnox_analysis
from helpers import line

EP = varnox_analysis.EstimatorPrecision
U64_MAX = 2**64 - 1


def summary_fields(summary):
    return (summary.id, summary.type, summary.value, summary.size, summary.subtree_size)


def test_type_summaries_rows_are_new_each_call(explorer):
    explorer.import_lines([line(1, "int", size=24)], EP.NoEstimates)
    first = explorer.get_type_summaries()
    assert [(name, s.count, s.total_size) for name, s in first] == [("All Types", 1, 24), ("int", 1, 24)]
    assert all(type(row) is tuple and type(row[1]) is varnox_analysis.TypeSummary for row in first)
    second = explorer.get_type_summaries()
    assert first[0][1] is not second[0][1]
    assert first[0][1].count is not None


def test_type_summaries_empty_before_any_pass(explorer):
    assert explorer.get_type_summaries() == []


def test_object_record_fields(explorer):
    explorer.import_lines([
        line(1, "list", [2, 2, 3], size=64, value="[...]"),
        line(2, "int", [], size=0),
        line(3, "str", [1], size=50, value="x"),
    ], EP.NoEstimates)
    record = explorer.get_object(1)
    assert type(record) is varnox_analysis.ObjectRecord
    assert (record.id, record.type, record.value, record.size, record.subtree_size) == (1, "list", "[...]", 64, None)
    assert [s.id for s in record.references] == [2, 2, 3]
    assert [s.id for s in record.referrers] == [3]
    assert summary_fields(record.references[0]) == (2, "int", None, 0, None)
    assert summary_fields(record.referrers[0]) == (3, "str", "x", 50, None)
    assert type(record.references[0]) is varnox_analysis.ObjectSummary


def test_absent_object_is_none(explorer):
    explorer.import_lines([line(1, "int", [7])], EP.NoEstimates)
    assert explorer.get_object(7) is None


def test_reads_make_new_objects(explorer):
    explorer.import_lines([line(1, "list", [2], value="v"), line(2, "int")], EP.NoEstimates)
    record = explorer.get_object(1)
    first, second = record.references, record.references
    assert first is not second
    assert first[0] is not second[0]
    assert summary_fields(first[0]) == summary_fields(second[0])
    assert record.references[0] is not record.references[0]
    first.clear()
    assert len(record.references) == 1


def test_subtree_size_and_u64_max(explorer):
    explorer.import_lines([line(U64_MAX, "big", size=U64_MAX)], EP.NoEstimates)
    record = explorer.get_object(U64_MAX)
    assert record.id == U64_MAX
    assert record.size == U64_MAX
    [(name, summary)] = [row for row in explorer.get_type_summaries() if row[0] == "big"]
    assert summary.total_size == U64_MAX
    explorer.import_lines([], EP.Exact)
    assert explorer.get_object(U64_MAX).subtree_size == U64_MAX


def test_properties_are_read_only(explorer):
    explorer.import_lines([line(1)], EP.NoEstimates)
    summary = explorer.get_objects_by_type("int", None)[0]
    record = explorer.get_object(1)
    type_summary = explorer.get_type_summaries()[0][1]
    for obj, name in [(summary, "id"), (record, "references"), (type_summary, "count")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
        with pytest.raises(AttributeError):
            delattr(obj, name)


def test_results_outlive_the_explorer(tmp_path):
    explorer = varnox_analysis.HeapDumpExplorer(str(tmp_path))
    explorer.import_lines([line(1, "list", [2], value="kept"), line(2, "int")], EP.Exact)
    record = explorer.get_object(1)
    page = explorer.get_objects_by_type("All Types", None)
    rows = explorer.get_type_summaries()
    path = explorer.find_path_between_objects(1, 2, set())
    del explorer
    gc.collect()
    # The directory is closed: it opens again.
    varnox_analysis.HeapDumpExplorer(str(tmp_path))
    assert (record.value, [s.id for s in record.references]) == ("kept", [2])
    assert [s.id for s in page] == [1, 2]
    assert rows[0][1].count == 2
    assert [s.type for s in path] == ["list", "int"]


def test_paths_and_common_reachable_results(explorer):
    explorer.import_lines([line(1, references=[3]), line(2, references=[3]), line(3), line(4)], EP.Exact)
    assert [s.id for s in explorer.find_path_between_objects(1, 3, set())] == [1, 3]
    assert explorer.find_path_between_objects(3, 1, set()) is None
    assert explorer.find_largest_common_reachable_object(1, 2) == 3
    assert explorer.find_largest_common_reachable_object(1, 4) is None


def test_counts_and_pages(explorer):
    explorer.import_lines([line(i, "int") for i in range(1001)], EP.NoEstimates)
    assert explorer.get_count_for_type("int") == 1001
    assert explorer.get_page_count_for_type("int") == 2
    assert len(explorer.get_objects_by_type("int", 0)) == 1000
    assert len(explorer.get_objects_by_type("int", 1)) == 1
    assert explorer.get_objects_by_type("int", U64_MAX) == []
    assert len(explorer.get_objects_by_type("int", None)) == 1001
