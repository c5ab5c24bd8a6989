"""The `tarnwick` package as type checkers and `import *` see it: every name of the module
plus `tool` in `__all__`, and the marker that it ships its types."""
import os

import _tarnwick
import tarnwick


def test_all_names_the_module_and_the_decorator():
    module_names = [k for k in vars(_tarnwick) if not k.startswith("__")]
    assert tarnwick.__all__ == module_names + ["tool"]
    for name in tarnwick.__all__:
        assert hasattr(tarnwick, name), name
    assert tarnwick.Agent is _tarnwick.Agent and tarnwick.__version__ == _tarnwick.__version__
    star = {}
    exec("from tarnwick import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(tarnwick.__all__)


def test_the_package_is_marked_typed():
    assert os.path.isfile(os.path.join(os.path.dirname(tarnwick.__file__), "py.typed"))
