"""tarnwick: language-model agents working a shared pool of tasks.

Everything of the native module `_tarnwick` is here too, plus `tool`, the decorator that
turns a Python function into a tool an agent may call:

    from tarnwick import Agent, tool

    @tool
    def word_count(text: str) -> int:
        "Count the words of a text."
        return len(text.split())

    agent = Agent.from_env().tool(word_count)
"""
from _tarnwick import *  # noqa: F401,F403 (the native classes and functions)
from _tarnwick import __version__  # noqa: F401

from ._tool import tool  # noqa: F401

# The public names, spelled out so type checkers see what the package exports: the module's
# names in its registration order, then the decorator.
__all__ = [
    "Agent", "Tessary", "Policy", "Task", "Query", "Reply", "ReplyContent", "Trajectory",
    "Schema", "Event", "Knowledge", "Pages", "Page",
    "Provider", "Model", "Anthropic", "OpenAi", "Mistral", "LiteLlm",
    "Tool", "CommandTool", "FetchTool", "ReadFileTool", "WriteFileTool", "EditFileTool",
    "GrepTool", "GlobTool", "ListDirectoryTool", "KnowledgeTool", "EventTool", "FinishTool",
    "TaskTool",
    "tool",
]
