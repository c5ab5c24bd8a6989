"""The Agent class: builders, the checks before a run, registration copies, the private link,
Python tools through a real agent loop against the loopback model service."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _tarnwick import (Agent, Anthropic, Event, Model, OpenAi, Query, ReadFileTool, Schema,
                       Task, Tessary)
from mock_service import MockService, build_program, text, tool_call
from tarnwick import tool

pytestmark = pytest.mark.skipif(build_program("mock_model_server") is None,
                                reason="mock_model_server is not built")

PROVIDER_NOT_SET = "provider not set: use Agent.from_env(), or provider(Provider.from_env())"
MODEL_NOT_SET = "model not set: use Agent.from_env(), model(name), or model(Model.from_env())"
PROTOCOLS = {"openai": ("/v1/chat/completions", OpenAi), "anthropic": ("/v1/messages", Anthropic)}
PROVIDER_VARS = ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MISTRAL_API_KEY", "LITELLM_API_KEY",
                 "LITELLM_PROVIDER", "MODEL"]


@pytest.fixture(autouse=True)
def scratch_dir(tmp_path, monkeypatch):
    """A new agent opens `.tarnwick/knowledge` under the current directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def service():
    s = MockService()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def providers(service):
    return {name: make("sk-test", service.base_url) for name, (_, make) in PROTOCOLS.items()}


def script(service, protocol, *replies):
    path = PROTOCOLS[protocol][0]
    service.script([{"method": "POST", "path": path, "replies": [{protocol: r} for r in replies]}])
    service._call("DELETE", "/__mock/requests")


def bodies(service):
    return [json.loads(r["body"]) for r in service.requests()]


def tool_results(body):
    """The tool results a request carries, in order, as texts (both protocols)."""
    out = []
    for m in body["messages"]:
        if m["role"] == "tool":
            out.append(m["content"])
        elif isinstance(m.get("content"), list):
            for b in m["content"]:
                if b.get("type") == "tool_result":
                    c = b["content"]
                    out.append(c if isinstance(c, str) else "".join(x.get("text", "") for x in c))
    return out


def system_prompt(body):
    if "system" in body:
        s = body["system"]
        return s if isinstance(s, str) else "".join(b.get("text", "") for b in s)
    return "".join(m["content"] for m in body["messages"] if m["role"] == "system")


def events(tessary, name):
    return tessary.find_events(f"event.name = {name}")


def agent_on(providers, protocol="openai"):
    return Agent().provider(providers[protocol]).model("mock-model")


def run(make):
    async def main():
        return await make()
    return asyncio.run(main())


# ---- checks, ids, builders ----

def test_checks_come_before_anything_else(providers):
    agent = Agent()
    for call in [agent.start, agent.finish, lambda: agent.finish_task("not ( tql"),
                 lambda: agent.finish_tasks(42)]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == PROVIDER_NOT_SET
    agent.provider(providers["openai"])
    with pytest.raises(RuntimeError) as e:
        agent.start()
    assert str(e.value) == MODEL_NOT_SET
    with pytest.raises(RuntimeError) as e:
        Tessary().add_agent(agent)
    assert str(e.value) == MODEL_NOT_SET
    agent.model(Model("mock-model"))
    with pytest.raises(ValueError):
        agent.finish_task("not ( tql")  # now the query is converted, and refused


def test_from_env_raises_before_any_store_is_made(scratch_dir, monkeypatch):
    for var in PROVIDER_VARS:
        monkeypatch.delenv(var, raising=False)
    with pytest.raises(RuntimeError, match="^No LLM provider found"):
        Agent.from_env()
    assert not (scratch_dir / ".tarnwick").exists()
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9")
    agent = Agent.from_env()
    assert (scratch_dir / ".tarnwick" / "knowledge").is_dir()
    assert "provider=True" in repr(agent)
    agent.add_task("needs no run")  # a complete agent, its private Tessary alive


def test_ids_per_name_and_repr_never_draws():
    first = Agent().label("idtest-reviewer")
    assert repr(first) == 'Agent(label="idtest-reviewer", model=None, provider=False, tools=0)'
    second = Agent().label("idtest-reviewer")
    assert second.get_id() == "idtest-reviewer-1"  # the repr above drew nothing
    assert first.get_id() == "idtest-reviewer-2"
    assert first.label("idtest-other").get_id() == "idtest-reviewer-2"  # drawn ids stay
    assert Agent().label("idtest-other").get_id() == "idtest-other-1"


def test_builders_return_self_and_refuse_wrong_types(providers):
    agent = Agent()
    for call in [lambda: agent.provider(providers["openai"]), lambda: agent.model("m"),
                 lambda: agent.role("  r  "), lambda: agent.label("l"), lambda: agent.dir("."),
                 agent.interactive, lambda: agent.directive("k", "v"),
                 lambda: agent.directives({"k": "v"}), lambda: agent.template("k", "v"),
                 lambda: agent.templates({"k": "v"}), lambda: agent.tool(ReadFileTool())]:
        assert call() is agent
    with pytest.raises(TypeError, match="provider"):
        agent.provider("openai")
    with pytest.raises(TypeError):
        agent.model(3)
    with pytest.raises(TypeError):
        agent.tools(5)
    with pytest.raises(TypeError):
        agent.templates({"k": 1})
    with pytest.raises(TypeError, match="store"):
        agent.knowledge(object())


def test_tools_register_all_or_nothing():
    def count(text: str) -> int:
        return len(text)

    count._tarnwick_tool = True
    count._tarnwick_name = "read_file"  # replaces the built-in of that name
    count._tarnwick_description = "d"
    count._tarnwick_concurrent = False
    count._tarnwick_schema = {"type": "object"}
    agent = Agent().tool(ReadFileTool()).tool(ReadFileTool())
    assert "tools=1" in repr(agent)
    with pytest.raises(TypeError, match="expected a tool"):
        agent.tools([ReadFileTool(), 42])
    assert "tools=1" in repr(agent)
    agent.tools(iter([count, ReadFileTool()]))
    assert "tools=1" in repr(agent)


def test_a_tool_attribute_calling_back_finds_the_agent_in_use():
    agent = Agent()

    class Sneaky:
        _tarnwick_tool = True
        _tarnwick_description = "d"
        _tarnwick_concurrent = False
        _tarnwick_schema = {"type": "object"}

        @property
        def _tarnwick_name(self):
            agent.role("changed")
            return "sneaky"

    with pytest.raises(RuntimeError, match="(?i)already"):
        agent.tool(Sneaky())
    assert agent.role("after") is agent  # the borrow ended with the call


# ---- runs against the loopback service ----

@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_python_tool_and_a_schema_through_the_loop(service, providers, protocol):
    calls = []

    def word_count(text):
        calls.append(text)
        return len(text.split())

    word_count._tarnwick_tool = True
    word_count._tarnwick_name = "word_count"
    word_count._tarnwick_description = "Count the words of a text."
    word_count._tarnwick_concurrent = False
    word_count._tarnwick_schema = {"type": "object", "properties": {"text": {"type": "string"}},
                                   "required": ["text"]}
    script(service, protocol,
           tool_call("word_count", json.dumps({"text": "one two three"})),
           tool_call("finish", json.dumps({"words": 3}), id="call-2"))
    tessary = Tessary()
    agent = agent_on(providers, protocol).role("You count words.").tool(word_count)
    tessary.add_agent(agent)
    schema = {"type": "object", "properties": {"words": {"type": "integer"}},
              "required": ["words"]}
    tessary.add_task(Task("Count: one two three", schema=Schema(schema)))
    assert run(tessary.finish) == [{"words": 3}]
    assert calls == ["one two three"]
    sent = bodies(service)
    assert len(sent) == 2 and tool_results(sent[1]) == ["3"]
    assert "You count words." in system_prompt(sent[0])
    names = [t.get("name") or t["function"]["name"] for t in sent[0]["tools"]]
    assert sorted(names) == ["finish", "word_count"]


def make_tool(function, schema=None):
    function._tarnwick_tool = True
    function._tarnwick_name = "probe"
    function._tarnwick_description = "A probe."
    function._tarnwick_concurrent = False
    function._tarnwick_schema = schema or {"type": "object"}
    return function


async def an_async_tool(n):
    await asyncio.sleep(0.01)
    return {"twice": n * 2}


def raising(n):
    raise ValueError("bad")


OUTCOMES = [
    # (function, arguments, event name, what the model receives: exact text or a start)
    (lambda n: None, {"n": 1}, "tool_call_finished", None),
    (lambda n: "plain text", {"n": 1}, "tool_call_finished", "plain text"),
    (lambda n: 42, {"n": 1}, "tool_call_finished", "42"),
    (lambda n: {"b": [n], "a": 1.5}, {"n": 2}, "tool_call_finished", '{"a":1.5,"b":[2]}'),
    (lambda n: Event("tool_call_finished").data({"output": "from an event"}), {"n": 1},
     "tool_call_finished", "from an event"),
    (raising, {"n": 1}, "tool_call_failed", "ValueError: bad"),
    (lambda n: b"bytes", {"n": 1}, "tool_call_failed", "ValueError: "),
    (lambda path: path, {}, "tool_call_failed", "TypeError: "),
    (an_async_tool, {"n": 4}, "tool_call_finished", '{"twice":8}'),
]


@pytest.mark.parametrize("function,arguments,name,received", OUTCOMES,
                         ids=["none", "str", "int", "dict", "event", "raise", "bytes",
                              "missing-keyword", "async"])
def test_python_tool_outcomes(service, providers, function, arguments, name, received):
    script(service, "openai", tool_call("probe", json.dumps(arguments)), text("done"))
    tessary = Tessary()
    tessary.add_agent(agent_on(providers).tool(make_tool(function)))
    tessary.add_task("go")
    assert run(tessary.finish) == ["done"]
    outcome = events(tessary, "tool_call_finished") + events(tessary, "tool_call_failed")
    assert [e.get_name() for e in outcome] == [name]
    result = tool_results(bodies(service)[1])
    assert len(result) == 1
    if received is not None:
        assert received in result[0]
    if name == "tool_call_failed":
        assert outcome[0].get_data()["kind"] == "execution_failed"
        assert outcome[0].get_data()["message"].startswith(received)


def test_registration_copies(service, providers):
    script(service, "openai", text("first"))
    agent = agent_on(providers).role("Role one.")
    tessary = agent.start()
    assert type(tessary) is Tessary
    agent.role("Role two.")
    assert agent.start() is not tessary  # a new object around the same Tessary
    tessary.add_task("a")
    agent.add_task("b")  # through the agent's link: the same Tessary
    assert run(tessary.finish) == ["first", "first"]
    sent = bodies(service)
    assert len(sent) == 2
    assert all("Role one." in system_prompt(b) and "Role two." not in system_prompt(b)
               for b in sent)
    # One agent served both: every task was reported by, and worked by, the same id.
    started = events(tessary, "task_started")
    assert {e.get_agent_id() for e in started} == {agent.get_id()}


def test_the_private_link_dies_after_finish(service, providers):
    script(service, "openai", text("done"))
    agent = agent_on(providers)
    agent.add_task("x")
    assert run(agent.finish) == ["done"]
    # The run loop lets go of the private Tessary a moment after the wait returned.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            agent.template("k", "v")
        except RuntimeError as e:
            assert "bound Tessary" in str(e)
            break
        time.sleep(0.01)
    with pytest.raises(RuntimeError) as e:
        agent.add_task("y")
    assert str(e.value) == "Agent::add_task requires a bound Tessary"
    with pytest.raises(RuntimeError) as e:
        run(agent.finish)
    assert str(e.value) == "Agent execution requires a bound Tessary"

    kept = agent_on(providers)
    tessary = kept.start()
    kept.add_task("x")
    assert run(kept.finish) == ["done"]
    assert kept.add_task("y")  # the Tessary object keeps the link alive
    assert run(lambda: kept.finish_task(Query("task.status = finished"))) == "done"
    del tessary


def test_add_agent_moves_private_tasks_once(service, providers):
    script(service, "openai", text("done"))
    agent = agent_on(providers)
    agent.add_task("queued privately")
    tessary = Tessary()
    tessary.add_agent(agent).add_agent(agent)  # the second add changes nothing
    assert [t.get_task() for t in tessary.get_tasks()] == ["queued privately"]
    agent.add_task("after joining")  # now goes to the joined Tessary
    assert len(tessary.get_tasks()) == 2
    assert run(tessary.finish) == ["done", "done"]
    with pytest.raises(TypeError, match="agent"):
        tessary.add_agent("not an agent")


CANCEL_PROGRAM = textwrap.dedent("""
    import asyncio, sys, threading, time
    from _tarnwick import Agent, OpenAi, Tessary

    started = threading.Event()

    def slow():
        started.set()
        time.sleep(5)
        return "late"

    slow._tarnwick_tool = True
    slow._tarnwick_name = "slow"
    slow._tarnwick_description = "Sleeps."
    slow._tarnwick_concurrent = False
    slow._tarnwick_schema = {"type": "object"}

    async def main():
        tessary = Tessary()
        tessary.add_agent(Agent().provider(OpenAi("k", sys.argv[1])).model("m").tool(slow))
        tessary.add_task("go")
        finishing = asyncio.ensure_future(tessary.finish())
        for _ in range(1000):
            if started.is_set():
                break
            await asyncio.sleep(0.01)
        began = time.monotonic()
        tessary.cancel_all_tasks()
        await finishing
        answered = time.monotonic() - began
        failed = tessary.find_events("event.name = tool_call_failed")
        print(answered, [e.get_data()["message"] for e in failed], flush=True)

    asyncio.run(main())
""")


def test_a_slow_tool_is_answered_at_once_when_cancelled(service, scratch_dir):
    script(service, "openai", tool_call("slow", "{}"), text("done"))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    began = time.monotonic()
    out = subprocess.run([sys.executable, "-c", CANCEL_PROGRAM, service.base_url], env=env,
                         capture_output=True, text=True, timeout=60, cwd=scratch_dir)
    assert out.returncode == 0, out.stderr
    assert "Fatal Python error" not in out.stderr
    answered, messages = out.stdout.split(" ", 1)
    assert float(answered) < 1.0
    assert messages.strip() == "['tool call cancelled']"
    assert time.monotonic() - began < 20


def test_a_python_tool_past_its_time_limit_is_answered_while_it_runs_on(service, providers):
    release = threading.Event()

    @tool(description="Waits.", timeout=0.05)
    def slow():
        release.wait(30)
        return "late"

    script(service, "openai", tool_call("slow", "{}"), text("done"))
    tessary = Tessary().add_agent(agent_on(providers).tool(slow))
    tessary.add_task("go")
    try:
        assert run(tessary.finish) == ["done"]
    finally:
        release.set()
    failed = events(tessary, "tool_call_failed")
    assert [e.get_data()["message"] for e in failed] == ["Tool `slow` timed out after 50ms."]
    assert tool_results(bodies(service)[1]) == ["Tool `slow` timed out after 50ms."]
