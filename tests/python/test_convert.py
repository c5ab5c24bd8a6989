"""Values crossing between Python and JSON, through `Event.data(...).get_data()`."""
import collections
import dataclasses
import enum
import math
import subprocess
import sys
import textwrap
import typing

import pytest

from _tarnwick import Event


def roundtrip(value):
    return Event("x").data(value).get_data()


class Colour(enum.IntEnum):
    RED = 3


class Opaque:
    class Inner:
        pass


class Pairs(collections.abc.Mapping):
    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)


class Seq(collections.abc.Sequence):
    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i * 10

    def __len__(self):
        return 3


@dataclasses.dataclass
class Point:
    x: int
    y: str
    unit: typing.ClassVar[str] = "m"
    scale: dataclasses.InitVar[int] = 1

    def __post_init__(self, scale):
        self.x *= scale


@dataclasses.dataclass(slots=True)
class Slotted:
    b: int
    a: list


CASES = [
    # (value, expected after the round trip)
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (1.0, 1.0),
    (2**64 - 1, 2**64 - 1),
    (-(2**63), -(2**63)),
    (Colour.RED, 3),
    ("é\u0000\n", "é\u0000\n"),
    ([1, "a", None], [1, "a", None]),
    ((1, 2), [1, 2]),
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({1.5}, [1.5]),
    (frozenset(), []),
    (range(3), [0, 1, 2]),
    (Seq(), [0, 10, 20]),
    (Pairs([("z", 1), ("y", [2])]), {"y": [2], "z": 1}),
    (Point(2, "p", scale=3), {"x": 6, "y": "p"}),
    (Slotted(1, [True]), {"a": [True], "b": 1}),
    (math.nan, None),
    (math.inf, None),
    (-math.inf, None),
]


@pytest.mark.parametrize("value,expected", CASES, ids=[repr(c[0])[:30] for c in CASES])
def test_value_round_trips(value, expected):
    got = roundtrip(value)
    assert got == expected
    assert type(got) is type(expected)


def test_keys_come_back_sorted_and_bool_stays_bool():
    got = roundtrip({"b": True, "a": 1})
    assert list(got) == ["a", "b"]
    assert got["b"] is True and type(got["a"]) is int
    assert type(roundtrip(1.0)) is float


REFUSED = [
    (2**64, "JSON number out of range"),
    (-(2**63) - 1, "JSON number out of range"),
    (2**127, "JSON number out of range"),  # the 128-bit bounds: unsigned above, signed below
    (2**128 - 1, "JSON number out of range"),
    (-(2**127), "JSON number out of range"),
    (2**128, "int too big to convert"),
    (-(2**127) - 1, "int too big to convert"),
    (2**200, "int too big to convert"),
    ({1: "a"}, "unexpected type: 'int' object cannot be converted to 'str'"),
    (b"x", "invalid type: byte array, expected any valid JSON value"),
    (bytearray(b"x"), "invalid type: byte array, expected any valid JSON value"),
    (object(), "unsupported type object"),
    ([Opaque(), 1], "unsupported type Opaque"),
    ({"k": Opaque.Inner()}, "unsupported type Opaque.Inner"),
    ("\udc80", "surrogates not allowed"),
]


@pytest.mark.parametrize("value,message", REFUSED, ids=[r[1][:30] for r in REFUSED])
def test_refused_values_raise_value_error(value, message):
    e = Event("x").data({"keep": 1})
    with pytest.raises(ValueError) as raised:
        e.data(value)
    assert message in str(raised.value)
    assert e.get_data() == {"keep": 1}


def nest(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


def test_nesting_limit_is_the_readers():
    assert roundtrip(nest(128)) == nest(128)
    with pytest.raises(ValueError, match="more than 128 levels"):
        Event("x").data(nest(129))


def test_cycles_and_deep_values_never_overflow_the_stack():
    script = textwrap.dedent(
        """
        from _tarnwick import Event
        a = []; a.append(a)
        d = {}; d["d"] = d
        deep = []
        for _ in range(200000): deep = [deep]
        for v in (a, d, deep):
            try:
                Event("x").data(v)
            except ValueError as e:
                print("ValueError", "128 levels" in str(e))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["ValueError True"] * 3
