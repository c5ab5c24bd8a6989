"""Tool handles, the built-in tool functions and the CommandTool and FetchTool settings."""
import pytest

import _tarnwick
from _tarnwick import CommandTool, FetchTool, Knowledge, Tool

FUNCTIONS = {
    "ReadFileTool": "read_file",
    "WriteFileTool": "write_file",
    "EditFileTool": "edit_file",
    "GrepTool": "grep",
    "GlobTool": "glob",
    "ListDirectoryTool": "list_directory",
    "EventTool": "event",
    "FinishTool": "finish",
    "TaskTool": "task",
}


@pytest.mark.parametrize("function,name", FUNCTIONS.items())
def test_each_function_gives_a_new_independent_handle(function, name):
    make = getattr(_tarnwick, function)
    first, second = make(), make()
    assert isinstance(first, Tool) and first is not second
    assert repr(first).startswith(f'Tool(name="{name}", ')
    before = repr(second)
    assert first.timeout(2.5) is first
    assert "timeout=2.5," in repr(first)
    assert repr(second) == before
    assert "timeout=None," in repr(first.timeout(0))


def test_builtin_rules():
    assert repr(_tarnwick.GrepTool()) == 'Tool(name="grep", timeout=180.0, concurrent=True)'
    assert repr(_tarnwick.ReadFileTool()) == 'Tool(name="read_file", timeout=None, concurrent=True)'


def test_knowledge_tool(tmp_path):
    tool = _tarnwick.KnowledgeTool(Knowledge.load(str(tmp_path)))
    assert repr(tool).startswith('Tool(name="knowledge", ')
    assert repr(_tarnwick.KnowledgeTool(store=Knowledge.load(str(tmp_path)))) == repr(tool)
    for bad in (str(tmp_path), None, tool):
        with pytest.raises(TypeError, match="'store'"):
            _tarnwick.KnowledgeTool(bad)
    with pytest.raises(TypeError):
        _tarnwick.KnowledgeTool()


@pytest.mark.parametrize(
    "seconds,error,text",
    [
        (-1, ValueError, "^timeout must be a finite, non-negative number of seconds$"),
        (float("nan"), ValueError, "finite, non-negative"),
        (float("-inf"), ValueError, "finite, non-negative"),
        (1e30, ValueError, "^timeout is too large to represent as a duration$"),
        (2**64, ValueError, "too large"),
        ("1", TypeError, "'seconds'"),
        (None, TypeError, "'seconds'"),
    ],
)
@pytest.mark.parametrize("make", [_tarnwick.ReadFileTool, lambda: CommandTool("ls"), FetchTool])
def test_timeout_refusals_keep_the_setting(make, seconds, error, text):
    obj = make().timeout(3)
    before = repr(obj)
    with pytest.raises(error, match=text):
        obj.timeout(seconds)
    assert repr(obj) == before


def test_timeout_accepts_ints_floats_and_negative_zero():
    assert "timeout=None," in repr(_tarnwick.TaskTool().timeout(-0.0))
    assert "timeout=7.0," in repr(_tarnwick.TaskTool().timeout(7))
    assert "timeout=1e-09," in repr(_tarnwick.TaskTool().timeout(1e-9))
    assert "timeout=1e-09," in repr(_tarnwick.TaskTool().timeout(0.5000000001e-9))


# ---- CommandTool ----


def rule(settings):
    text = repr(settings._converted())
    return text[text.index("timeout=") + len("timeout="):text.rindex(", concurrent=")]


def test_command_tool_timeout_override():
    ls = CommandTool("ls")
    assert rule(ls) == 'argument("timeout_ms", default=120.0, max=600.0)'
    assert rule(ls.timeout(0)) == "None"
    assert rule(ls.timeout(2.5)) == "2.5"
    assert repr(ls) == 'CommandTool(name="ls", allow=0, deny=0, timeout=2.5)'


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda: CommandTool("ls\0rm"), "^embedded null character in name$"),
        (lambda: CommandTool("ls").allow("ls\0 -la"), "^embedded null character in pattern$"),
        (lambda: CommandTool("ls").deny("rm\0"), "^embedded null character in pattern$"),
        (lambda: CommandTool("ls").allow_flag("--a\0b"), "^embedded null character in flag$"),
        (lambda: CommandTool("ls").deny_flag("-f\0"), "^embedded null character in flag$"),
        (lambda: CommandTool("ls").allow_flag("force"),
         '^allow_flag\\("force"\\) is not a flag: name one like "--force" or "-f"$'),
        (lambda: CommandTool("ls").deny_flag("--"), "is not a flag"),
    ],
)
def test_command_tool_value_errors(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_refused_builders_leave_the_object_unchanged():
    ls = CommandTool("ls").allow("ls *")
    before = repr(ls)
    described = ls._converted()
    for call in (lambda: ls.allow_flag("nope"), lambda: ls.deny("x\0"),
                 lambda: ls.concurrent(1), lambda: ls.concurrent(None)):
        with pytest.raises((ValueError, TypeError)):
            call()
    assert repr(ls) == before and repr(ls._converted()) == repr(described)


def test_command_tool_builders_chain_and_concurrent_takes_bools():
    ls = CommandTool("ls")
    assert ls.allow("ls *").allow_flag("-l").deny("ls /").deny_flag("--force") is ls
    assert ls.description("Lists.").concurrent(True) is ls
    assert repr(ls._converted()).endswith("concurrent=True)")
    assert repr(ls.concurrent(False)._converted()).endswith("concurrent=False)")
    with pytest.raises(TypeError, match="'concurrent'"):
        ls.concurrent(1)
    with pytest.raises(TypeError, match="'name'"):
        CommandTool(3)


def test_later_changes_reach_only_later_conversions():
    ls = CommandTool("ls")
    first = ls._converted()
    ls.timeout(1)
    assert repr(first) != repr(ls._converted())


# ---- FetchTool ----


def test_fetch_tool_rules():
    f = FetchTool()
    assert repr(f) == "FetchTool(impersonate=False, timeout=None)"
    assert repr(f._converted()) == 'Tool(name="fetch", timeout=60.0, concurrent=True)'
    assert rule(f.timeout(0)) == "None"
    assert rule(f.timeout(1.25)) == "1.25"
    assert f.impersonate() is f
    assert repr(f) == "FetchTool(impersonate=True, timeout=1.25)"
    with pytest.raises(TypeError):
        FetchTool(1)


def test_no_constructor_for_tool():
    with pytest.raises(TypeError):
        Tool()
