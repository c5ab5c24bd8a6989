"""The module itself: import under every interpreter here, stable-ABI symbols only."""
import glob
import os
import pydoc
import shutil
import subprocess
import sys

import pytest

import _tarnwick

PYENV = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[1-9]*/bin/python3")))


def test_module_doc_version_and_classes():
    assert _tarnwick.__doc__ == ""
    assert _tarnwick.__version__ == "0.1.30"
    for name in ("Task", "Query", "Reply", "ReplyContent", "Trajectory", "Schema", "Event"):
        cls = getattr(_tarnwick, name)
        assert repr(cls) == f"<class '_tarnwick.{name}'>"


# Every name of the module, in registration order.
SURFACE = [
    "Agent", "Tessary", "Policy", "Task", "Query", "Reply", "ReplyContent", "Trajectory",
    "Schema", "Event", "Knowledge", "Pages", "Page",
    "Provider", "Model", "Anthropic", "OpenAi", "Mistral", "LiteLlm",
    "Tool", "CommandTool", "FetchTool", "ReadFileTool", "WriteFileTool", "EditFileTool",
    "GrepTool", "GlobTool", "ListDirectoryTool", "KnowledgeTool", "EventTool", "FinishTool",
    "TaskTool",
]


def test_every_class_and_function_names_the_module():
    for name in SURFACE:
        obj = getattr(_tarnwick, name)
        assert obj.__name__ == name and obj.__qualname__ == name
        assert obj.__module__ == "_tarnwick", name
        assert "in module _tarnwick" in pydoc.render_doc(obj, renderer=pydoc.plaintext), name


def test_exactly_the_classes_and_functions_in_registration_order():
    assert [k for k in vars(_tarnwick) if not k.startswith("__")] == SURFACE
    classes = [n for n in SURFACE if isinstance(getattr(_tarnwick, n), type)]
    assert len(classes) == 18 and len(SURFACE) - len(classes) == 14


@pytest.mark.parametrize("python", PYENV or [sys.executable])
def test_imports_with_warnings_as_errors(python):
    module_dir = os.path.dirname(_tarnwick.__file__)
    out = subprocess.run(
        [python, "-W", "error", "-c", "import _tarnwick; print(repr(_tarnwick.Event))"],
        capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": module_dir},
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "<class '_tarnwick.Event'>"


def test_only_stable_abi_symbols_are_used():
    try:
        from test.test_stable_abi_ctypes import SYMBOL_NAMES
    except ImportError:
        pytest.skip("this interpreter ships no stable-ABI symbol list")
    if not shutil.which("nm"):
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--undefined-only", _tarnwick.__file__],
                         capture_output=True, text=True, check=True, timeout=60)
    used = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    python_symbols = {s for s in used if s.startswith(("Py", "_Py"))}
    assert python_symbols and python_symbols <= set(SYMBOL_NAMES), python_symbols - set(SYMBOL_NAMES)
