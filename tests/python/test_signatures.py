"""Every text signature and the opening of every docstring, byte for byte, as the classes
store them; the rest of each docstring completes it (what each argument means, its default,
what it raises), and every argument has its entry.

A stored docstring is the text signature, "\\n--\\n\\n", then the prose; the interpreter splits it
into `__text_signature__` and `__doc__` (None for empty prose). `stored` joins them back.
"""
import inspect
import re

import pytest

import _tarnwick

ASYNC_TAIL = (
    "\n\nHandlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.\n"
    "They MUST NOT call these methods themselves: that waits forever on\n"
    "the handler they are running inside."
)

# Methods with a text signature and no prose.
BARE = {
    "Event": [
        "run_started()", "run_finished(outcome)", "task_created()", "task_started()",
        "task_finished()", "task_failed()", "turn_started()", "request_started(model)",
        "request_finished(model, usage)", "prompt_render_failed(expression, message)",
        "request_failed(model, kind, message)",
        "request_retried(model, attempt, max_attempts, kind, message)",
        "text_chunk_received(content)", "tool_call_repaired(tool_name, call_id, kind, message)",
        "tool_call_declined(tool_name, kind)", "tool_call_started(tool_name, call_id, input)",
        "tool_call_finished(output)", "tool_call_failed(message)", "knowledge_written(slug)",
        "knowledge_read(slug)", "knowledge_removed(slug)", "knowledge_listed()",
        "knowledge_failed(action, slug, kind, message)", "policy_violated(policy, limit)",
        "schema_retried(attempt, max_attempts, kind, message)",
        "compaction_started(trigger, total)", "compaction_progress(trigger, completed, total)",
        "compaction_finished(trigger)", "compaction_failed(trigger, kind, message)",
        "task_id($self, task_id)", "agent_id($self, agent_id)", "directive($self, directive)",
        "data($self, data)", "get_name($self)", "get_task_id($self)", "get_agent_id($self)",
        "get_directive($self)", "get_label($self)", "get_data($self)", "get_created_at($self)",
    ],
    "Task": [
        "get_id($self)", "get_task($self)", "get_result($self)", "get_label($self)",
        "get_created_at($self)", "get_started_at($self)", "get_finished_at($self)",
        "get_failed_at($self)",
    ],
    "Reply": ["get_content($self)"],
    "ReplyContent": [
        "text(text)", "tool_use(id, name, input)",
        "tool_result(tool_use_id, content, succeeded=True, path=None)",
        "thinking(thinking, signature)", "redacted_thinking(data)",
    ],
    "Trajectory": ["get_replies($self)"],
}

# Class docstrings (with their text signature where the class has a constructor).
CLASSES = {
    "Event": "Event(name)\n--\n\nAn `Event` reports one thing that happened as agents work.",
    "Task": "Task(task, *, label=None, schema=None)\n--\n\n"
            "A `Task` is a task plus what assigns and validates it.",
    "Reply": "One entry in a task's replies, which an editor hands back.",
    "ReplyContent": "One block inside a reply: text, a tool call, a tool result, or the model's\n"
                    "reasoning.",
    "Query": "Query(query)\n--\n\n"
             "Selects tasks, events, or joined task-event rows by qualified field values.",
    "Schema": "Schema(document)\n--\n\nA `Schema` constrains the result an agent produces for a "
              "task. Copying it\nis cheap, so tasks can share one.",
    "Trajectory": "A `Trajectory` is one finished task kept as a training example.",
    "Tessary": "Tessary()\n--\n\nThe core data structure of tarnwick, coordinating complex work "
               "across\nagents.",
}

# Methods with prose, as stored.
DOCUMENTED = {
    "Task": [
        'get_status($self)\n--\n\n`"todo"`, `"in_progress"`, `"finished"`, or `"failed"`.',
        "get_schema($self)\n--\n\nOptional schema the result must satisfy.",
        "get_reporter($self)\n--\n\nName of the agent that created the task.",
        "get_assignee($self)\n--\n\nName of the agent that claimed the task.",
        "get_replies($self)\n--\n\nThe messages exchanged with the model, built on access so a "
        "handler that\nnever asks never pays for them.",
        "get_errors($self)\n--\n\nThe failures recorded against the task, as events, in the order "
        "they\nhappened. A failed tool call or request does not fail the task, so a\nfinished "
        "task can carry some.",
        "is_todo($self)\n--\n\nCheck whether the task is waiting to be claimed.",
        "is_in_progress($self)\n--\n\nCheck whether an agent is working on the task.",
        "is_finished($self)\n--\n\nCheck whether the task finished.",
        "is_failed($self)\n--\n\nCheck whether the task failed.",
        "is_pending($self)\n--\n\nCheck whether the task still has work for an agent in this run.",
        "is_cancelled($self)\n--\n\nCheck whether this run has excluded the task from scheduling.",
    ],
    "Reply": [
        "user_text(text)\n--\n\nA reply carrying one block of text.",
        'get_author($self)\n--\n\n`"system"`, `"user"`, or `"assistant"`.',
        "get_created_at($self)\n--\n\nWhen the reply was made, in milliseconds since the Unix "
        "epoch.",
    ],
    "ReplyContent": [
        'get_kind($self)\n--\n\nThe block\'s tag: `"text"`, `"tool_use"`, `"tool_result"`,\n'
        '`"thinking"`, or `"redacted_thinking"`.',
        "get_data($self)\n--\n\nThe block's fields as a dict, without `kind`.",
    ],
    "Schema": [
        "validate($self, value)\n--\n\nValidate content and give back the value to keep, plus "
        "the JSON pointer\nof every nested value it repaired. Quoted JSON values come back "
        "retyped;\nstring enums may be corrected for case or outer whitespace, but never\n"
        "converted to another JSON type. Raises on a violation.",
    ],
    "Trajectory": [
        "from_task(agent_id, model, task)\n--\n\nCapture `task`'s messages as an example "
        "produced by `agent` using\n`model`, whose name `Tessary.get_model_for_agent` gives you.",
        "save($self, dir)\n--\n\nSave the example under `dir` as `trajectories/<id>.json`, with "
        "an\n`.html` beside it for reading.",
        "get_id($self)\n--\n\nThe example's identifier, `<agent>-<task>`, which is also its "
        "file\nname.",
        "get_model($self)\n--\n\nName of the model that produced the replies, when it was known.",
    ],
    "Tessary": [
        "load(tessary_dir)\n--\n\nContinue a session from a directory written earlier.",
        "set_dir($self, dir)\n--\n\nDefine where a session is stored.",
        "get_dir($self)\n--\n\nGet the session directory, `./.tarnwick` until `dir` changes it.",
        "set_policy($self, policy)\n--\n\nSet execution limits and retry settings.",
        "get_policy($self)\n--\n\nGet the execution limits and retry settings in force.",
        "set_template($self, key, value)\n--\n\nInsert or replace a shared value used by new "
        "tasks before their first request.",
        "set_templates($self, variables)\n--\n\nInsert or replace multiple shared values "
        "together.",
        "add_task($self, task)\n--\n\nSubmit a task and return its task ID.\n\nA string is the "
        "task itself. A `Task` carries a custom label or schema.",
        "get_task($self, id)\n--\n\nGet one task by ID.",
        "get_tasks($self)\n--\n\nGet every task in creation order.",
        "add_agent($self, agent)\n--\n\nAdd an agent to this Tessary, moving any tasks it queued "
        "on its\nown across first.",
        "add_reply($self, id, content)\n--\n\nAdd a reply to a task and start its next turn.",
        "edit_replies($self, id, editor)\n--\n\nRewrite one task's replies now, without sending "
        "a request.\n\nYour function receives the current replies and returns the new ones, "
        "or\n`None` to change nothing. A task that does not exist changes nothing.\nRaising, or "
        "returning anything but a list of `Reply`, raises here: this\ncall has a Python frame to "
        "unwind into, so it does not guess.",
        "set_task_finished($self, id, result)\n--\n\nFinish a task with a result, from outside "
        "the execution.\n\nWithout a schema, `result` may be any JSON-compatible value. Raises\n"
        "when the ID is unknown, or when the result misses the task's schema.",
        "set_task_failed($self, id)\n--\n\nFail a task, from outside the execution. Raises when "
        "the ID is unknown.",
        "find_task($self, predicate)\n--\n\nGet the first task selected directly or through a "
        "matching event.\nA callable always receives a task.",
        "find_tasks($self, predicate)\n--\n\nGet tasks selected directly, through events, or "
        "through joined rows.\nA callable always receives a task.",
        "find_event($self, matches)\n--\n\nGet the first event selected directly or through a "
        "matching task.\nA callable always receives an event.",
        "find_events($self, matches)\n--\n\nGet events selected directly, through tasks, or "
        "through joined rows.\nA callable always receives an event.",
        "find_result($self, query)\n--\n\nGet the first result selected through a matching task "
        "or event.",
        'find_results($self, query)\n--\n\nGet results selected through matching tasks, events, '
        'or joined rows, in\nsource-query order. A callable receives a task. Status defaults to'
        '\n`"finished"` unless the query names one.',
        "get_results($self)\n--\n\nGet the result of every finished task, in creation order.",
        "emit_event($self, event)\n--\n\nPublish an event and return what every observer saw.",
        "cancel_tasks($self, matches)\n--\n\nTake every matching task off the Tessary. Accepts a "
        "Query or callable.",
        "cancel_all_tasks($self)\n--\n\nTake every task off the Tessary, which ends the run.",
        "start($self)\n--\n\nBegin processing tasks, on a background task. An empty Tessary "
        "keeps the\nrun alive; calling this while one is under way does nothing.",
        "finish($self)\n--\n\nWait for every task to be done, then give back every result in\n"
        "creation order. Awaitable.",
        "finish_tasks($self, matches)\n--\n\nWait for the matching tasks to be done, then give "
        "back their results\nin query order. Accepts a Query or callable. Awaitable.",
        "finish_task($self, matches)\n--\n\nWait for the matching tasks to be done, then give "
        "back the first result\nin query order. `None` means no matching task finished with a "
        "result.\nAwaitable.",
        "get_input_tokens($self)\n--\n\nGet the input tokens across the run's finished requests.",
        "get_output_tokens($self)\n--\n\nGet the output tokens across the run's finished "
        "requests.",
        "get_duration($self)\n--\n\nGet the elapsed execution duration in seconds, or `None` "
        "before the\nfirst task starts.",
        "get_finish_reason($self)\n--\n\nGet why the last run ended, or `None` while one is "
        "still going.",
        "get_model_for_agent($self, agent_id)\n--\n\nGet the model that agent runs, or `None` "
        "when no agent of that name is\nadded. `Trajectory.from_task` needs it.",
        "on_event($self, handler)\n--\n\nRead every event as it is emitted. It replaces the "
        "handler that prints to\nstderr.\n\nThe Tessary arrives first, so a handler files "
        "follow-up work with\n`tessary.add_task(..)` and selects tasks and results with "
        "`tessary.find_*`.",
        "on_task($self, handler)\n--\n\nRead a task as it starts, finishes, or fails.\n\nIt "
        "arrives with its messages, so a handler can pass it straight to\n"
        "`Trajectory.from_task`.",
        "on_result($self, handler)\n--\n\nRead every finished task together with its result, "
        "already validated\nagainst the task's schema.",
        "on_failure($self, handler)\n--\n\nRead every failure together with the task it "
        "happened in: a failed\ntask, tool call, or request, a file that would not open, or "
        "compaction\nthat could not finish. Read `event.get_name()` to tell them apart.",
        "on_event_async($self, handler)\n--\n\nRead every event as it is emitted, in an `async "
        "def` that `finish` waits\nfor before it returns. It runs on the event loop awaiting "
        "`finish`, so\nwork that has to stay serialized against the caller's own, such as a\n"
        "commit, can be; `on_event` runs on an agent thread and cannot await.\n\nEvery kind "
        "reaches it, streamed reply chunks included, and each event\nwaits in memory until a "
        "`finish` drains it." + ASYNC_TAIL,
        "on_task_async($self, handler)\n--\n\nRead a task as it starts, finishes, or fails, in "
        "an `async def` that\n`finish` waits for before it returns, on the terms "
        "`on_event_async`\nsets." + ASYNC_TAIL,
        "on_result_async($self, handler)\n--\n\nRead every finished task together with its "
        "result, in an `async def`\nthat `finish` waits for before it returns, on the terms\n"
        "`on_event_async` sets." + ASYNC_TAIL,
        "on_failure_async($self, handler)\n--\n\nRead every failure together with the task it "
        "happened in, in an\n`async def` that `finish` waits for before it returns, on the "
        "terms\n`on_event_async` sets." + ASYNC_TAIL,
    ],
}

# Methods another class brings along (registered once that class is built).
LATER = {("Tessary", "add_agent"), ("Tessary", "set_policy"), ("Tessary", "get_policy")}


def stored(obj, name):
    signature = obj.__text_signature__
    prose = obj.__doc__ or ""
    return prose if signature is None else name + signature + "\n--\n\n" + prose


def expected_methods():
    for cls, texts in list(BARE.items()) + list(DOCUMENTED.items()):
        for text in texts:
            if "\n--\n\n" not in text:
                text += "\n--\n\n"
            yield cls, text.split("(", 1)[0], text


CASES = list(expected_methods())


def opens_with(whole, opening):
    """The docstring is the opening, alone or followed by a paragraph of its completion."""
    if "\n--\n\n" in opening and opening.endswith("\n--\n\n"):
        return whole.startswith(opening)
    return whole == opening or whole.startswith(opening + "\n\n")


@pytest.mark.parametrize("cls,name,text", CASES, ids=[f"{c}.{n}" for c, n, _ in CASES])
def test_method_docstrings_open_with_their_stored_text(cls, name, text):
    owner = getattr(_tarnwick, cls)
    if (cls, name) in LATER and not hasattr(owner, name):
        pytest.skip(f"{cls}.{name} comes with its class")
    whole = stored(getattr(owner, name), name)
    assert opens_with(whole, text), whole


@pytest.mark.parametrize("cls", sorted(CLASSES))
def test_class_docstrings_open_with_their_stored_text(cls):
    whole = stored(getattr(_tarnwick, cls), cls)
    assert opens_with(whole, CLASSES[cls]), whole


@pytest.mark.parametrize("cls", sorted(CLASSES))
def test_classes_have_no_public_method_beyond_the_listed_ones(cls):
    listed = {name for c, name, _ in CASES if c == cls}
    public = {n for n in vars(getattr(_tarnwick, cls)) if not n.startswith("_")}
    if cls == "Event":
        public = {n for n in public if not n.isupper()}  # the 29 name attributes
    assert public <= listed, public - listed
    assert listed - public <= {name for c, name in LATER if c == cls}


# ---- completeness: every argument is described, with its default ----

def callables():
    """(shown name, the callable) of every public function, constructor and method of the
    module, and the `tool` decorator."""
    import tarnwick

    for name in sorted(dir(_tarnwick)):
        obj = getattr(_tarnwick, name)
        if name.startswith("_") or not callable(obj):
            continue
        if obj.__text_signature__ is not None:
            yield name, obj
        if isinstance(obj, type):
            for attr in sorted(vars(obj)):
                member = getattr(obj, attr)
                if attr.startswith("_") or attr.isupper() or not callable(member):
                    continue
                yield f"{name}.{attr}", member
    yield "tool", tarnwick.tool


def parameters(obj):
    """(name, has a default) of each parameter a caller passes."""
    signature = inspect.signature(obj)
    return [(p.name, p.default is not p.empty) for p in signature.parameters.values()
            if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def args_entries(doc):
    """Each entry of the docstring's "Args:" section: name -> its text."""
    lines = inspect.cleandoc(doc).splitlines()
    if "Args:" not in lines:
        return {}
    entries, current = {}, None
    for line in lines[lines.index("Args:") + 1:]:
        if not line.strip():
            break
        match = re.match(r"    (\w+): (.*)", line)
        if match:
            current = match.group(1)
            entries[current] = match.group(2)
        elif current and line.startswith("        "):
            entries[current] += " " + line.strip()
    return entries


CALLABLES = list(callables())


@pytest.mark.parametrize("name,obj", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_every_argument_is_described_with_its_default(name, obj):
    doc = inspect.cleandoc(obj.__doc__ or "")
    entries = args_entries(doc)
    for parameter, has_default in parameters(obj):
        assert parameter in entries, f"{name}: no Args entry for {parameter!r}"
        if has_default:
            assert "Default" in entries[parameter], f"{name}: {parameter!r} names no default"
    for section in ("Returns:", "Raises:"):
        if section in doc:
            after = doc.split(section, 1)[1].split("\n")
            assert after[1].startswith("    "), f"{name}: {section} holds no entry"


def test_the_completeness_check_reads_the_args_section():
    doc = "Prose.\n\nArgs:\n    a: one\n        more.\n    b: two. Default: 3.\n\nRaises:\n    E: x."
    assert args_entries(doc) == {"a": "one more.", "b": "two. Default: 3."}
    assert args_entries("Prose only.") == {}
