"""The tarnwick demo: agents working a few tasks on a real model, through `_tarnwick`.

    PYTHONPATH=build python3 examples/demo.py [--build build] [--dir DIR]

With a model service configured in the environment (ANTHROPIC_API_KEY, OPENAI_API_KEY,
LITELLM_PROVIDER and the others that `Agent.from_env()` reads), one agent works the tasks
there. Otherwise the local model service (llama.cpp's server on SmolLM2-135M, installed by
scripts/install-model) is started on 127.0.0.1 and two agents share it, one speaking each
protocol: `OpenAi` (chat completions) and `Anthropic` (messages). The server is stopped on
every way out.

It queues free-text tasks (the reply's text becomes the result), two of them for a tool
written in Python (`add`), and one task with a result schema (the reply must match it; a miss
is answered and retried within the budget), prints
the streamed text as it arrives, each tool call with its result, the other events one line
each, then every task's status with its result or the errors that failed it, the token
counts, and one saved trajectory. A 135M-parameter model is weak: what it answers varies, and
the schema task may well spend its retries and fail. That is the system working.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "python"))  # the `tarnwick` package, beside the built module

import tarnwick as tw  # noqa: E402 (the names of `_tarnwick`, and the `tool` decorator)

from local_model import LocalModelError, LocalModelServer, raise_on_sigterm  # noqa: E402

ROLE = "You are a helpful assistant. Answer in one short sentence."
COLOUR_SCHEMA = {
    "type": "object",
    "properties": {"colour": {"type": "string"}},
    "required": ["colour"],
}
# (protocol, task) for the local service; the environment's agent takes them all.
FREE_TEXT = [
    ("openai", "Name a colour."),
    ("anthropic", "Say hello to Ada."),
    ("openai", "What is 2 plus 3? Use the add tool."),
    ("anthropic", "What is 4 plus 4? Use the add tool."),
]
WITH_SCHEMA = ("anthropic", "Name a colour. Give it as the colour field of your result.")


@tw.tool
def add(a: int, b: int) -> int:
    "Add two integers and return the sum."
    return a + b


class Printer:
    """Streamed text inline, a tool call with its result on one line, one line per other
    event. Handlers run on the agents' threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._streaming: str | None = None  # the task whose text is being printed
        self._calls: dict[str, str] = {}  # call id: the call as shown, until its result

    def __call__(self, tessary: tw.Tessary, event: tw.Event) -> None:
        name = event.get_name()
        task = event.get_task_id()
        data = event.get_data()
        with self._lock:
            if name == "text_chunk_received":
                if self._streaming != task:
                    self._end_line()
                    sys.stdout.write(f"  {task} says: ")
                    self._streaming = task
                sys.stdout.write(str(data.get("content", "")) if isinstance(data, dict) else "")
            elif name == "tool_call_started" and isinstance(data, dict):
                # Shown with its result, so a weak model's answer reads against the tool's.
                self._calls[str(data.get("call_id"))] = (
                    f"{data.get('tool_name')} {one_line(json.dumps(data.get('input')))}"
                )
            else:
                self._end_line()
                who = " ".join(x for x in (event.get_agent_id(), task) if x)
                line = self._tool_result(name, data) or summary(name, data)
                sys.stdout.write(f"[{name}]{' ' + who if who else ''}{line}\n")
            sys.stdout.flush()

    def _tool_result(self, name: str, data: object) -> str:
        if name not in ("tool_call_finished", "tool_call_failed") or not isinstance(data, dict):
            return ""
        call = self._calls.pop(str(data.get("call_id")), str(data.get("tool_name")))
        if name == "tool_call_finished":
            return f": {call} -> {one_line(str(data.get('output', '')))}"
        return f": {call} -> failed: {one_line(str(data.get('message', '')))}"

    def _end_line(self) -> None:
        if self._streaming is not None:
            sys.stdout.write("\n")
            self._streaming = None


def one_line(text: str, limit: int = 100) -> str:
    """The first line of `text`, cut to `limit` characters; "..." marks a cut."""
    first, _, rest = text.partition("\n")
    if len(first) > limit:
        return first[:limit] + "..."
    return first + ("..." if rest else "")


def summary(name: str, data: object) -> str:
    """A few words on an event's data, for the one-line view."""
    if not isinstance(data, dict):
        return ""
    if name == "request_finished":
        usage = data.get("usage", {})
        return f": {usage.get('input_tokens')} tokens in, {usage.get('output_tokens')} out"
    if name in ("schema_retried", "request_retried"):
        return f": attempt {data.get('attempt')} of {data.get('max_attempts')} ({data.get('kind')})"
    if name == "policy_violated":
        return f": {data.get('policy')} (limit {data.get('limit')})"
    if "message" in data:
        return f": {one_line(str(data['message']))}"
    return ""


# The variables that name a model service (any other setting needs one of them).
PROVIDER_VARIABLES = (
    "LITELLM_PROVIDER",
    "LITELLM_API_KEY",
    "MISTRAL_API_KEY",
    "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",
)


def agent_from_env() -> tw.Agent | None:
    """The agent of the configured service, or None when the environment names none. A
    service named but incompletely configured raises the module's RuntimeError."""
    if not any(os.environ.get(name) for name in PROVIDER_VARIABLES):
        return None
    return tw.Agent.from_env()


def queue_tasks(tessary: tw.Tessary, labelled: bool) -> None:
    for protocol, text in FREE_TEXT:
        tessary.add_task(tw.Task(text, label=protocol if labelled else None))
    protocol, text = WITH_SCHEMA
    tessary.add_task(
        tw.Task(text, label=protocol if labelled else None, schema=tw.Schema(COLOUR_SCHEMA))
    )


def why_failed(tessary: tw.Tessary, task: tw.Task) -> list[tw.Event]:
    """The failures recorded against a task (failed requests, tool calls, ...), then the
    limit that ended it, if one did."""
    task_id = task.get_id()
    limits = tessary.find_events(
        lambda e: e.get_name() == "policy_violated" and e.get_task_id() == task_id
    )
    return task.get_errors() + limits


async def work(tessary: tw.Tessary, session: Path) -> None:
    results = await tessary.finish()
    print(f"\nfinish() gave {len(results)} result(s); the run ended: {tessary.get_finish_reason()}")
    saved = None
    # finish() returns the results only: each task's status and errors tell what failed.
    for task in tessary.get_tasks():
        shown = repr(task.get_result()) if task.is_finished() else "(no result)"
        print(f"  {task.get_id()} [{task.get_label() or '-'}] {task.get_status()}: {shown}")
        if task.is_failed():
            for error in why_failed(tessary, task):
                print(f"      {error.get_name()}{summary(error.get_name(), error.get_data())}")
        agent_id = task.get_assignee()
        if saved is None and task.is_finished() and agent_id:
            trajectory = tw.Trajectory.from_task(
                agent_id, tessary.get_model_for_agent(agent_id), task
            )
            trajectory.save(str(session))
            saved = session / "trajectories" / f"{trajectory.get_id()}.html"
    duration = tessary.get_duration()
    print(
        f"tokens: {tessary.get_input_tokens()} in, {tessary.get_output_tokens()} out"
        + (f", {duration:.1f} s" if duration is not None else "")
    )
    print(f"session: {tessary.get_dir()}")
    if saved is not None:
        print(f"trajectory: {saved} (and the .json beside it)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder (default: build)")
    parser.add_argument("--dir", help="the session folder (default: BUILD/demo-session)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    session = Path(args.dir).resolve() if args.dir else build / "demo-session"
    session.mkdir(parents=True, exist_ok=True)
    # Agents open their knowledge store under the current folder: keep it beside the session.
    os.chdir(session)

    tessary = tw.Tessary().set_dir(str(session / ".tarnwick"))
    tessary.set_policy(tw.Policy(max_request_tokens=128, max_schema_retries=3))
    tessary.on_event(Printer())

    configured = agent_from_env()
    if configured is not None:
        print("Working on the model service the environment names.")
        tessary.add_agent(configured.role(ROLE).tool(add))
        queue_tasks(tessary, labelled=False)
        asyncio.run(work(tessary, session))
        return 0

    raise_on_sigterm()
    try:
        with LocalModelServer.start(build) as server:
            print(f"No model service configured: the local one, {server.model} at {server.base_url}.")
            for protocol, make in (("openai", tw.OpenAi), ("anthropic", tw.Anthropic)):
                agent = (
                    tw.Agent()
                    .provider(make("local", base_url=server.base_url))
                    .model(server.model)
                    .label(protocol)
                    .role(ROLE)
                    .tool(add)
                )
                tessary.add_agent(agent)
            queue_tasks(tessary, labelled=True)
            asyncio.run(work(tessary, session))
    except LocalModelError as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
