"""Schema.validate checks plain values where they are and converts any other: both ways give
the same answers, the same findings (paths and messages) and the same refusals."""
import enum
import json
import math
import types

import pytest

from _tarnwick import Schema

OBJ = "object"

CASES = [
    # (schema properties and keywords, documents)
    ({"properties": {"n": {"type": "integer"}}, "required": ["n"]},
     [{"n": 1}, {"n": 2.0}, {"n": 2.5}, {"n": True}, {"n": "42"}, {"n": "forty"}, {},
      {"n": 2**64 - 1}, {"n": -2**63}, {"n": None}]),
    ({"properties": {"x": {"type": "number", "minimum": 0, "maximum": 10}}},
     [{"x": 0}, {"x": 10.0}, {"x": -0.5}, {"x": 11}, {"x": False}, {"x": "3"}, {"x": 1e300}]),
    ({"properties": {"s": {"type": "string", "minLength": 2, "maxLength": 3,
                           "pattern": "^[a-zé]+$"}}},
     [{"s": "ab"}, {"s": "éé"}, {"s": "é"}, {"s": "abcd"}, {"s": "AB"}, {"s": 12}, {"s": True}]),
    ({"properties": {"e": {"enum": ["low", "High", 1, None, [1, 2], {"a": 1}]}}},
     [{"e": "low"}, {"e": " LOW "}, {"e": "high"}, {"e": 1}, {"e": 1.0}, {"e": True},
      {"e": None}, {"e": [1, 2]}, {"e": [2, 1]}, {"e": {"a": 1}}, {"e": {"a": 1.5}}]),
    ({"properties": {"c": {"const": {"k": [1, "two", None]}}}},
     [{"c": {"k": [1, "two", None]}}, {"c": {"k": [1, "two"]}}, {"c": "x"}]),
    ({"properties": {"a": {"type": "array", "minItems": 1, "maxItems": 2,
                           "items": {"type": "boolean"}}}},
     [{"a": [True]}, {"a": []}, {"a": [True, False, True]}, {"a": ["true"]}, {"a": [1]},
      {"a": "[true]"}]),
    ({"properties": {"p": {"type": "array", "prefixItems": [{"type": "string"}, {"type": "null"}],
                           "items": {"type": "integer"}}}},
     [{"p": ["a", None, 1, 2]}, {"p": [1]}, {"p": ["a", None, "x"]}, {"p": []}]),
    ({"properties": {"o": {"type": "object", "required": ["z", "a"], "additionalProperties": False,
                           "properties": {"a": {"type": "string"}, "z": {"type": "integer"},
                                          "~/k": {"type": "string"}}}}},
     [{"o": {"z": 1, "a": "x"}}, {"o": {"a": "x"}}, {"o": {"z": 1, "a": "x", "b": 2, "ä": 3}},
      {"o": {"~/k": 5, "z": "1", "a": 1}}, {"o": {}}]),
    ({"required": ["only"]}, [{"only": 1}, {"other": 1}, {}]),
    ({"properties": {"u": {"anyOf": [{"type": "string"}, {"type": "integer", "minimum": 5}]},
                     "w": {"oneOf": [{"type": "integer"}, {"type": "number"}]},
                     "v": {"not": {"type": "string"}}}},
     [{"u": "s", "w": 1.5, "v": 1}, {"u": 3}, {"w": 2}, {"v": "s"}, {"u": 7, "w": "2.5"}]),
    ({"properties": {"k": {"if": {"type": "string"}, "then": {"minLength": 3},
                           "else": {"type": "integer"}}},
      "allOf": [{"properties": {"k": {"not": {"const": "nope"}}}}]},
     [{"k": "long"}, {"k": "no"}, {"k": 4}, {"k": 4.5}, {"k": "nope"}]),
    ({"properties": {"deep": {"type": "object",
                              "properties": {"list": {"type": "array",
                                                      "items": {"type": "object",
                                                                "properties": {"n": {"type": "integer"}}}}}}}},
     [{"deep": {"list": [{"n": 1}, {"n": 2, "m": "x"}, {"n": "3"}, {"n": "x"}]}},
      {"deep": {"list": [{"b": 1, "a": 2, "n": 3}, {"a": 2, "b": 1, "n": 4}, {"n": 5, "b": 1}]}}]),
    ({"properties": {"b": {"type": ["boolean", "null"]}}},
     [{"b": None}, {"b": False}, {"b": "false"}, {"b": "null"}, {"b": 0}]),
]


def outcome(schema, value):
    try:
        kept, repairs = schema.validate(value)
        return ("ok", json.dumps(kept, sort_keys=True), repairs)
    except (RuntimeError, ValueError) as e:
        return (type(e).__name__, str(e))


def converted(doc):
    # Not a plain dict: the whole value goes through a document, as every value once did.
    return types.MappingProxyType(doc)


@pytest.mark.parametrize("keywords,documents", CASES)
def test_both_paths_answer_alike(keywords, documents):
    schema = Schema({"type": OBJ, **keywords})
    for doc in documents:
        fast = outcome(schema, doc)
        assert fast == outcome(schema, converted(doc)), doc
        # Key order and shared keys across dicts must not matter.
        shuffled = json.loads(json.dumps(doc, sort_keys=True))
        assert outcome(schema, shuffled) == fast, doc


def test_findings_are_worded_with_their_paths():
    schema = Schema({"type": OBJ, **CASES[7][0]})
    with pytest.raises(RuntimeError) as e:
        schema.validate({"o": {"~/k": 5, "z": "x", "a": 1, "b": 2}})
    assert str(e.value) == outcome(schema, converted({"o": {"~/k": 5, "z": "x", "a": 1, "b": 2}}))[1]
    assert "/o/~0~1k" in str(e.value) and "/o/z" in str(e.value)


def test_a_plain_value_that_passes_comes_back_as_given():
    schema = Schema({"type": OBJ, "properties": {"n": {"type": "integer"}}})
    doc = {"z": [1, {"y": None}], "n": 1, "a": "x"}
    kept, repairs = schema.validate(doc)
    assert kept is doc and repairs == []
    # One that needs a repair comes back as a new value, keys in order.
    kept, repairs = schema.validate({"z": 1, "n": "2"})
    assert list(kept) == ["n", "z"] and kept["n"] == 2 and repairs == ["/n"]


class Level(enum.IntEnum):
    HIGH = 3


@pytest.mark.parametrize("value,want", [
    ({"n": (1, 2)}, {"n": [1, 2]}),
    ({"n": math.nan}, {"n": None}),
    ({"n": math.inf, "b": [-math.inf]}, {"b": [None], "n": None}),
    ({"n": Level.HIGH}, {"n": 3}),
    ({"b": 1, "a": {"d": 1, "c": 2}, "t": (3,)}, {"a": {"c": 2, "d": 1}, "b": 1, "t": [3]}),
])
def test_values_that_are_not_plain_are_converted(value, want):
    kept, repairs = Schema({"type": OBJ}).validate(value)
    assert json.dumps(kept) == json.dumps(want) and repairs == []
    assert type(kept) is dict and type(kept.get("n", 0)) in (int, float, list, type(None))


@pytest.mark.parametrize("value", [
    {"n": b"x"}, {"n": [object()]}, {1: "x"}, {"n": 2**64}, {"n": -2**63 - 1},
    {"n": "\ud800"}, {"\udc00": 1},
])
def test_refusals_are_those_of_the_conversion(value):
    schema = Schema({"type": OBJ})
    with pytest.raises(ValueError) as fast:
        schema.validate(value)
    with pytest.raises(ValueError) as slow:
        schema.validate(converted(value))
    assert str(fast.value) == str(slow.value)


def test_nesting_past_the_limit_is_refused_both_ways():
    deep = {"n": 1}
    for _ in range(200):
        deep = {"d": deep}
    schema = Schema({"type": OBJ})
    with pytest.raises(ValueError, match="levels deep") as fast:
        schema.validate(deep)
    with pytest.raises(ValueError) as slow:
        schema.validate(converted(deep))
    assert str(fast.value) == str(slow.value)
    loop = {}
    loop["self"] = loop
    with pytest.raises(ValueError, match="holds itself"):
        schema.validate(loop)
