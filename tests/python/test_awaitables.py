"""Awaitables on the caller's loop, coroutine handlers, shutdown. Scripts that could hang run
in a subprocess with a timeout."""
import asyncio
import subprocess
import sys
import textwrap

import pytest

from _tarnwick import Event, Tessary


def run(script, timeout=60):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                         text=True, timeout=timeout)
    return out


def arun(make, timeout=10):
    """Awaits `make()` inside a running loop (the finish calls need one at the call)."""
    async def main():
        return await asyncio.wait_for(make(), timeout)
    return asyncio.run(main())


def quiet(tmp_path):
    t = Tessary().set_dir(str(tmp_path))
    t.on_event(lambda *_: None)
    return t


def test_outside_a_loop_raises_and_spawns_nothing(tmp_path):
    t = quiet(tmp_path)
    t.add_task("a")
    for call in (t.finish, lambda: t.finish_task("task.status = todo"), lambda: t.finish_tasks(lambda x: True)):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    assert t.get_finish_reason() is None


def test_empty_session_finishes_drained(tmp_path):
    t = quiet(tmp_path)
    assert arun(t.finish) == []
    assert t.get_finish_reason() == "drained"


def test_task_finished_from_call_later(tmp_path):
    t = quiet(tmp_path)
    a, b = t.add_task("a"), t.add_task("b")

    async def main():
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, t.set_task_finished, a, {"a": 1})
        loop.call_later(0.1, t.set_task_finished, b, [2])
        first = await asyncio.wait_for(t.finish_task(f'task.id = "{a}"'), 10)
        everything = await asyncio.wait_for(t.finish(), 10)
        return first, everything, await t.finish_tasks(lambda task: task.get_id() == b)

    assert asyncio.run(main()) == ({"a": 1}, [{"a": 1}, [2]], [[2]])


def test_an_event_query_selecting_nothing_resolves_at_once(tmp_path):
    t = quiet(tmp_path)
    t.add_task("pending forever")
    assert arun(lambda: t.finish_tasks('event.name = "nothing"'), 5) == []
    assert arun(lambda: t.finish_task('event.name = "nothing"'), 5) is None


def test_wait_for_timeout_then_a_later_finish(tmp_path):
    t = quiet(tmp_path)
    tid = t.add_task("slow")

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(t.finish(), 0.1)
        asyncio.get_running_loop().call_later(0.05, t.set_task_finished, tid, "late")
        return await asyncio.wait_for(t.finish(), 10)

    assert asyncio.run(main()) == ["late"]


def test_async_handlers_alternate_without_overlap(tmp_path):
    out = run(f"""
        import asyncio
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        log, busy = [], []
        def handler(tag):
            async def h(ts, e):
                if e.get_name() != "task_created":
                    return
                assert not busy, "overlap"
                busy.append(tag)
                await asyncio.sleep(0.01)
                log.append(tag)
                busy.pop()
            return h
        t.on_event_async(handler("A"))
        t.on_event_async(handler("B"))
        t.add_task("1"); t.add_task("2")
        async def main():
            await asyncio.wait_for(t.finish_tasks('task.status = todo AND task.id = "t-9"'), 10)
        asyncio.run(main())
        print("".join(log))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ABAB"


def test_coroutine_handler_kinds_get_their_arguments(tmp_path):
    out = run(f"""
        import asyncio
        from _tarnwick import Tessary, Event
        t = Tessary().set_dir({str(tmp_path)!r})
        got = []
        async def on_task(ts, e, task): got.append(("task", e.get_name(), task.get_id()))
        async def on_result(ts, task, result): got.append(("result", task.get_id(), result))
        async def on_failure(ts, e, task): got.append(("failure", e.get_name()))
        async def on_event(ts, e):
            if e.get_name() == "text_chunk_received": got.append(("chunk", e.get_data()))
        t.on_task_async(on_task); t.on_result_async(on_result)
        t.on_failure_async(on_failure); t.on_event_async(on_event)
        a = t.add_task("a")
        t.emit_event(Event.text_chunk_received("hi").task_id(a))
        t.emit_event(Event.tool_call_failed("x").task_id(a))
        t.set_task_finished(a, 7)
        assert got == []  # nothing runs without a finish call
        async def main(): await asyncio.wait_for(t.finish_task(f'task.id = "{{a}}"'), 10)
        asyncio.run(main())
        print(got)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "[('chunk', {'content': 'hi'}), ('failure', 'tool_call_failed'), "
        "('task', 'task_finished', 't-1'), ('result', 't-1', 7)]")


def test_plain_function_registered_as_async(tmp_path):
    out = run(f"""
        import asyncio, threading
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        ran = []
        def plain(ts, e):
            ran.append(threading.current_thread() is threading.main_thread())
        t.on_event_async(plain)
        t.add_task("a")
        async def main(): return await asyncio.wait_for(t.finish_tasks('task.id = "t-1" AND task.status = finished'), 10)
        print(asyncio.run(main()), ran[:1])
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[] [False]"
    assert "CancelledError" in out.stderr


def test_raising_coroutine_handler_is_printed(tmp_path):
    out = run(f"""
        import asyncio
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        after = []
        async def bad(ts, e): raise KeyboardInterrupt("in handler")
        async def good(ts, e): after.append(e.get_name())
        t.on_event_async(bad); t.on_event_async(good)
        t.add_task("a")
        async def main(): await asyncio.wait_for(t.finish_tasks('task.id = "t-1" AND task.status = finished'), 10)
        asyncio.run(main())
        print(after)
    """)
    assert out.returncode == 0, out.stderr
    assert "KeyboardInterrupt: in handler" in out.stderr
    assert out.stdout.strip() == "['task_created', 'run_started']"


def test_cancelled_finish_mid_drain_loses_no_event(tmp_path):
    out = run(f"""
        import asyncio
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        seen = {{"A": [], "B": []}}
        def handler(tag):
            async def h(ts, e):
                if e.get_name() != "task_created":
                    return
                await asyncio.sleep(0.05)
                seen[tag].append(e.get_task_id())
            return h
        t.on_event_async(handler("A")); t.on_event_async(handler("B"))
        ids = [t.add_task(str(i)) for i in range(4)]
        q = 'task.id = "t-99"'
        async def main():
            try:
                await asyncio.wait_for(t.finish_tasks(q), 0.12)
            except asyncio.TimeoutError:
                pass
            await asyncio.sleep(0.2)
            await asyncio.wait_for(t.finish_tasks(q), 10)
        asyncio.run(main())
        print(seen["A"] == ids, seen["B"] == ids)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True True"


def test_a_loop_closing_mid_drain_frees_the_gate(tmp_path):
    out = run(f"""
        import asyncio
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        async def slow(ts, e): await asyncio.sleep(30)
        t.on_event_async(slow)
        t.add_task("a")
        loop = asyncio.new_event_loop()
        fut = None
        async def start():
            global fut
            fut = t.finish_tasks('task.id = "t-9"')
            await asyncio.sleep(0.2)
        loop.run_until_complete(start())
        loop.close()   # the handler's task and the finish future die with the loop
        async def later():
            t.add_task("b")
            return await asyncio.wait_for(t.finish_tasks('event.name = "none"'), 5)
        print(asyncio.run(later()))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def test_no_deadlock_between_a_python_thread_and_a_predicate_on_an_executor(tmp_path):
    out = run(f"""
        import asyncio, threading, time
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        t.on_event(lambda *a: None)
        for i in range(50): t.add_task(str(i))
        def slow(task):
            time.sleep(0.0002)   # holds the task table on the executor while Python runs
            return task.get_id() == "t-1"
        result = []
        async def wait(): return await t.finish_tasks(slow)
        waiter = threading.Thread(target=lambda: result.append(asyncio.run(wait())))
        waiter.start()
        for _ in range(300):
            t.get_tasks(); t.add_task("more")
        t.set_task_finished("t-1", "ok")
        waiter.join(20)
        print(result)
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[['ok']]"


def test_shutdown_with_a_run_under_way(tmp_path):
    out = run(f"""
        import threading
        from _tarnwick import Tessary, Event
        t = Tessary().set_dir({str(tmp_path)!r})
        t.on_event(lambda ts, e: None)
        t.on_task(lambda ts, e, task: None)
        t.add_task("a")
        t.start()
        def spam():
            while True:
                t.emit_event(Event("tick"))
        threading.Thread(target=spam, daemon=True).start()
    """, timeout=10)
    assert out.returncode == 0, out.stderr
    assert "Fatal Python error" not in out.stderr


def test_thread_locals_survive_between_handler_calls(tmp_path):
    out = run(f"""
        import asyncio, threading
        from _tarnwick import Tessary
        t = Tessary().set_dir({str(tmp_path)!r})
        local = threading.local()
        calls = []
        def handler(ts, e):
            if e.get_name() != "run_finished": return
            calls.append((threading.get_ident(), getattr(local, "mark", None)))
            local.mark = threading.get_ident()
        t.on_event(handler)
        async def main():
            for _ in range(40):
                t.start()  # a run of its own each time, ended by the finish call
                await t.finish()
        asyncio.run(main())
        repeated = [(ident, mark) for i, (ident, mark) in enumerate(calls)
                    if any(ident == other for other, _ in calls[:i])]
        print(len(calls), bool(repeated), all(mark == ident for ident, mark in repeated))
    """)
    assert out.returncode == 0, out.stderr
    n, repeated, kept = out.stdout.split()
    assert int(n) == 40 and repeated == "True" and kept == "True"
