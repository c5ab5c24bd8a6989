"""docs/api.md is what scripts/api_reference.py writes from the stubs and this module's
docstrings: a changed docstring or stub without a regenerated reference fails here."""
import functools
import importlib.util
import pathlib
import sys

import _tarnwick

ROOT = pathlib.Path(__file__).resolve().parents[2]


@functools.cache
def generator():
    found = importlib.util.spec_from_file_location("api_reference",
                                                   ROOT / "scripts" / "api_reference.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # its dataclasses look their module up
    found.loader.exec_module(module)
    return module


def test_the_checked_in_reference_is_current():
    written = (ROOT / "docs" / "api.md").read_text()
    assert written == generator().render(_tarnwick), (
        "docs/api.md is out of date: run `make api-docs` and commit it")


def test_every_public_name_and_member_has_a_section():
    import tarnwick

    text = (ROOT / "docs" / "api.md").read_text()
    for name in tarnwick.__all__:
        assert f"\n## {name}\n" in text, name
        obj = getattr(tarnwick, name)
        if isinstance(obj, type):
            for attr in vars(obj):
                if not attr.startswith("_") and not attr.isupper():
                    assert f"\n### {name}.{attr}\n" in text, f"{name}.{attr}"


def test_docstring_sections_become_lists():
    md = generator().markdown(
        "Prose line.\n\nArgs:\n    a: one\n        more.\n\nReturns:\n    The thing.\n\n"
        "Raises:\n    TypeError, ValueError: bad.")
    assert md == ("Prose line.\n\n**Args:**\n\n- `a`: one more.\n\n**Returns:** The thing.\n\n"
                  "**Raises:**\n\n- `TypeError`, `ValueError`: bad.")
