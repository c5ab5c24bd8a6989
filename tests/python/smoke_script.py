"""Uses each class of the installed module once; CI runs it with a plain interpreter in a fresh
virtual environment after `pip install .`, outside the source tree."""
import asyncio
import tempfile

import _tarnwick
from _tarnwick import Event, Query, Reply, ReplyContent, Schema, Task, Trajectory

event = Event.tool_call_failed("boom").task_id("t-1")
assert event.get_data() == {"kind": "execution_failed", "message": "boom"}
assert repr(Query("task.status = todo")) == 'Query("task.status = todo")'
schema = Schema({"type": "object", "properties": {"n": {"type": "integer"}}})
assert schema.validate({"n": "2"}) == ({"n": 2}, ["/n"])
task = Task({"n": 1}, label="l", schema=schema)
assert task.get_label() == "l" and task.get_schema() is not None
reply = Reply.user_text("hello")
assert [c.get_kind() for c in reply.get_content()] == ["text"]
assert ReplyContent.tool_result("id", "out").get_data()["succeeded"] is True
with tempfile.TemporaryDirectory() as d:
    Trajectory.from_task("agent", "model", task).save(d)

with tempfile.TemporaryDirectory() as d:
    store = _tarnwick.Knowledge.load(d)
    store.get_pages().save(_tarnwick.Page("Smoke", "one page", "body"))
    assert [p.get_slug() for p in store.get_pages().get_all()] == ["smoke"]
    assert store.set_index_char_limit(100).get_index_char_limit() == 100
    knowledge_tool = _tarnwick.KnowledgeTool(store)
assert _tarnwick.Policy(max_time=1.5).max_time == 1.5
for make in (_tarnwick.ReadFileTool, _tarnwick.WriteFileTool, _tarnwick.EditFileTool,
             _tarnwick.GrepTool, _tarnwick.GlobTool, _tarnwick.ListDirectoryTool,
             _tarnwick.EventTool, _tarnwick.FinishTool, _tarnwick.TaskTool):
    assert isinstance(make().timeout(1), _tarnwick.Tool)
_tarnwick.CommandTool("ls").allow("ls *").deny_flag("-R").concurrent(True).timeout(0)
_tarnwick.FetchTool().impersonate().timeout(5)
model = _tarnwick.Model("gpt-4o").context_window(1000).reasoning_effort("low")
assert (model.get_context_window(), model.get_reasoning_effort()) == (1000, "low")
for make in (_tarnwick.Anthropic, _tarnwick.OpenAi, _tarnwick.Mistral, _tarnwick.LiteLlm):
    assert isinstance(make("key", "http://127.0.0.1:9", timeout=0), _tarnwick.Provider)

with tempfile.TemporaryDirectory() as d:
    agent = (_tarnwick.Agent().provider(_tarnwick.OpenAi("key", "http://127.0.0.1:9"))
             .model(model).role("Smoke.").label("smoke").dir(d).tool(_tarnwick.ReadFileTool())
             .tools([_tarnwick.CommandTool("ls"), _tarnwick.FetchTool()]).directive("k", "v"))
    assert agent.get_id() == "smoke-1" and agent.add_task("queued").startswith("t-")
    joined = _tarnwick.Tessary().set_dir(d).add_agent(agent)
    assert [t.get_task() for t in joined.get_tasks()] == ["queued"]

if hasattr(_tarnwick, "Tessary"):
    tessary = _tarnwick.Tessary().set_dir(tempfile.mkdtemp())
    tid = tessary.add_task("work")

    async def main():
        tessary.set_task_finished(tid, {"done": True})
        return await tessary.finish()

    assert asyncio.run(main()) == [{"done": True}]

print("smoke: every class used")
