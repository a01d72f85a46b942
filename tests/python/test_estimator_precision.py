"""The EstimatorPrecision singletons."""

import operator

import pytest

import varnox_analysis

EP = varnox_analysis.EstimatorPrecision
VARIANTS = [("NoEstimates", 0), ("Low", 1), ("Medium", 2), ("High", 3), ("Exact", 4)]


@pytest.mark.parametrize("name, discriminant", VARIANTS)
def test_variant(name, discriminant):
    variant = getattr(EP, name)
    assert type(variant) is EP
    assert variant is getattr(EP, name)
    assert repr(variant) == f"EstimatorPrecision.{name}"
    assert str(variant) == f"EstimatorPrecision.{name}"
    assert int(variant) == discriminant
    assert bool(variant) is True
    assert variant == variant
    assert variant != discriminant
    assert hash(variant) == object.__hash__(variant)
    with pytest.raises(TypeError):
        operator.index(variant)


def test_class_dict_lists_variants_in_order_after_interpreter_entries():
    names = list(vars(EP))
    public = [name for name in names if not name.startswith("__")]
    assert public == [name for name, _ in VARIANTS]
    first_variant = names.index("NoEstimates")
    assert all(name.startswith("__") for name in names[:first_variant])


def test_variants_are_distinct():
    assert len({id(getattr(EP, name)) for name, _ in VARIANTS}) == len(VARIANTS)


def test_rebinding_does_not_change_what_import_accepts(explorer):
    low = EP.Low
    try:
        EP.Low = 1
        explorer.import_lines([], low)
        with pytest.raises(TypeError):
            explorer.import_lines([], EP.Low)
    finally:
        EP.Low = low
