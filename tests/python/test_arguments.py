"""Argument handling: the parser the method tables derive from each text signature, and the
errors of every converter, in the interpreter's wording and naming the parameter."""
import inspect

import pytest

import _tarnwick
from _tarnwick import (
    Agent, CommandTool, Event, FetchTool, Knowledge, Model, Page, Policy, ReplyContent, Schema,
    Task, Tessary, Trajectory,
)


class Index:
    def __index__(self):
        return 7


class Text(str):
    pass


@pytest.fixture
def tessary(tmp_path):
    return Tessary().set_dir(str(tmp_path))


# (call, expected TypeError text): counts, keywords, missing arguments, keyword-only rules.
PARSER = [
    (lambda t: t.set_dir(), "set_dir() missing required argument 'dir' (pos 1)"),
    (lambda t: t.set_dir("a", "b"), "set_dir() takes 1 positional argument but 2 were given"),
    (lambda t: t.set_template("k"), "set_template() missing required argument 'value' (pos 2)"),
    (lambda t: t.set_template("k", "v", "w"),
     "set_template() takes 2 positional arguments but 3 were given"),
    (lambda t: t.set_dir(path="x"), "set_dir() got an unexpected keyword argument 'path'"),
    (lambda t: t.get_task("a", id="b"),
     "argument for get_task() given by name ('id') and position (1)"),
    (lambda t: ReplyContent.tool_result("a"),
     "tool_result() missing required argument 'content' (pos 2)"),
    (lambda t: ReplyContent.tool_result("a", "b", True, None, 5),
     "tool_result() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda t: Event.run_started(1), "run_started() takes no positional arguments (1 given)"),
    (lambda t: Event.run_started(x=1), "run_started() got an unexpected keyword argument 'x'"),
    (lambda t: Agent.from_env(1), "from_env() takes no positional arguments (1 given)"),
    # Constructors: the tuple-and-dict form.
    (lambda t: Tessary(1), "Tessary() takes no positional arguments (1 given)"),
    (lambda t: Page(slug="s", description="d"),
     "Page() missing required argument 'content' (pos 3)"),
    (lambda t: Page("s", "d", "c", "k", None, 1),
     "Page() takes from 3 to 5 positional arguments but 6 were given"),
    (lambda t: Event("a", name="b"), "argument for Event() given by name ('name') and position (1)"),
    # Keyword-only parameters after `*`.
    (lambda t: Task(), "Task() missing required argument 'task' (pos 1)"),
    (lambda t: Task("x", "label"), "Task() takes 1 positional argument but 2 were given"),
    (lambda t: Policy(3), "Policy() takes no positional arguments (1 given)"),
    (lambda t: Policy(turns=3), "Policy() got an unexpected keyword argument 'turns'"),
]


@pytest.mark.parametrize("call,message", PARSER, ids=[m for _, m in PARSER])
def test_parser_errors(tessary, call, message):
    with pytest.raises(TypeError) as raised:
        call(tessary)
    assert str(raised.value) == message


# (call, exception, text): one or more cases per converter.
CONVERTERS = [
    # Str
    (lambda t, p: t.get_task(1), TypeError, "get_task() argument 'id' must be str, not int"),
    (lambda t, p: t.get_task(None), TypeError, "get_task() argument 'id' must be str, not NoneType"),
    (lambda t, p: Event.request_started(b"m"), TypeError,
     "request_started() argument 'model' must be str, not bytes"),
    # Path and NulFreeStr
    (lambda t, p: t.set_dir(1), TypeError, "set_dir() argument 'dir' must be str, not int"),
    (lambda t, p: t.set_dir("a\0b"), ValueError, "embedded null character in path"),
    (lambda t, p: Tessary.load("a\0b"), ValueError, "embedded null character in path"),
    (lambda t, p: Agent().dir("a\0b"), ValueError, "embedded null character in path"),
    (lambda t, p: CommandTool(3), TypeError, "CommandTool() argument 'name' must be str, not int"),
    (lambda t, p: CommandTool("ls").allow_flag("-\0"), ValueError,
     "embedded null character in flag"),
    # OptStr
    (lambda t, p: Trajectory.from_task("a", 1, Task("x")), TypeError,
     "from_task() argument 'model' must be str or None, not int"),
    (lambda t, p: ReplyContent.tool_result("a", "b", path=b"p"), TypeError,
     "tool_result() argument 'path' must be str or None, not bytes"),
    (lambda t, p: Task("x", label=1), TypeError,
     "Task() argument 'label' must be str or None, not int"),
    (lambda t, p: _tarnwick.Anthropic("k", base_url=1), TypeError,
     "Anthropic() argument 'base_url' must be str or None, not int"),
    # U32, U64: TypeError for a non-integer, OverflowError outside the range.
    (lambda t, p: Event.request_retried("m", "1", 2, "k", "x"), TypeError,
     "request_retried() argument 'attempt' must be int, not str"),
    (lambda t, p: Event.request_retried("m", 1, 2**32, "k", "x"), OverflowError,
     "request_retried() argument 'max_attempts' is out of range for an unsigned 32-bit integer"),
    (lambda t, p: Event.compaction_started("t", -1), OverflowError,
     "compaction_started() argument 'total' is out of range for an unsigned 32-bit integer"),
    (lambda t, p: Model("m").context_window(1.5), TypeError,
     "context_window() argument 'size' must be int, not float"),
    (lambda t, p: Model("m").context_window(2**64), OverflowError,
     "context_window() argument 'size' is out of range for an unsigned 64-bit integer"),
    (lambda t, p: Event.policy_violated("p", -1), OverflowError,
     "policy_violated() argument 'limit' is out of range for an unsigned 64-bit integer"),
    (lambda t, p: Policy(max_turns=2**32), OverflowError,
     "Policy() argument 'max_turns' is out of range for an unsigned 32-bit integer"),
    (lambda t, p: Policy(max_input_tokens="1"), TypeError,
     "Policy() argument 'max_input_tokens' must be int, not str"),
    # Index: through __index__
    (lambda t, p: Knowledge.load(str(p)).set_index_char_limit(1.5), TypeError,
     "set_index_char_limit() argument 'count' must be int, not float"),
    (lambda t, p: Knowledge.load(str(p)).set_index_char_limit(-1), OverflowError,
     "set_index_char_limit() argument 'count' is out of range for an unsigned 64-bit integer"),
    # Real, and the seconds converters over it
    (lambda t, p: _tarnwick.ReadFileTool().timeout("1"), TypeError,
     "timeout() argument 'seconds' must be a real number, not str"),
    (lambda t, p: Policy(max_time=[]), TypeError,
     "Policy() argument 'max_time' must be a real number, not list"),
    (lambda t, p: Policy(compaction_threshold="0.5"), TypeError,
     "Policy() argument 'compaction_threshold' must be a real number, not str"),
    (lambda t, p: CommandTool("ls").timeout(float("inf")), ValueError,
     "timeout must be a finite, non-negative number of seconds"),
    (lambda t, p: Policy(request_retry_delay=2.0**64), ValueError,
     "request_retry_delay is too large to represent as a duration"),
    (lambda t, p: _tarnwick.OpenAi("k", timeout="5"), TypeError,
     "OpenAi() argument 'timeout' must be a real number, not str"),
    # Bool: exactly True or False
    (lambda t, p: CommandTool("ls").concurrent(1), TypeError,
     "concurrent() argument 'concurrent' must be bool, not int"),
    (lambda t, p: ReplyContent.tool_result("a", "b", succeeded=None), TypeError,
     "tool_result() argument 'succeeded' must be bool, not NoneType"),
    # Maybe<Str>: may be left out, but None is no str
    (lambda t, p: Page("s", "d", "c", kind=None), TypeError,
     "Page() argument 'kind' must be str, not NoneType"),
    # StrDict
    (lambda t, p: t.set_templates([("a", "b")]), TypeError,
     "set_templates() argument 'variables' must be dict, not list"),
    (lambda t, p: Agent().directives({"a": 1}), TypeError,
     "'int' object cannot be converted to 'str'"),
    # JsonValue
    (lambda t, p: Schema(b"x"), ValueError, "invalid type: byte array, expected any valid JSON value"),
    (lambda t, p: Event("e").data({1.5j}), ValueError, "unsupported type complex"),
    # Instances of a class
    (lambda t, p: Agent().provider("x"), TypeError,
     "provider() argument 'provider' must be Provider, not str"),
    (lambda t, p: t.set_policy(None), TypeError,
     "set_policy() argument 'policy' must be Policy, not NoneType"),
    (lambda t, p: t.add_agent(Model("m")), TypeError,
     "add_agent() argument 'agent' must be Agent, not Model"),
    (lambda t, p: Knowledge.load(str(p)).get_pages().save("page"), TypeError,
     "save() argument 'page' must be Page, not str"),
    (lambda t, p: Trajectory.from_task("a", None, "t"), TypeError,
     "from_task() argument 'task' must be Task, not str"),
    (lambda t, p: _tarnwick.KnowledgeTool(None), TypeError,
     "KnowledgeTool() argument 'store' must be Knowledge, not NoneType"),
    (lambda t, p: Task("x", schema={}), TypeError,
     "Task() argument 'schema' must be Schema or None, not dict"),
    (lambda t, p: t.emit_event("e"), TypeError,
     "emit_event() argument 'event' must be Event, not str"),
    (lambda t, p: Agent().model(1), TypeError, "model() argument 'model' must be str or Model, not int"),
    # Lists of a type
    (lambda t, p: Page("s", "d", "c", tags="ab"), TypeError,
     "Page() argument 'tags' must be a sequence of str, not a single str"),
    (lambda t, p: Page("s", "d", "c", tags=3), TypeError,
     "Page() argument 'tags' must be a sequence of str or None, not int"),
    (lambda t, p: Page("s", "d", "c", tags=["a", 1]), TypeError,
     "Page() argument 'tags' must hold only str, not int"),
    (lambda t, p: FetchTool()._for_tests(3, "ca"), TypeError,
     "_for_tests() argument 'resolve' must be a list"),
    (lambda t, p: FetchTool()._for_tests(["a", 1], "ca"), TypeError,
     "_for_tests() argument 'resolve' must hold only str"),
    (lambda t, p: Agent().tools(3), TypeError, "'int' object is not iterable"),
    # TQL texts
    (lambda t, p: t.find_tasks("task.status ="), ValueError, None),
]


@pytest.mark.parametrize("call,error,message", CONVERTERS,
                         ids=[f"{i}:{m}" for i, (_, _, m) in enumerate(CONVERTERS)])
def test_converter_errors(tessary, tmp_path, call, error, message):
    with pytest.raises(error) as raised:
        call(tessary, tmp_path / "k")
    if message is not None:
        assert str(raised.value) == message


# Values the converters take at their edges.
ACCEPTED = [
    lambda t, p: Event.request_retried("m", True, 2**32 - 1, "k", "x"),  # bool is an int
    lambda t, p: Event.policy_violated("p", 2**64 - 1),
    lambda t, p: Knowledge.load(str(p)).set_index_char_limit(Index()),
    lambda t, p: t.get_task(Text("id")),  # a str subclass
    lambda t, p: Policy(max_turns=None, max_time=None, compaction_threshold=1),
    lambda t, p: _tarnwick.Mistral("k", None, None),
    lambda t, p: ReplyContent.tool_result("a", "b", False),
    lambda t, p: Page("s", "d", "c", tags=("a", "b")),
    lambda t, p: Task("x", label=None, schema=None),
    lambda t, p: FetchTool()._for_tests(iter(["a:1:127.0.0.1"]), "ca"),
]


@pytest.mark.parametrize("call", ACCEPTED, ids=range(len(ACCEPTED)))
def test_converters_accept_their_edges(tessary, tmp_path, call):
    call(tessary, tmp_path / "k")


def instances(tmp_path):
    store = Knowledge.load(str(tmp_path / "k"))
    return {
        "Agent": Agent(), "CommandTool": CommandTool("ls"), "Event": Event("e"),
        "FetchTool": FetchTool(), "Knowledge": store, "Model": Model("m"),
        "Page": Page("s", "d", "c"), "Pages": store.get_pages(), "Policy": Policy(),
        "Provider": _tarnwick.Anthropic("k"), "Query": _tarnwick.Query('task.status = "todo"'),
        "Reply": _tarnwick.Reply.user_text("r"), "ReplyContent": ReplyContent.text("t"),
        "Schema": Schema({"type": "object"}), "Task": Task("x"), "Tessary": Tessary().set_dir(str(tmp_path)),
        "Tool": _tarnwick.ReadFileTool(), "Trajectory": Trajectory.from_task("a", None, Task("x")),
    }


def members():
    """(shown name, name, class of the instance it needs or None) of every function, static
    method, constructor and method of the module."""
    for name in sorted(dir(_tarnwick)):
        obj = getattr(_tarnwick, name)
        if not isinstance(obj, type):
            if callable(obj):
                yield name, name, None
            continue
        if obj.__text_signature__ is not None:
            yield name, name, None
        for attr, raw in sorted(vars(obj).items()):
            if attr.startswith("__") or not callable(getattr(obj, attr)):
                continue
            yield f"{name}.{attr}", attr, None if isinstance(raw, staticmethod) else name


MEMBERS = list(members())
PARSER_TEXTS = ("unexpected keyword argument", "given by name", "missing required", "positional")


@pytest.mark.parametrize("shown,name,owner", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_parsers_follow_the_text_signatures(tmp_path, shown, name, owner):
    if owner is None:
        f = _tarnwick
        for part in shown.split("."):
            f = getattr(f, part)
    else:
        f = getattr(instances(tmp_path)[owner], name)
    params = list(inspect.signature(f).parameters)
    with pytest.raises(TypeError) as raised:
        f(zz_unknown=1)
    if params or str(raised.value).endswith("'zz_unknown'"):
        assert str(raised.value) == f"{name}() got an unexpected keyword argument 'zz_unknown'"
    else:
        assert str(raised.value).endswith(f"{name}() takes no keyword arguments")
    if not params:
        return
    # Every parameter of the signature is taken by keyword: what fails is a converter.
    try:
        result = f(**{p: object() for p in params})
    except (TypeError, ValueError, RuntimeError) as e:
        assert not any(text in str(e) for text in PARSER_TEXTS), str(e)
    else:
        if inspect.isawaitable(result):
            result.close()
