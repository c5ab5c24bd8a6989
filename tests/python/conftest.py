"""Makes the pure-Python package `tarnwick` (python/tarnwick) importable beside the built
module, as `pip install .` installs it."""
import os
import sys

_PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "python")
if _PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, _PACKAGE_ROOT)
