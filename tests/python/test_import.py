import varnox_analysis


def test_module_imports():
    assert varnox_analysis.__doc__ == "Python bindings for Varnox's heap-dump analysis primitives."
