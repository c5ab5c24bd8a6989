"""The built-in tool functions and the CommandTool and FetchTool settings, end to end: an agent
holding the handle, the loopback model service asking for the call, and what the model then
receives compared with the C++ tool's own answer (tests/tools/run_tool) on the same files."""
import asyncio
import filecmp
import json
import shutil
import ssl
import subprocess
import urllib.request

import pytest

from _tarnwick import (Agent, CommandTool, EditFileTool, EventTool, FetchTool, FinishTool,
                       GlobTool, GrepTool, Knowledge, KnowledgeTool, ListDirectoryTool, OpenAi,
                       Page, ReadFileTool, TaskTool, Tessary, WriteFileTool)
from mock_service import MockService, build_program, text, tool_call

pytestmark = pytest.mark.skipif(
    build_program("mock_model_server") is None or build_program("run_tool") is None,
    reason="mock_model_server and run_tool are not built")

PATH = "/v1/chat/completions"


@pytest.fixture(scope="module")
def service():
    s = MockService()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def provider(service):
    return OpenAi("sk-test", service.base_url)


@pytest.fixture(autouse=True)
def scratch_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def make_tree(root):
    """The fixture tree: a few files and folders, the same bytes every time."""
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "docs").mkdir()
    (root / "README.md").write_text("# Fixture\n\nA tree for the tool tests.\n")
    (root / "src" / "main.py").write_text(
        "import pkg\n\n\ndef main():\n    return pkg.answer()\n")
    (root / "src" / "pkg" / "__init__.py").write_text("def answer():\n    return 42\n")
    (root / "docs" / "notes.txt").write_text("first line\nsecond line: answer\nthird\n")
    return root


def ask(service, provider, tool, arguments, directory, task="use the tool", tasks=1):
    """One run: the model calls `tool`'s name with `arguments`, then answers "done". Gives the
    tool result the model received and the Tessary."""
    service.script([{"method": "POST", "path": PATH, "replies": [
        {"openai": tool_call(arguments.pop("__name__"), json.dumps(arguments))},
        {"openai": text("done")}]}])
    service._call("DELETE", "/__mock/requests")
    tessary = Tessary()
    tessary.add_agent(Agent().provider(provider).model("mock-model").dir(str(directory))
                      .tool(tool))
    tessary.add_task(task)

    async def finish():
        return await tessary.finish()

    assert asyncio.run(finish()) == ["done"] * tasks
    bodies = [json.loads(r["body"]) for r in service.requests()]
    assert len(bodies) == 1 + tasks
    results = [m["content"] for m in bodies[1]["messages"] if m["role"] == "tool"]
    assert len(results) == 1
    return results[0], tessary, bodies[0]


def run_tool(name, directory, arguments, knowledge_dir=None):
    command = [build_program("run_tool"), name, str(directory), json.dumps(arguments)]
    if knowledge_dir:
        command.append(str(knowledge_dir))
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    event = json.loads(out.stdout)
    data = event["data"]
    return data.get("output") if event["name"] == "tool_call_finished" else data.get("message")


WORKSPACE_CALLS = [
    (ReadFileTool, "read_file", {"path": "src/main.py"}),
    (ReadFileTool, "read_file", {"path": "missing.txt"}),
    (WriteFileTool, "write_file", {"path": "docs/new.txt", "content": "written\n"}),
    (EditFileTool, "edit_file",
     {"path": "docs/notes.txt", "old_string": "second", "new_string": "2nd"}),
    (EditFileTool, "edit_file", {"path": "docs/notes.txt", "old_string": "absent",
                                 "new_string": "x"}),
    (GrepTool, "grep", {"pattern": "answer"}),
    (GrepTool, "grep", {"pattern": "def $NAME():", "syntax": "code"}),
    (GlobTool, "glob", {"pattern": "**/*.py"}),
    (ListDirectoryTool, "list_directory", {"path": ".", "recursive": True}),
]


@pytest.mark.parametrize("function,name,arguments", WORKSPACE_CALLS,
                         ids=[f"{c[1]}-{i}" for i, c in enumerate(WORKSPACE_CALLS)])
def test_workspace_tools_answer_as_the_cpp_tools_do(service, provider, scratch_dir, function,
                                                    name, arguments):
    # Both calls on one path (the texts may name it): the C++ tool first, its tree put aside,
    # then a fresh tree for the agent.
    tree = make_tree(scratch_dir / "tree")
    expected = run_tool(name, tree, dict(arguments))
    cpp_tree = scratch_dir / "after-cpp"
    shutil.copytree(tree, cpp_tree)
    shutil.rmtree(tree)
    make_tree(tree)
    received, _, first = ask(service, provider, function(), {"__name__": name, **arguments}, tree)
    assert received == expected
    assert [t["function"]["name"] for t in first["tools"]] == [name, "finish"]
    comparison = filecmp.dircmp(tree, cpp_tree)
    assert not comparison.diff_files and not comparison.left_only and not comparison.right_only


def test_knowledge_tool_answers_as_the_cpp_tool_does(service, provider, scratch_dir):
    store = Knowledge.load(str(scratch_dir / "k-agent"))
    store.get_pages().save(Page("Build notes", "how to build", "Run make."))
    Knowledge.load(str(scratch_dir / "k-cpp")).get_pages().save(
        Page("Build notes", "how to build", "Run make."))
    arguments = {"action": "read", "slug": "build-notes"}
    expected = run_tool("knowledge", scratch_dir, dict(arguments), scratch_dir / "k-cpp")
    tool = KnowledgeTool(store)
    del store  # the handle keeps the store alive
    received, _, _ = ask(service, provider, tool, {"__name__": "knowledge", **arguments},
                         scratch_dir)
    assert received == expected and "Run make." in received


def test_event_finish_and_task_tools(service, provider, scratch_dir):
    _, tessary, _ = ask(service, provider, EventTool().timeout(0.001),
                        {"__name__": "event", "name": "progress", "data": {"step": 1}},
                        scratch_dir)
    published = tessary.find_events("event.name = progress")
    assert [e.get_data() for e in published] == [{"step": 1}]  # the timeout had no effect

    _, tessary, _ = ask(service, provider, TaskTool(),
                        {"__name__": "task", "action": "create", "task": "a follow-up"},
                        scratch_dir, tasks=2)
    assert "a follow-up" in [t.get_task() for t in tessary.get_tasks()]

    # FinishTool is registered on every agent anyway; a timeout on a handle changes nothing.
    service.script([{"method": "POST", "path": PATH, "replies": [
        {"openai": tool_call("finish", json.dumps({"by": "the tool"}))}]}])
    tessary = Tessary()
    tessary.add_agent(Agent().provider(provider).model("m").tool(FinishTool().timeout(0.001)))
    tessary.add_task("finish it")

    async def finish():
        return await tessary.finish()

    assert asyncio.run(finish()) == [{"by": "the tool"}]


# ---- CommandTool through an agent ----

def command(service, provider, settings, line, directory, name="echo"):
    """The answer the model receives for one call of the command tool `settings`."""
    received, _, first = ask(service, provider, settings, {"__name__": name, "command": line},
                             directory)
    return received, first


@pytest.mark.parametrize("settings,line,answer", [
    (lambda: CommandTool("echo"), "echo", "\n"),
    (lambda: CommandTool("echo"), "echo hi", "is not allowed by tool 'echo'"),  # bare name only
    (lambda: CommandTool("echo").allow("echo -n *"), "echo -n hi", "hi"),
    (lambda: CommandTool("echo").allow("echo -n *"), "echo", "is not allowed"),  # replaced
    (lambda: CommandTool("echo").allow("echo *").deny("echo secret*"), "echo secret x",
     "matches the denied pattern 'echo secret*'"),
    (lambda: CommandTool("echo").allow("echo *").deny_flag("--force"), "echo --force=x",
     "carries the denied flag '--force"),
    (lambda: CommandTool("echo").allow("echo *").deny_flag("-f"), "echo -rf",
     "carries the denied flag"),
    (lambda: CommandTool("echo").allow("echo *").deny_flag("-f"), "echo -r", "-r\n"),
])
def test_command_rules_through_an_agent(service, provider, scratch_dir, settings, line, answer):
    received, first = command(service, provider, settings(), line, scratch_dir)
    assert first["tools"][0]["function"]["name"] == "echo"
    if answer.startswith(("is ", "matches", "carries")):
        assert received.startswith(f"Command '{line}' {answer}"), received
    else:
        assert received.startswith(answer), received


def test_command_settings_reach_only_later_registrations(service, provider, scratch_dir):
    settings = CommandTool("echo").allow("echo *")
    agent = Agent().provider(provider).model("m").dir(str(scratch_dir)).tool(settings)
    settings.deny("echo blocked*")  # after registration: absent from the registered tool
    service.script([{"method": "POST", "path": PATH, "replies": [
        {"openai": tool_call("echo", json.dumps({"command": "echo blocked"}))},
        {"openai": text("done")}]}])
    service._call("DELETE", "/__mock/requests")
    tessary = Tessary().add_agent(agent)
    tessary.add_task("x")

    async def finish():
        return await tessary.finish()

    asyncio.run(finish())
    second = [json.loads(r["body"]) for r in service.requests()][1]
    assert [m["content"] for m in second["messages"] if m["role"] == "tool"][0].startswith(
        "blocked")
    received, _ = command(service, provider, settings, "echo blocked", scratch_dir)
    assert "matches the denied pattern" in received  # a new registration has the deny
    agent.tool(settings).tool(settings)  # registering again replaces the tool of that name
    assert "tools=1" in repr(agent)


def test_command_timeouts_through_an_agent(service, provider, scratch_dir):
    fixed = CommandTool("sleep").allow("sleep *").timeout(0.2)
    received, _, first = ask(service, provider, fixed,
                          {"__name__": "sleep", "command": "sleep 5", "timeout_ms": 60000},
                          scratch_dir)
    assert received == "Tool `sleep` timed out after 200ms."  # the fixed limit wins
    unlimited = CommandTool("sleep").allow("sleep *").timeout(0)
    received, _, _ = ask(service, provider, unlimited,
                         {"__name__": "sleep", "command": "sleep 0.3", "timeout_ms": 50},
                         scratch_dir)
    assert "timed out" not in received  # zero: no limit, whatever timeout_ms says


# ---- FetchTool through an agent, against a local HTTPS server ----

@pytest.fixture(scope="module")
def site():
    """A second loopback server, behind TLS with the test CA, standing in for a web site."""
    s = MockService("--tls-name", "site.test")
    s.ca_file = s.process.stdout.readline().strip()
    s.base_url = f"https://127.0.0.1:{s.port}"
    yield s
    s.stop()


def site_call(site, method, path, body=None):
    context = ssl.create_default_context(cafile=site.ca_file)
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(site.base_url + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=30, context=context) as response:
        answer = response.read().decode()
    return json.loads(answer) if answer else None


@pytest.mark.parametrize("impersonate", [False, True])
def test_fetch_through_an_agent(service, provider, scratch_dir, site, impersonate):
    site_call(site, "POST", "/__mock/script", {"reset": True, "routes": [
        {"method": "GET", "path": "/page", "replies": [
            {"status": 200, "headers": [["content-type", "text/html"]],
             "body": "<html><body><p>Hello from the site.</p></body></html>"}]}]})
    site_call(site, "DELETE", "/__mock/requests")
    settings = FetchTool()._for_tests([f"site.test:{site.port}:127.0.0.1"], site.ca_file)
    if impersonate:
        settings.impersonate()
    received, _, first = ask(service, provider, settings,
                             {"__name__": "fetch", "url": f"https://site.test:{site.port}/page"},
                             scratch_dir)
    assert "Hello from the site." in received
    [request] = site_call(site, "GET", "/__mock/requests")
    agent = [v for k, v in request["headers"] if k.lower() == "user-agent"]
    if impersonate:
        assert agent and agent[0].startswith("Mozilla/5.0")
    else:
        assert agent == ["tarnwick/0.1.30"]


def test_fetch_without_the_hook_refuses_loopback(service, provider, scratch_dir, site):
    site_call(site, "DELETE", "/__mock/requests")
    received, _, _ = ask(service, provider, FetchTool(),
                         {"__name__": "fetch", "url": f"https://127.0.0.1:{site.port}/page"},
                         scratch_dir)
    assert "Hello from the site." not in received
    assert site_call(site, "GET", "/__mock/requests") == []  # refused before connecting
