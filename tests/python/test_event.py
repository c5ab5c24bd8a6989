"""The Event class: constructor, names, builders, setters, accessors, representation."""
import inspect

import pytest

from _tarnwick import Event

NAMES = [
    "run_started", "run_finished", "task_created", "task_started", "task_finished",
    "task_failed", "turn_started", "request_started", "request_finished",
    "prompt_render_failed", "request_failed", "request_retried", "text_chunk_received",
    "tool_call_repaired", "tool_call_declined", "tool_call_started", "tool_call_finished",
    "tool_call_failed", "knowledge_written", "knowledge_read", "knowledge_removed",
    "knowledge_listed", "knowledge_failed", "policy_violated", "schema_retried",
    "compaction_started", "compaction_progress", "compaction_finished", "compaction_failed",
]

# builder -> (arguments, data it gives)
BUILDS = {
    "run_finished": ({"outcome": {"policy_violated": "turns"}},
                     {"outcome": {"policy_violated": "turns"}}),
    "request_started": ({"model": "m"}, {"model": "m"}),
    "request_finished": ({"model": "m", "usage": [1]}, {"model": "m", "usage": [1]}),
    "prompt_render_failed": ({"expression": "e", "message": "m"},
                             {"expression": "e", "message": "m"}),
    "request_failed": ({"model": "m", "kind": "k", "message": "x"},
                       {"model": "m", "kind": "k", "message": "x"}),
    "request_retried": ({"model": "m", "attempt": 2, "max_attempts": 5, "kind": "k",
                         "message": "x"},
                        {"attempt": 2, "kind": "k", "max_attempts": 5, "message": "x",
                         "model": "m"}),
    "text_chunk_received": ({"content": "c"}, {"content": "c"}),
    "tool_call_repaired": ({"tool_name": "t", "call_id": "c", "kind": "k", "message": "m"},
                           {"tool_name": "t", "call_id": "c", "kind": "k", "message": "m"}),
    "tool_call_declined": ({"tool_name": "t", "kind": "k"}, {"tool_name": "t", "kind": "k"}),
    "tool_call_started": ({"tool_name": "t", "call_id": "c", "input": {"a": 1}},
                          {"tool_name": "t", "call_id": "c", "input": {"a": 1}}),
    "tool_call_finished": ({"output": "o"}, {"output": "o"}),
    "tool_call_failed": ({"message": "m"}, {"kind": "execution_failed", "message": "m"}),
    "knowledge_written": ({"slug": "s"}, {"slug": "s"}),
    "knowledge_read": ({"slug": "s"}, {"slug": "s"}),
    "knowledge_removed": ({"slug": "s"}, {"slug": "s"}),
    "knowledge_failed": ({"action": "a", "slug": "s", "kind": "k", "message": "m"},
                         {"action": "a", "slug": "s", "kind": "k", "message": "m"}),
    "policy_violated": ({"policy": "turns", "limit": 2**64 - 1},
                        {"policy": "turns", "limit": 2**64 - 1}),
    "schema_retried": ({"attempt": 1, "max_attempts": 3, "kind": "k", "message": "m"},
                       {"attempt": 1, "max_attempts": 3, "kind": "k", "message": "m"}),
    "compaction_started": ({"trigger": "proactive", "total": True},
                           {"trigger": "proactive", "total": 1}),
    "compaction_progress": ({"trigger": "t", "completed": 1, "total": 2},
                            {"trigger": "t", "completed": 1, "total": 2}),
    "compaction_finished": ({"trigger": "t"}, {"trigger": "t"}),
    "compaction_failed": ({"trigger": "t", "kind": "k", "message": "m"},
                          {"trigger": "t", "kind": "k", "message": "m"}),
}


def test_fresh_event_defaults():
    e = Event("anything")
    assert (e.get_name(), e.get_data(), e.get_task_id(), e.get_agent_id()) == ("anything", {}, "", "")
    assert e.get_label() is None and e.get_directive() is None and e.get_created_at() == 0


def test_class_carries_the_29_names_and_a_builder_for_each():
    for name in NAMES:
        assert getattr(Event, name.upper()) == name
        built = getattr(Event, name)(**BUILDS[name][0]) if name in BUILDS else getattr(Event, name)()
        assert built.get_name() == name
        assert built.get_data() == (BUILDS[name][1] if name in BUILDS else {})


def test_builders_take_arguments_by_position_or_keyword_in_signature_order():
    for name, (kwargs, data) in BUILDS.items():
        builder = getattr(Event, name)
        params = list(inspect.signature(builder).parameters)
        assert params == list(kwargs), name
        assert builder(*kwargs.values()).get_data() == data
        assert getattr(Event("x"), name)(**kwargs).get_data() == data  # callable on an instance


def test_request_retried_keys_are_sorted_and_ints():
    data = Event.request_retried("m", 2, 5, "k", "x").get_data()
    assert list(data) == ["attempt", "kind", "max_attempts", "message", "model"]
    assert type(data["attempt"]) is int


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: Event.compaction_started("t", -1), OverflowError),
        (lambda: Event.compaction_started("t", 2**32), OverflowError),
        (lambda: Event.compaction_started("t", "1"), TypeError),
        (lambda: Event.policy_violated("p", 2**64), OverflowError),
        (lambda: Event.run_finished(object()), ValueError),
        (lambda: Event.request_started(1), TypeError),
        (lambda: Event.request_started(), TypeError),
        (lambda: Event.request_started("m", "extra"), TypeError),
        (lambda: Event.request_started(mode="m"), TypeError),
        (lambda: Event.request_finished(1, object()), TypeError),  # str read first
        (lambda: Event(3), TypeError),
    ],
)
def test_builder_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_argument_errors_name_the_parameter():
    with pytest.raises(TypeError, match="'name'"):
        Event(3)
    with pytest.raises(TypeError, match="'model'"):
        Event.request_started()
    with pytest.raises(TypeError, match="'total'"):
        Event.compaction_started("t", "1")


def test_setters_return_self_and_replace_fields():
    e = Event("x")
    assert e.task_id("t-1") is e
    assert e.agent_id("a") is e and e.directive("") is e and e.data([1, 2]) is e
    assert (e.get_task_id(), e.get_agent_id(), e.get_directive(), e.get_data()) == ("t-1", "a", "", [1, 2])
    assert e.data(None).get_data() is None


def test_get_data_is_a_fresh_copy():
    e = Event("x").data({"a": [1]})
    e.get_data()["a"].append(2)
    assert e.get_data() == {"a": [1]}


@pytest.mark.parametrize(
    "task_id,shown",
    [
        ("", '""'),
        ('a"b', '"a\\"b"'),
        ("a\\b", '"a\\\\b"'),
        ("\t\r\n\0", '"\\t\\r\\n\\0"'),
        ("\x01\x7f", '"\\u{1}\\u{7f}"'),
        ("é日本\u00a0\u200b", '"é日本\\u{a0}\\u{200b}"'),
    ],
)
def test_repr_quoting(task_id, shown):
    assert repr(Event.run_started().task_id(task_id)) == f'Event(name="run_started", task_id={shown})'
    assert str(Event("n").task_id(task_id)) == f'Event(name="n", task_id={shown})'


def test_borrow_flags_guard_an_event_during_its_own_conversion():
    e = Event("x")
    seen = []

    class Sneaky(dict):
        pass

    class Probe:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            for call in (e.get_name, lambda: e.task_id("z")):
                try:
                    call()
                except RuntimeError as err:
                    seen.append(str(err))
            return 0

    import collections.abc

    collections.abc.Sequence.register(Probe)
    assert e.data(Probe()).get_data() == [0]
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert e.get_task_id() == ""


def test_class_is_final_and_signatures_are_text_signatures():
    assert repr(Event) == "<class '_tarnwick.Event'>"
    with pytest.raises(TypeError):
        type("Sub", (Event,), {})
    assert Event.__text_signature__ == "(name)"
    assert Event.__doc__.startswith("An `Event` reports one thing that happened as agents work.\n\n")
    assert Event.task_id.__text_signature__ == "($self, task_id)"
    assert Event.tool_call_started.__text_signature__ == "(tool_name, call_id, input)"
