"""Agents from Python against the loopback model service, which answers at once.

    PYTHONPATH=build python3 bench/agents_bench.py [TASKS]

- throughput: 100 agents on one Tessary work TASKS tasks of one model request each; model
  requests per second and this process's CPU time per request (the service runs in its own
  process and is not counted);
- Python tool: one agent works tasks one at a time (a finish call each), either a single
  request or a no-op Python tool call and a second request; p50 of each, whose difference is
  the tool call plus one more request;
- heartbeat: 1,000 agents, each with a Python tool, work 1,000 tasks while a 10 ms heartbeat
  on the asyncio loop records its worst lag.
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))

from _tarnwick import Agent, OpenAi, Tessary  # noqa: E402
from mock_service import MockService, text, tool_call  # noqa: E402


def noop():
    return "ok"


noop._tarnwick_tool = True
noop._tarnwick_name = "noop"
noop._tarnwick_description = "Does nothing."
noop._tarnwick_concurrent = False
noop._tarnwick_schema = {"type": "object"}


def quiet_tessary():
    return Tessary()


async def work(tessary):
    return await tessary.finish()


def throughput(service, tasks, agents=100):
    service.openai(text("done"))
    provider = OpenAi("k", service.base_url)
    tessary = quiet_tessary()
    for _ in range(agents):
        tessary.add_agent(Agent().provider(provider).model("mock-model"))
    for i in range(tasks):
        tessary.add_task(f"task {i}")
    wall, cpu = time.perf_counter(), time.process_time()
    results = asyncio.run(work(tessary))
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    assert len(results) == tasks
    print(f"{agents} agents, {tasks} requests: {tasks / wall:,.0f} requests/s, "
          f"{cpu / tasks * 1e6:,.0f} us CPU per request")


def per_task(service, replies, tool, tasks):
    service.openai(*replies)
    provider = OpenAi("k", service.base_url)
    agent = Agent().provider(provider).model("mock-model")
    if tool:
        agent.tool(noop)
    tessary = quiet_tessary()
    tessary.add_agent(agent)
    times = []
    for i in range(tasks):
        service.openai(*replies)
        tessary.add_task(f"task {i}")
        began = time.perf_counter()
        asyncio.run(work(tessary))
        times.append(time.perf_counter() - began)
    times.sort()
    return times[len(times) // 2]


def python_tool(service, tasks=200):
    one = per_task(service, [text("done")], False, tasks)
    two = per_task(service, [text("done")], False, tasks)  # warm
    with_tool = per_task(service, [tool_call("noop", "{}"), text("done")], True, tasks)
    print(f"task of one request: p50 {min(one, two) * 1e6:,.0f} us; with a no-op Python tool "
          f"call and a second request: p50 {with_tool * 1e6:,.0f} us (difference: the call "
          f"and one more request, {(with_tool - min(one, two)) * 1e6:,.0f} us)")


def heartbeat(service, agents=1000):
    """Each of `agents` agents, with a Python tool, works one task (a tool call, then text)
    while a 10 ms heartbeat on the asyncio loop records its worst lag."""
    service.openai(tool_call("noop", "{}"), text("done"))
    provider = OpenAi("k", service.base_url)
    tessary = quiet_tessary()
    for _ in range(agents):
        tessary.add_agent(Agent().provider(provider).model("mock-model").tool(noop))
    for i in range(agents):
        tessary.add_task(f"task {i}")

    async def run():
        worst = 0.0
        done = False

        async def beat():
            nonlocal worst
            while not done:
                began = time.perf_counter()
                await asyncio.sleep(0.01)
                worst = max(worst, time.perf_counter() - began - 0.01)

        beating = asyncio.ensure_future(beat())
        wall = time.perf_counter()
        results = await tessary.finish()
        wall = time.perf_counter() - wall
        done = True
        await beating
        return results, wall, worst

    results, wall, worst = asyncio.run(run())
    print(f"{agents} agents with a Python tool, {len(results)} tasks: {wall:.2f} s, worst "
          f"heartbeat lag {worst * 1e3:.1f} ms")


def main():
    tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    service = MockService()
    try:
        throughput(service, tasks)
        python_tool(service)
        heartbeat(service)
    finally:
        service.stop()


if __name__ == "__main__":
    main()
