"""Policy: keyword-only construction, read-backs, refusals and exact durations."""
import math
from fractions import Fraction

import pytest

from _tarnwick import Policy

NAMES = ["max_turns", "max_input_tokens", "max_output_tokens", "max_request_tokens",
         "max_schema_retries", "max_request_retries", "request_retry_delay", "max_time",
         "compaction_threshold"]


def test_defaults():
    p = Policy()
    assert [getattr(p, n) for n in NAMES] == [None, None, None, None, 10, 10, 0.5, None, None]
    assert type(p.request_retry_delay) is float


def test_read_backs():
    p = Policy(max_turns=3, max_input_tokens=2**64 - 1, max_output_tokens=0,
               max_request_tokens=2**32 - 1, max_schema_retries=0, max_request_retries=7,
               request_retry_delay=0, max_time=90.5, compaction_threshold=-2.5)
    assert [getattr(p, n) for n in NAMES] == [3, 2**64 - 1, 0, 2**32 - 1, 0, 7, 0.0, 90.5, -2.5]
    assert Policy(max_schema_retries=None, request_retry_delay=None).max_schema_retries == 10
    assert Policy(compaction_threshold=float("nan")).compaction_threshold != 0
    assert math.isnan(Policy(compaction_threshold=float("nan")).compaction_threshold)


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"max_time": -1}, ValueError, "^max_time must be a finite, non-negative number of seconds$"),
        ({"request_retry_delay": float("nan")}, ValueError,
         "^request_retry_delay must be a finite, non-negative number of seconds$"),
        ({"max_time": float("inf")}, ValueError, "finite, non-negative"),
        ({"max_time": 2.0**64}, ValueError,
         "^max_time is too large to represent as a duration$"),
        ({"request_retry_delay": 10**400}, ValueError, "too large to represent"),
        ({"request_retry_delay": "1"}, TypeError, "'request_retry_delay'"),
        ({"max_turns": -1}, OverflowError, "'max_turns'"),
        ({"max_turns": 2**32}, OverflowError, "'max_turns'"),
        ({"max_input_tokens": 2**64}, OverflowError, "'max_input_tokens'"),
        ({"max_turns": 1.0}, TypeError, "'max_turns'"),
        ({"compaction_threshold": "0.5"}, TypeError, "'compaction_threshold'"),
        ({"limit": 1}, TypeError, "unexpected keyword argument 'limit'"),
    ],
)
def test_refusals(kwargs, error, text):
    with pytest.raises(error, match=text):
        Policy(**kwargs)


def test_positional_argument_refused():
    with pytest.raises(TypeError, match="positional"):
        Policy(3)


def test_properties_are_read_only():
    p = Policy(max_turns=1)
    with pytest.raises(AttributeError):
        p.max_turns = 2
    assert p.max_turns == 1


def exact_nanoseconds(x):
    return round(Fraction(x) * 10**9)  # Fraction rounds half to even


@pytest.mark.parametrize(
    "seconds",
    [0.5e-9, 1.5e-9, 2.5e-9, 1e-9, 0.1, 0.3, 1.0000000005, 123.456789012, 2.0**-40,
     5e-324, 0.9999999999, 9000000000.5, 1e-10],
)
def test_durations_round_exactly_to_nanoseconds(seconds):
    ns = exact_nanoseconds(seconds)
    expected = ns // 10**9 + (ns % 10**9) / 1e9
    assert Policy(max_time=seconds).max_time == expected


def test_half_nanosecond_ties_go_to_even():
    # 2^-10 s is exactly 976562.5 ns and 3 * 2^-10 s exactly 2929687.5 ns.
    assert Policy(max_time=2.0**-10).max_time == 976562 / 1e9
    assert Policy(max_time=3 * 2.0**-10).max_time == 2929688 / 1e9
    # 0.1 s is a little above 100 ms: 100,000,000 ns.
    assert Policy(request_retry_delay=0.1).request_retry_delay == 0.1


def test_repr_shows_every_setting():
    assert repr(Policy(max_turns=2)) == (
        "Policy(max_turns=2, max_input_tokens=None, max_output_tokens=None, "
        "max_request_tokens=None, max_schema_retries=10, max_request_retries=10, "
        "request_retry_delay=0.5, max_time=None, compaction_threshold=None)")


def test_tessary_takes_and_gives_copies(tmp_path):
    from _tarnwick import Tessary

    t = Tessary().set_dir(str(tmp_path))
    assert repr(t.get_policy()) == repr(Policy())
    p = Policy(max_turns=4, max_time=2.25, compaction_threshold=0.5)
    assert t.set_policy(p) is t
    got = t.get_policy()
    assert got is not p and repr(got) == repr(p)
    assert t.get_policy() is not got
    with pytest.raises(TypeError, match="'policy'"):
        t.set_policy({"max_turns": 1})
    assert t.get_policy().max_turns == 4
