"""The `tool` decorator of the tarnwick package: the attributes it sets and the schemas it
derives from signatures."""
from typing import Literal, Optional

import pytest

import tarnwick
from tarnwick import tool


def test_bare_decorator_marks_the_function_itself():
    def count(text: str, limit: int = 3) -> int:
        """Count words.

        More prose."""
        return len(text.split()[:limit])

    marked = tool(count)
    assert marked is count and count("a b c d") == 3
    assert count._tarnwick_tool is True and count._tarnwick_name == "count"
    assert count._tarnwick_description == "Count words.\n\nMore prose."
    assert count._tarnwick_concurrent is False and not hasattr(count, "_tarnwick_timeout")
    assert count._tarnwick_schema == {
        "type": "object",
        "properties": {"text": {"type": "string"}, "limit": {"type": "integer"}},
        "required": ["text"],
    }


def test_keywords_override():
    @tool(name="lookup", description="Find it.", concurrent=True, timeout=2.5,
          schema={"type": "object", "properties": {}})
    def f(**kwargs):
        return kwargs

    assert (f._tarnwick_name, f._tarnwick_description, f._tarnwick_concurrent,
            f._tarnwick_timeout, f._tarnwick_schema) == (
        "lookup", "Find it.", True, 2.5, {"type": "object", "properties": {}})


@pytest.mark.parametrize(
    "annotation,schema",
    [
        (float, {"type": "number"}),
        (bool, {"type": "boolean"}),
        (list[str], {"type": "array", "items": {"type": "string"}}),
        (list, {"type": "array"}),
        (dict[str, int], {"type": "object"}),
        (Optional[int], {"type": "integer"}),
        (int | None, {"type": "integer"}),
        (Literal["a", "b"], {"enum": ["a", "b"]}),
        (int | str, {"anyOf": [{"type": "integer"}, {"type": "string"}]}),
    ],
)
def test_annotations(annotation, schema):
    def f(x):
        return x

    f.__annotations__ = {"x": annotation}
    assert tool(f)._tarnwick_schema["properties"]["x"] == schema


def test_unannotated_and_refused_parameters():
    def free(x, *args, y=1, **kw):
        return x

    assert tool(free)._tarnwick_schema == {
        "type": "object", "properties": {"x": {}, "y": {}}, "required": ["x"]}

    def positional(x, /):
        return x

    with pytest.raises(TypeError, match="positional-only"):
        tool(positional)

    def odd(x: complex):
        return x

    with pytest.raises(TypeError, match="no JSON Schema"):
        tool(odd)


def test_package_reexports_the_module():
    import _tarnwick

    for name in ("Tool", "CommandTool", "Knowledge", "Policy", "ReadFileTool"):
        assert getattr(tarnwick, name) is getattr(_tarnwick, name)
    assert tarnwick.__version__ == _tarnwick.__version__
