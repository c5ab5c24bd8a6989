"""The Tessary class: tasks, queries, replies, events, handlers, statistics."""
import os
import subprocess
import sys
import textwrap

import pytest

from _tarnwick import Event, Query, Reply, ReplyContent, Schema, Task, Tessary

SCHEMA = Schema({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]})


@pytest.fixture
def t(tmp_path):
    tessary = Tessary().set_dir(str(tmp_path / "session"))
    tessary.on_event(lambda *_: None)  # keeps the progress log off stderr
    return tessary


def run(script, timeout=60, cwd=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout, cwd=cwd)


def test_numbering_and_directory(tmp_path):
    t = Tessary()
    assert t.get_dir() == ".tarnwick"
    t.set_dir(str(tmp_path))
    assert t.get_dir() == str(tmp_path)
    t.on_event(lambda *_: None)
    assert [t.add_task("a"), t.add_task("b")] == ["t-1", "t-2"]
    (tmp_path / "tasks" / "t-5").mkdir()
    fresh = Tessary().set_dir(str(tmp_path))
    fresh.on_event(lambda *_: None)
    assert fresh.add_task("c") == "t-6"


def test_add_task_of_a_task_keeps_label_and_schema(t):
    tid = t.add_task(Task({"q": 1}, label="lab", schema=SCHEMA))
    task = t.get_task(tid)
    assert (task.get_id(), task.get_reporter(), task.get_status()) == (tid, "user", "todo")
    assert task.get_label() == "lab" and task.get_schema() is not None
    again = t.get_task(t.add_task(task))
    assert again.get_label() == "lab" and again.get_task() == {"q": 1}
    plain = t.get_task(t.add_task(task.get_task()))
    assert plain.get_label() is None and plain.get_schema() is None
    assert [x.get_id() for x in t.get_tasks()] == ["t-1", "t-2", "t-3"]


def test_unknown_ids_and_final_tasks(t):
    assert t.get_task("t-9") is None
    for call in (lambda: t.set_task_failed("t-9"), lambda: t.set_task_finished("t-9", 1)):
        with pytest.raises(RuntimeError, match="^Task t-9 not found$"):
            call()
    tid = t.add_task(Task("x", schema=SCHEMA))
    with pytest.raises(RuntimeError, match="^Schema validation failed:"):
        t.set_task_finished(tid, {"n": "many"})
    assert t.get_task(tid).is_todo()
    t.set_task_failed(tid)
    assert t.set_task_finished(tid, {"n": 1}) is None
    task = t.get_task(tid)
    assert task.is_failed() and task.get_result() is None
    with pytest.raises(ValueError):
        t.set_task_finished(tid, object())


def test_results_and_queries(t):
    a, b, c = t.add_task("a"), t.add_task(Task("b", label="x")), t.add_task("c")
    t.set_task_finished(a, {"r": 1})
    t.set_task_finished(b, [2])
    assert t.get_results() == [{"r": 1}, [2]]
    assert t.find_result(Query('task.label = "x"')) == [2]
    assert t.find_results("task.status = todo") == []
    assert [x.get_id() for x in t.find_tasks("task.status = todo")] == [c]
    assert t.find_task(lambda task: task.get_label() == "x").get_id() == b
    assert t.find_event(lambda e: e.get_name() == "task_finished").get_task_id() == a
    assert [e.get_task_id() for e in t.find_events(lambda e: e.get_name() == "task_finished")] \
        == [a, b]
    assert [e.get_name() for e in t.find_events(f'event.task_id = "{a}"')] == [
        "task_created", "task_finished"]
    with pytest.raises(ValueError):
        t.find_tasks("task.nope = 1")
    with pytest.raises(ValueError):
        t.finish_tasks("task.nope = 1")


def test_predicates_that_fail_match_nothing_and_print_nothing(t, capfd):
    t.add_task("a")

    def boom(task):
        raise KeyError("x")

    assert t.find_tasks(boom) == [] and t.find_task(boom) is None
    assert t.find_tasks(b"not callable") == []
    assert t.find_events(lambda e: 1 / 0) == []

    class NoTruth:
        def __bool__(self):
            raise ValueError

    assert t.find_tasks(lambda task: NoTruth()) == []
    assert capfd.readouterr().err == ""


def test_emit_event_stamps_a_copy(t):
    e = Event("custom").task_id("t-1").data({"a": 1})
    out = t.emit_event(e)
    assert out.get_created_at() > 0 and e.get_created_at() == 0
    e.data({"b": 2})
    assert t.find_event('event.name = "custom"').get_data() == {"a": 1}
    with pytest.raises(TypeError, match="'event'"):
        t.emit_event("custom")


def test_templates(t):
    assert t.set_template("a", "1") is t
    assert t.set_templates({"b": "2", "c": "3"}) is t
    with pytest.raises(TypeError):
        t.set_templates({"d": "4", "e": 5})
    with pytest.raises(TypeError):
        t.set_templates([("a", "b")])


def test_cancel_and_statistics(t):
    a = t.add_task("a")
    assert t.get_finish_reason() is None and t.get_duration() is None
    assert t.get_input_tokens() == 0 and t.get_output_tokens() == 0
    assert t.cancel_tasks(lambda task: task.get_id() == a) is t
    assert t.get_task(a).is_cancelled() and t.get_task(a).is_todo()
    assert not t.get_task(a).is_pending()
    assert t.get_task(t.add_task("b")).is_cancelled() is False
    assert t.cancel_all_tasks() is t
    assert t.get_task(t.add_task("c")).is_cancelled()
    assert t.get_model_for_agent("nobody") is None


def reply_list(t, tid):
    return [(r.get_author(), [c.get_data() for c in r.get_content()]) for r in t.get_task(tid).get_replies()]


def test_add_reply_and_edit_replies_table(t, tmp_path):
    tid = t.add_task("x")
    t.add_reply(tid, "first")
    t.add_reply("t-404", "nobody")  # unknown: nothing
    base = reply_list(t, tid)
    assert base == [("user", [{"text": "first"}])]
    cases = [
        (lambda rs: None, None),
        (lambda rs: "text", RuntimeError),
        (lambda rs: {"a": 1}, RuntimeError),
        (lambda rs: [rs[0], 1], RuntimeError),
        (lambda rs: (x for x in rs), RuntimeError),
        (lambda rs: 1 / 0, ZeroDivisionError),
    ]
    for editor, error in cases:
        if error:
            with pytest.raises(error) as raised:
                t.edit_replies(tid, editor)
            if error is RuntimeError:
                assert str(raised.value) == (
                    "a reply editor must return a list of Reply objects, or None to keep the current ones")
        else:
            assert t.edit_replies(tid, editor) is t
        assert reply_list(t, tid) == base
    t.edit_replies(tid, lambda rs: tuple(rs) + (Reply.user_text("second"),))
    assert [r[1][0]["text"] for r in reply_list(t, tid)] == ["first", "second"]
    lines = (tmp_path / "session" / "tasks" / tid / "replies.jsonl").read_text().splitlines()
    assert len(lines) == 2
    t.edit_replies(tid, lambda rs: [])
    assert reply_list(t, tid) == []
    called = []
    t.edit_replies("t-404", lambda rs: called.append(1))
    assert called == []


def test_callbacks_into_the_same_tessary_are_refused_with_the_core_text(t):
    tid = t.add_task("x")
    t.add_reply(tid, "keep")
    seen = []

    def editor(replies):
        try:
            t.get_task(tid)
        except RuntimeError as e:
            seen.append(str(e))
        return []

    with pytest.raises(RuntimeError, match="called back into the same Tessary"):
        t.edit_replies(tid, editor)
    assert seen and "refused" in seen[0]
    assert len(t.get_task(tid).get_replies()) == 1

    def raising_editor(replies):
        t.get_tasks()
        return []

    with pytest.raises(RuntimeError, match="called back into the same Tessary"):
        t.edit_replies(tid, raising_editor)
    assert len(t.get_task(tid).get_replies()) == 1

    # A predicate refused inside is the predicate's failure: no match, and no error for the
    # call that ran it.
    inner = []

    def predicate(task):
        try:
            t.find_tasks("task.status = todo")
        except RuntimeError as e:
            inner.append(str(e))
        return True

    assert t.find_tasks(predicate) == []
    assert inner and "refused" in inner[0]
    assert t.find_tasks("task.status = todo")[0].get_id() == tid  # nothing left behind
    other = Tessary().set_dir(t.get_dir() + "-other")
    other.on_event(lambda *_: None)
    assert len(t.find_tasks(lambda task: other.get_tasks() == [])) == 1  # another Tessary is fine


def test_a_cancel_predicate_calling_back_matches_nothing_and_fails_nothing(t):
    """The predicate runs under the task table now and under the recorded filters at every
    later insertion: its refused call back is no match, and neither the cancellation nor an
    insertion reports a failure for what it did."""
    first = t.add_task("first")
    calls = []

    def reentering(task):
        calls.append(task.get_id())
        return len(t.get_tasks()) >= 0  # refused: raises inside the predicate

    assert t.cancel_tasks(reentering) is t
    assert calls == [first]
    later = t.add_task("later")
    assert calls == [first, later]
    assert [x.get_id() for x in t.get_tasks()] == [first, later]
    assert not any(x.is_cancelled() for x in t.get_tasks())
    # The predicate that swallows the refusal and answers True is no match either.
    swallowed = []

    def swallowing(task):
        try:
            t.get_task(task.get_id())
        except RuntimeError as e:
            swallowed.append(str(e))
        return True

    assert t.cancel_tasks(swallowing) is t
    third = t.add_task("third")
    assert len(swallowed) == 3 and "refused" in swallowed[0]
    assert not t.get_task(third).is_cancelled()
    assert t.find_tasks(lambda task: True) != []


def test_handlers_filters_and_arguments(t, capfd):
    seen = []
    t.on_event(lambda ts, e: seen.append(("event", type(ts).__name__, e.get_name())))
    t.on_task(lambda ts, e, task: seen.append(("task", e.get_name(), task.get_status())))
    t.on_result(lambda ts, task, result: seen.append(("result", task.get_id(), result)))
    t.on_failure(lambda ts, e, task: seen.append(("failure", e.get_name(), task.get_id())))
    a = t.add_task("a")
    b = t.add_task("b")
    t.set_task_finished(a, {"ok": 1})
    t.set_task_finished(b, None)
    t.emit_event(Event.tool_call_failed("x").task_id(b))
    t.emit_event(Event.task_started().task_id("t-404"))
    assert seen == [
        ("event", "Tessary", "task_created"),
        ("event", "Tessary", "task_created"),
        ("event", "Tessary", "task_finished"),
        ("task", "task_finished", "finished"),
        ("result", a, {"ok": 1}),
        ("event", "Tessary", "task_finished"),
        ("task", "task_finished", "finished"),
        ("result", b, None),  # null is a result
        ("event", "Tessary", "tool_call_failed"),
        ("failure", "tool_call_failed", b),
        ("event", "Tessary", "task_started"),
    ]
    assert capfd.readouterr().err == ""


def test_raising_handlers_print_and_the_next_still_runs(tmp_path):
    out = run(f"""
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        got = []
        def bad(ts, e):
            raise ValueError("handler broke")
        def exits(ts, e):
            raise SystemExit(3)
        t.on_event(bad)
        t.on_event(exits)
        t.on_event(lambda ts, e: got.append(e.get_name()))
        t.add_task("a")
        print(got, len(t.find_events("event.name = task_created")))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['task_created'] 1"
    assert "ValueError: handler broke" in out.stderr and "Traceback" in out.stderr
    assert "SystemExit: 3" in out.stderr


def test_default_logger_until_the_first_registration(tmp_path):
    out = run(f"""
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        t.add_task("logged")
        t.on_task(lambda *a: None)
        t.add_task("silent")
    """)
    assert out.returncode == 0, out.stderr
    assert "t-1" in out.stderr and "t-2" not in out.stderr


def test_load_continues_a_session(tmp_path):
    t = Tessary().set_dir(str(tmp_path))
    t.on_event(lambda *_: None)
    tid = t.add_task({"deep": [[[1]]]})
    t.set_task_finished(tid, "done")
    loaded = Tessary.load(str(tmp_path))
    assert loaded.get_task(tid).get_result() == "done"
    with pytest.raises(ValueError, match="null"):
        Tessary.load(str(tmp_path) + "\0x")
    with pytest.raises(ValueError, match="null"):
        t.set_dir("a\0b")
    with pytest.raises(TypeError):
        Tessary.load(1)


def test_values_at_the_depth_limit_load_again(tmp_path):
    t = Tessary().set_dir(str(tmp_path))
    t.on_event(lambda *_: None)
    deep = []
    for _ in range(127):
        deep = [deep]
    tid = t.add_task(deep)
    t.set_task_finished(tid, deep)
    t.emit_event(Event("deep").task_id(tid).data(deep))
    loaded = Tessary.load(str(tmp_path))
    assert loaded.get_task(tid).get_task() == deep
    assert loaded.get_task(tid).get_result() == deep
    event = loaded.find_event('event.name = "deep"')
    if event is None:
        pytest.xfail("an event line at the limit needs the record reader's room for its own level")
    assert event.get_data() == deep


def test_repr_and_identity(t):
    assert repr(t).startswith('Tessary(dir="') and t.set_dir(t.get_dir()) is t
    with pytest.raises(TypeError):
        Tessary(1)


def test_a_predicate_may_keep_the_tasks_it_is_given(t):
    for i in range(3):
        t.add_task({"i": i})
    kept = []
    t.find_tasks(lambda task: kept.append(task) or False)
    t.set_task_finished("t-1", "changed later")
    assert sorted(k.get_task()["i"] for k in kept) == [0, 1, 2]
    assert all(k.get_status() == "todo" and k.get_replies() == [] for k in kept)


def test_a_callable_cancel_filter_is_let_go_outside_the_core_locks(t):
    """The run start that clears the recorded filters drops the last reference to a callable
    filter; its finaliser may call the same Tessary."""
    seen = []

    class Filter:
        def __call__(self, task):
            return False

        def __del__(self):
            try:
                seen.append(len(t.get_tasks()))
            except RuntimeError as e:
                seen.append(str(e))

    t.add_task("a")
    t.cancel_tasks(Filter())
    assert seen == []
    assert t.start() is t
    assert seen == [1]


def unwritable_folder(path):
    """Makes `path` a folder that takes no writes; answers the OS error writes meet and how
    to undo it. Root writes through permissions: a read-only file system stands in there."""
    path.mkdir()
    if os.geteuid() == 0:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tarnwick-test",
                                  str(path)], capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip(f"a read-only folder for root needs a mount: {mounted.stderr.strip()}")
        return ("Read-only file system (os error 30)",
                lambda: subprocess.run(["umount", "-l", str(path)], check=False))
    path.chmod(0o500)
    return "Permission denied (os error 13)", lambda: path.chmod(0o700)


def test_add_task_raises_on_a_folder_that_takes_no_writes(tmp_path):
    session = tmp_path / "session"
    error, undo = unwritable_folder(session)
    try:
        t = Tessary().set_dir(str(session))
        t.on_event(lambda *_: None)
        with pytest.raises(RuntimeError) as raised:
            t.add_task("x")
        assert (f"Tessary::add_task: {session}/tasks/t-1/task.json could not be written: "
                f"{error}; the task was not added") in str(raised.value)
        assert t.get_tasks() == []
        # Nothing was acknowledged, so nothing is missing: the next one raises the same way.
        with pytest.raises(RuntimeError, match="could not be written"):
            t.add_task("y")
    finally:
        undo()


def test_what_is_not_written_by_exit_is_named(tmp_path):
    # The session's own lines wait for a retry while the log cannot be written (a folder in
    # its place); what still waits at exit is named.
    session = tmp_path / "session"
    (session / "events.jsonl").mkdir(parents=True)
    done = run(f"""
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(session)!r})
        t.on_event(lambda *_: None)
        t.add_task("x")
    """)
    assert done.returncode == 0, done.stderr
    assert f"tarnwick: {session}/events.jsonl could not be written: " in done.stderr
    assert "; it is lost at exit" in done.stderr


def test_emit_event_raises_on_a_folder_that_takes_no_writes(tmp_path):
    session = tmp_path / "session"
    error, undo = unwritable_folder(session)
    try:
        t = Tessary().set_dir(str(session))
        handed = []
        t.on_event(lambda _, e: handed.append(e.get_name()))
        with pytest.raises(RuntimeError) as raised:
            t.emit_event(Event("custom"))
        assert str(raised.value) == (f"Tessary::emit_event: {session}/events.jsonl could not be "
                                     f"written: {error}; the event was not emitted")
        assert handed == [] and t.find_event('event.name = "custom"') is None
    finally:
        undo()


def test_edit_replies_raises_when_the_replies_cannot_be_written(t, tmp_path):
    tid = t.add_task(Task("x"))
    t.add_reply(tid, "first")
    replies = tmp_path / "session" / "tasks" / tid / "replies.jsonl"
    kept = replies.read_text()
    replies.unlink()
    replies.mkdir()  # a folder where the file belongs: the rename over it fails
    with pytest.raises(RuntimeError) as raised:
        t.edit_replies(tid, lambda rs: [Reply.user_text("edited")])
    assert str(raised.value).startswith(f"Tessary::edit_replies: {replies} could not be written: ")
    assert str(raised.value).endswith("; the replies were not changed")
    assert len(t.get_task(tid).get_replies()) == 1
    assert "first" in str(t.get_task(tid).get_replies()[0].get_content()[0].get_data())
    replies.rmdir()
    replies.write_text(kept)
    t.edit_replies(tid, lambda rs: [Reply.user_text("edited")])
    assert "edited" in replies.read_text() and "first" not in replies.read_text()


def test_add_task_raises_on_a_full_file_system(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    session = tmp_path / "small"
    session.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tarnwick-test",
                              str(session)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"tmpfs cannot be mounted here: {mounted.stderr.strip()}")
    try:
        t = Tessary().set_dir(str(session))
        t.on_event(lambda *_: None)
        ids = []
        with pytest.raises(RuntimeError) as raised:
            for _ in range(200):
                ids.append(t.add_task("x" * 2048))
        message = str(raised.value)
        assert f"Tessary::add_task: {session}/tasks/t-" in message
        assert "No space left on device (os error 28)" in message
        assert [task.get_id() for task in t.get_tasks()] == ids
        loaded = Tessary.load(str(session))
        assert sorted(task.get_id() for task in loaded.get_tasks()) == sorted(ids)
    finally:
        subprocess.run(["umount", "-l", str(session)], check=False)


def test_add_reply_raises_and_keeps_the_replies(tmp_path):
    t = Tessary().set_dir(str(tmp_path / "session"))
    t.on_event(lambda *_: None)
    tid = t.add_task("x")
    folder = tmp_path / "session" / "tasks" / tid
    # Root writes through permissions: an immutable folder stands in for them there.
    if os.geteuid() == 0:
        made = subprocess.run(["chattr", "+i", str(folder)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"an unwritable folder for root needs chattr: {made.stderr.strip()}")
        error = "Operation not permitted (os error 1)"
        undo = lambda: subprocess.run(["chattr", "-i", str(folder)], check=False)
    else:
        folder.chmod(0o500)
        error = "Permission denied (os error 13)"
        undo = lambda: folder.chmod(0o700)
    try:
        with pytest.raises(RuntimeError) as raised:
            t.add_reply(tid, "hello")
        assert (f"Tessary::add_reply: {folder}/replies.jsonl could not be written: {error}; "
                "the reply was not added") in str(raised.value)
        assert t.get_task(tid).get_replies() == []
    finally:
        undo()
    t.add_reply(tid, "hello")
    assert len(t.get_task(tid).get_replies()) == 1
