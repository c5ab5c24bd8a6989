"""The Python bridge under load: handler cost per event, finish_task latency, many futures
at once against a loop heartbeat, and a predicate over many tasks.

    PYTHONPATH=build python3 bench/bridge_bench.py

Each line prints the measured figure beside its bound.
"""
import asyncio
import statistics
import tempfile
import time

from _tarnwick import Event, Reply, Tessary


def session():
    t = Tessary().set_dir(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    return t


def emit_cost(n=20000):
    """p50 of emit_event with and without one no-op on_event handler."""

    def p50(t):
        e = Event("bench")
        samples = []
        for _ in range(n):
            start = time.perf_counter_ns()
            t.emit_event(e)
            samples.append(time.perf_counter_ns() - start)
        return statistics.median(samples) / 1000

    bare = session()
    bare.on_result(lambda *a: None)  # silences the progress log; never calls Python here
    with_handler = session()
    with_handler.on_event(lambda t, e: None)
    base, handled = p50(bare), p50(with_handler)
    print(f"no-op on_event handler: +{handled - base:.2f} us per event (p50; bound 3 us)")


def finish_task_latency(n=2000):
    t = session()
    t.on_event(lambda *a: None)
    tid = t.add_task("x")
    t.set_task_finished(tid, {"ok": True})
    query = f'task.id = "{tid}"'

    async def main():
        samples = []
        for _ in range(n):
            start = time.perf_counter_ns()
            await t.finish_task(query)
            samples.append(time.perf_counter_ns() - start)
        return statistics.median(samples) / 1000

    print(f"await finish_task on a finished task: {asyncio.run(main()):.0f} us (p50; bound 200 us)")


def many_futures(n=10000):
    t = session()
    t.on_event(lambda *a: None)
    tid = t.add_task("x")
    t.set_task_finished(tid, 1)
    query = f'task.id = "{tid}"'

    async def main():
        lags = []
        stop = False

        async def heartbeat():
            while not stop:
                before = time.perf_counter()
                await asyncio.sleep(0.01)
                lags.append(time.perf_counter() - before - 0.01)

        beat = asyncio.ensure_future(heartbeat())
        await asyncio.sleep(0.05)
        start = time.perf_counter()
        # Made in slices that yield to the loop: making a future is synchronous work of its
        # own (about 15 us), which the heartbeat should not count as waiting.
        futures = []
        for _ in range(n // 500):
            futures.extend(t.finish_task(query) for _ in range(500))
            await asyncio.sleep(0)
        results = await asyncio.gather(*futures)
        elapsed = time.perf_counter() - start
        stop = True
        await beat
        assert results == [1] * n
        return elapsed, max(lags)

    elapsed, lag = asyncio.run(main())
    print(f"{n} futures gathered: {elapsed:.2f} s (bound 2 s), worst heartbeat lag "
          f"{lag * 1000:.1f} ms (bound 50 ms)")


def predicate_scan(tasks=10000, replies=20):
    t = session()
    t.on_event(lambda *a: None)
    for i in range(tasks):
        tid = t.add_task(i)
    ids = [x.get_id() for x in t.get_tasks()]
    for tid in ids:
        t.edit_replies(tid, lambda rs: [Reply.user_text("reply text of a usual length")] * replies)
    samples = []
    for _ in range(5):
        start = time.perf_counter()
        found = t.find_tasks(lambda task: task.get_id() == "t-1")
        samples.append(time.perf_counter() - start)
        assert len(found) == 1
    print(f"predicate over {tasks} tasks of {replies} replies: {statistics.median(samples) * 1000:.1f} ms "
          "(bound 50 ms)")


if __name__ == "__main__":
    emit_cost()
    finish_task_latency()
    many_futures()
    predicate_scan()
