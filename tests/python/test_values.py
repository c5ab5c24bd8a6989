"""Task, Reply, ReplyContent, Query, Schema and Trajectory."""
import json
import os
import time

import pytest

from _tarnwick import Event, Query, Reply, ReplyContent, Schema, Task, Trajectory

SCHEMA = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}


# ---- Task ----


def test_task_defaults():
    t = Task("do it")
    assert (t.get_id(), t.get_reporter(), t.get_status(), t.get_task()) == ("", "", "todo", "do it")
    assert t.get_label() is None and t.get_schema() is None and t.get_result() is None
    assert t.get_assignee() is None and t.get_started_at() is None
    assert t.get_finished_at() is None and t.get_failed_at() is None
    assert t.get_created_at() == 0 and t.get_replies() == [] and t.get_errors() == []
    assert t.is_todo() and t.is_pending() and not t.is_cancelled()
    assert not (t.is_in_progress() or t.is_finished() or t.is_failed())
    assert repr(t) == 'Task(id="", status="todo")'


def test_task_label_and_schema_keywords():
    s = Schema(SCHEMA)
    t = Task({"a": 1}, label="", schema=s)
    assert t.get_label() == "" and t.get_task() == {"a": 1}
    assert Task(1, label=None).get_label() is None
    first, second = t.get_schema(), t.get_schema()
    assert first is not second and first is not s
    assert first.validate({"n": "4"}) == ({"n": 4}, ["/n"])


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda: Task("x", label=3), TypeError, "'label'"),
        (lambda: Task("x", schema={"type": "object"}), TypeError, "'schema'"),
        (lambda: Task(object()), ValueError, "unsupported type"),
        (lambda: Task(object(), label=3, schema=1), TypeError, "'label'"),
        (lambda: Task(object(), schema=1), TypeError, "'schema'"),
        (lambda: Task("x", "label"), TypeError, "positional"),
        (lambda: Task(), TypeError, "'task'"),
    ],
)
def test_task_argument_errors_in_order(call, error, text):
    with pytest.raises(error, match=text):
        call()


# ---- Reply and ReplyContent ----


def test_reply_user_text():
    before = int(time.time() * 1000)
    r = Reply.user_text("hi")
    assert r.get_author() == "user"
    [item] = r.get_content()
    assert item.get_kind() == "text" and item.get_data() == {"text": "hi"}
    assert before <= r.get_created_at() <= int(time.time() * 1000) + 1
    assert repr(r) == 'Reply(author="user", content=1)'
    assert r.get_content()[0] is not r.get_content()[0]


@pytest.mark.parametrize(
    "item,kind,data",
    [
        (ReplyContent.text("t"), "text", {"text": "t"}),
        (ReplyContent.tool_use("i", "n", {"b": 1, "a": 2}), "tool_use",
         {"id": "i", "input": {"a": 2, "b": 1}, "name": "n"}),
        (ReplyContent.tool_result("i", "c"), "tool_result",
         {"content": "c", "succeeded": True, "tool_use_id": "i"}),
        (ReplyContent.tool_result("i", "c", False, "out/x.txt"), "tool_result",
         {"content": "c", "path": "out/x.txt", "succeeded": False, "tool_use_id": "i"}),
        (ReplyContent.tool_result(tool_use_id="i", content="c", path=None), "tool_result",
         {"content": "c", "succeeded": True, "tool_use_id": "i"}),
        (ReplyContent.thinking("th", "sig"), "thinking", {"signature": "sig", "thinking": "th"}),
        (ReplyContent.redacted_thinking("d"), "redacted_thinking", {"data": "d"}),
    ],
)
def test_reply_content_kinds(item, kind, data):
    assert item.get_kind() == kind
    assert item.get_data() == data and list(item.get_data()) == sorted(data)
    assert repr(item) == f'ReplyContent(kind="{kind}")'


@pytest.mark.parametrize("succeeded", [1, None, "yes"])
def test_tool_result_succeeded_must_be_a_bool(succeeded):
    with pytest.raises(TypeError, match="'succeeded'"):
        ReplyContent.tool_result("i", "c", succeeded)


def test_classes_without_constructor_cannot_be_called():
    for cls in (Reply, ReplyContent, Trajectory):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls.__new__(cls)
        with pytest.raises(TypeError):
            object.__new__(cls)
    for cls in (Task, Query, Schema, Event):
        with pytest.raises(TypeError):
            object.__new__(cls)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# ---- Query ----


def test_query_repr_and_errors():
    assert repr(Query('task.label = "x"')) == 'Query("task.label = \\"x\\"")'
    assert repr(Query('task.id = "a\tb"')) == 'Query("task.id = \\"a\\tb\\"")'
    with pytest.raises(ValueError):
        Query("task.nope = 1")
    with pytest.raises(ValueError):
        Query("")
    with pytest.raises(TypeError, match="'query'"):
        Query(1)


# ---- Schema ----


def test_schema_validate_tuples():
    s = Schema(SCHEMA)
    assert s.validate({"n": 1}) == ({"n": 1}, [])
    assert s.validate({"n": "42"}) == ({"n": 42}, ["/n"])
    with pytest.raises(RuntimeError, match="^Schema validation failed:\n- "):
        s.validate({"n": "forty"})
    with pytest.raises(ValueError):
        s.validate({"n": object()})
    assert s.validate({"n": "42"}) == ({"n": 42}, ["/n"])  # the schema never changes


def test_schema_errors():
    with pytest.raises(RuntimeError, match="^Invalid schema: "):
        Schema({"type": "string"})
    with pytest.raises(RuntimeError, match="^Invalid schema: "):
        Schema({"type": "object", "frobnicate": 1})
    with pytest.raises(ValueError):
        Schema({"type": "object", "x": b"1"})
    assert repr(Schema({"type": "object"})) == 'Schema("{\\"type\\":\\"object\\"}")'


# ---- Trajectory ----


def test_trajectory_from_task_and_save(tmp_path):
    t = Trajectory.from_task("agent-1", None, Task("x"))
    assert t.get_id() == "agent-1-" and t.get_model() is None and t.get_replies() == []
    t = Trajectory.from_task(agent_id="agent-1", model="m", task=Task("x"))
    assert t.get_model() == "m"
    assert repr(t) == 'Trajectory(id="agent-1-", replies=0)'
    assert t.save(str(tmp_path)) is None
    page = json.loads((tmp_path / "trajectories" / "agent-1-.json").read_text())
    assert page["id"] == "agent-1-" and page["model"] == "m"
    assert (tmp_path / "trajectories" / "agent-1-.html").exists()


@pytest.mark.parametrize("agent", ["a/b", "a\\b", "a\0b", "../up"])
def test_trajectory_refused_ids_write_nothing(tmp_path, agent):
    t = Trajectory.from_task(agent, None, Task("x"))
    with pytest.raises(RuntimeError):
        t.save(str(tmp_path / "dir"))
    assert list(tmp_path.iterdir()) == []


def test_trajectory_save_refuses_a_nul_in_the_path(tmp_path):
    t = Trajectory.from_task("a", None, Task("x"))
    with pytest.raises(ValueError, match="null"):
        t.save(str(tmp_path) + "\0/elsewhere")
    assert list(tmp_path.iterdir()) == []


def test_trajectory_argument_types():
    with pytest.raises(TypeError, match="'task'"):
        Trajectory.from_task("a", None, {"task": 1})
    with pytest.raises(TypeError, match="'model'"):
        Trajectory.from_task("a", 1, Task("x"))
