import _tarnwick


def test_module_imports_with_a_version():
    assert _tarnwick.__name__ == "_tarnwick"
    assert _tarnwick.__version__ == "0.1.30"
