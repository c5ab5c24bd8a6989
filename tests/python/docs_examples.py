"""The Python examples of the user pages (docs/*.md), run against the loopback model service.

    python3 docs_examples.py MOCK_MODEL_SERVER      runs every example, says which failed
    python3 docs_examples.py --write FOLDER         writes each example as a program (mypy)

Every fenced python block of a page is an example. An HTML comment on the line just before
its fence says how it runs:

    <!-- example fragment -->           not run, only compiled (and type-checked)
    <!-- example name=NAME -->          later examples can put this one first: uses=NAME
    <!-- example uses=NAME service=S session=X prints="text" prints="..." -->

An example runs as a program of its own, in a scratch folder, with a test key, the loopback
service's address (ANTHROPIC_* and OPENAI_*) and MODEL in its environment. `service` names
the replies the service gives (SERVICES below; none: every model request gets 404).
Examples of one `session` run in one folder, in page order. `prints` texts must each appear
in what the example prints. A block without a comment runs with no service.
"""
from __future__ import annotations

import dataclasses
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PAGES = [ROOT / "docs" / "guide.md", ROOT / "docs" / "tql.md"]
PROVIDER_VARS = ["LITELLM_PROVIDER", "LITELLM_API_KEY", "LITELLM_BASE_URL", "MISTRAL_API_KEY",
                 "MISTRAL_BASE_URL", "ANTHROPIC_MODEL", "OPENAI_MODEL", "MISTRAL_MODEL",
                 "LITELLM_MODEL", "MODEL_CONTEXT_WINDOW", "NO_COLOR"]


def _text(t):
    return {"items": [{"type": "text", "text": t}]}


def _call(name, arguments, id="call-1"):
    return {"items": [{"type": "tool_call", "id": id, "name": name,
                       "arguments": json.dumps(arguments)}]}


def _slow(reply, delay_ms=400):
    return {"stream": reply, "event_delay_ms": delay_ms}


# What the model answers, request after request (the last answer stays for every later one).
SERVICES = {
    "none": [],
    "capital": [_call("finish", {"city": "Paris"})],
    "pong": [_text("pong")],
    "text": [_text("Four."), _call("finish", {"words": 4})],
    "done": [_text("Done.")],
    "read_notes": [_call("read_file", {"path": "today.md"}),
                   _text("The meeting is on Thursday.")],
    "weather": [_call("temperature", {"city": "Lisbon"}), _call("finish", {"celsius": 21}, "c2")],
    "two_counts": [_call("finish", {"words": 4})],
    "slow_count": [_slow(_call("finish", {"words": 4}))],
    "no_tool": [_text("I count four words.")],
    "wrong_key": [{"status": 401, "body": '{"type":"error","error":{"type":'
                                          '"authentication_error","message":"invalid x-api-key"}}'}],
    "trip": [_text("Where would you like to go?"), _text("Day 1: Alfama. Day 2: Belem.")],
    "outline": [_text("1. Why. 2. How.")],
}


@dataclasses.dataclass
class Example:
    page: Path
    line: int  # of the fence
    code: str
    fragment: bool = False
    name: str | None = None
    uses: list[str] = dataclasses.field(default_factory=list)
    service: str = "none"
    session: str | None = None
    prints: list[str] = dataclasses.field(default_factory=list)

    @property
    def where(self) -> str:
        return f"{self.page.name}:{self.line}"


def _options(example: Example, comment: str) -> None:
    for word in shlex.split(comment):
        key, _, value = word.partition("=")
        if key == "fragment" and not value:
            example.fragment = True
        elif key == "name":
            example.name = value
        elif key == "uses":
            example.uses = value.split(",")
        elif key == "service":
            if value not in SERVICES:
                raise ValueError(f"{example.where}: no service named {value!r}")
            example.service = value
        elif key == "session":
            example.session = value
        elif key == "prints":
            example.prints.append(value)
        else:
            raise ValueError(f"{example.where}: unknown example option {word!r}")


def examples(pages=PAGES) -> list[Example]:
    found = []
    for page in pages:
        lines = page.read_text(encoding="utf-8").splitlines()
        i = 0
        while i < len(lines):
            if lines[i].strip() != "```python":
                i += 1
                continue
            start = i
            i += 1
            body = []
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            example = Example(page, start + 1, "\n".join(body) + "\n")
            before = lines[start - 1].strip() if start > 0 else ""
            marker = re.fullmatch(r"<!-- example(.*)-->", before)
            if marker:
                _options(example, marker.group(1))
            found.append(example)
            i += 1
    named = {e.name: e for e in found if e.name}
    for e in found:
        for n in e.uses:
            if n not in named:
                raise ValueError(f"{e.where}: uses {n!r}, which no example is named")
    return found


def program(example: Example, every: list[Example]) -> str:
    """The example's code with the named examples it uses put first."""
    named = {e.name: e for e in every if e.name}
    return "".join(named[n].code + "\n\n" for n in example.uses) + example.code


def programs(every: list[Example]) -> list[list[Example]]:
    """What runs together: each example alone, or the examples of one session, in order."""
    groups: list[list[Example]] = []
    sessions: dict[str, list[Example]] = {}
    for e in every:
        if e.fragment:
            continue
        if e.session is None:
            groups.append([e])
        elif e.session in sessions:
            sessions[e.session].append(e)
        else:
            sessions[e.session] = [e]
            groups.append(sessions[e.session])
    return groups


def script_service(service, name: str) -> None:
    routes = []
    for path, protocol in [("/v1/messages", "anthropic"), ("/v1/chat/completions", "openai")]:
        replies = []
        for reply in SERVICES[name]:
            if "items" in reply:
                replies.append({protocol: reply})
            elif "stream" in reply:
                replies.append({protocol: reply["stream"],
                                **{k: v for k, v in reply.items() if k != "stream"}})
            else:
                replies.append(reply)
        if replies:
            routes.append({"method": "POST", "path": path, "replies": replies})
    service.script(routes)
    service._call("DELETE", "/__mock/requests")


def run_group(group: list[Example], every: list[Example], service, folder: Path) -> list[str]:
    """Runs the examples of a group in `folder`; answers what went wrong, empty when nothing."""
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
    env.update(ANTHROPIC_API_KEY="sk-docs-test", ANTHROPIC_BASE_URL=service.base_url,
               OPENAI_API_KEY="sk-docs-test", OPENAI_BASE_URL=service.base_url,
               MODEL="mock-model", NO_COLOR="1")
    problems = []
    for example in group:
        script_service(service, example.service)
        file = folder / "example.py"
        file.write_text(program(example, every), encoding="utf-8")
        try:
            out = subprocess.run([sys.executable, str(file)], env=env, cwd=folder,
                                 capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            problems.append(f"{example.where}: did not end within 60 s")
            break
        if out.returncode != 0:
            problems.append(f"{example.where}: exited with {out.returncode}\n{out.stderr}")
            break
        for text in example.prints:
            if text not in out.stdout:
                problems.append(f"{example.where}: printed no {text!r}; it printed:\n"
                                f"{out.stdout}{out.stderr}")
    return problems


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        every = examples()
        folder = Path(sys.argv[2])
        folder.mkdir(parents=True, exist_ok=True)
        for e in every:
            name = f"{e.page.stem}_{e.line}.py"
            (folder / name).write_text(program(e, every), encoding="utf-8")
        return
    if len(sys.argv) != 2:
        sys.exit("usage: docs_examples.py MOCK_MODEL_SERVER | --write FOLDER")
    sys.path.insert(0, str(HERE))
    from mock_service import MockService

    every = examples()
    for e in every:
        compile(program(e, every), e.where, "exec")
    service = MockService(program=sys.argv[1])
    problems = []
    try:
        for group in programs(every):
            with tempfile.TemporaryDirectory() as scratch:
                problems += run_group(group, every, service, Path(scratch))
    finally:
        service.stop()
    if problems:
        sys.exit("\n".join(problems))
    print(f"docs examples: {len(every)} ok")


if __name__ == "__main__":
    main()
