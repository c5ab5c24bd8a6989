"""The `tool` decorator: marks a function with the attributes `Agent.tool` reads.

The argument schema is derived from the signature: each parameter becomes a property, typed
by its annotation (str, int, float, bool, list[...], dict[str, ...], a Literal of strings or
numbers, an Optional of these); parameters without a default are required. The description
is the docstring unless given. Nothing is wrapped: the function itself is returned, callable
as before.
"""
from __future__ import annotations

import inspect
import types
import typing
from collections.abc import Callable
from typing import Any, TypeVar, overload

F = TypeVar("F", bound=Callable[..., Any])

_SIMPLE = {str: "string", int: "integer", float: "number", bool: "boolean"}


def _schema_of(annotation: Any, where: str) -> dict[str, Any]:
    if annotation is inspect.Parameter.empty or annotation is Any:
        return {}
    if annotation in _SIMPLE:
        return {"type": _SIMPLE[annotation]}
    origin = typing.get_origin(annotation)
    args = typing.get_args(annotation)
    if annotation in (list, tuple) or origin in (list, tuple, typing.Sequence):
        items = _schema_of(args[0], where) if args else {}
        return {"type": "array", **({"items": items} if items else {})}
    if annotation is dict or origin is dict:
        return {"type": "object"}
    if origin is typing.Literal:
        return {"enum": list(args)}
    if origin in (typing.Union, types.UnionType):
        rest = [a for a in args if a is not type(None)]
        if len(rest) == 1:
            return _schema_of(rest[0], where)
        return {"anyOf": [_schema_of(a, where) for a in rest]}
    raise TypeError(f"{where}: no JSON Schema for the annotation {annotation!r}; "
                    "pass schema= to the decorator")


def _derive_schema(function: Callable[..., Any]) -> dict[str, Any]:
    hints = typing.get_type_hints(function)
    properties: dict[str, Any] = {}
    required: list[str] = []
    for name, parameter in inspect.signature(function).parameters.items():
        if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            continue
        if parameter.kind is parameter.POSITIONAL_ONLY:
            raise TypeError(f"{function.__qualname__}: parameter '{name}' is positional-only; "
                            "tools are called with keyword arguments")
        where = f"{function.__qualname__}, parameter '{name}'"
        properties[name] = _schema_of(hints.get(name, parameter.annotation), where)
        if parameter.default is parameter.empty:
            required.append(name)
    schema: dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        schema["required"] = required
    return schema


@overload
def tool(function: F, /) -> F: ...
@overload
def tool(*, name: str | None = None, description: str | None = None, concurrent: bool = False,
         schema: dict[str, Any] | None = None, timeout: float | None = None) -> Callable[[F], F]: ...


def tool(function: Any = None, /, *, name: str | None = None, description: str | None = None,
         concurrent: bool = False, schema: dict[str, Any] | None = None,
         timeout: float | None = None) -> Any:
    """Mark `function` as a tool: `@tool`, or `@tool(name=..., timeout=...)`.

    `timeout` limits one call in seconds (0: no limit); `concurrent` lets calls of this tool
    run beside the turn's other concurrent calls.

    The function is called with keyword arguments. What it returns is what the model reads:
    `None` as an empty output, a `str` as it is, an `Event` as that event, anything else as
    compact JSON; an exception it raises becomes a failed call whose message is the
    exception's type and text. An `async def` function is awaited.

    Args:
        function: the function, when used as a bare `@tool`. Default: None, for
            `@tool(...)` with keywords.
        name: the tool's name. Default: the function's `__name__`.
        description: what the model reads about the tool. Default: the function's
            docstring, or "" without one.
        concurrent: run calls of it beside the turn's other concurrent calls. Default:
            False.
        schema: the JSON Schema of the arguments. Default: derived from the signature,
            each parameter a property typed by its annotation (str, int, float, bool,
            lists, dicts, a Literal, an Optional of these), those without a default
            required.
        timeout: seconds one call may take, 0 for no limit. Default: no limit.

    Returns:
        The function itself, marked (or, called with keywords only, a decorator that marks
        it).

    Raises:
        TypeError: an annotation has no JSON Schema (pass `schema=`), or a parameter is
            positional-only.
    """
    def mark(f: F) -> F:
        f._tarnwick_tool = True  # type: ignore[attr-defined]
        f._tarnwick_name = name if name is not None else f.__name__  # type: ignore[attr-defined]
        text = description if description is not None else inspect.getdoc(f) or ""
        f._tarnwick_description = text  # type: ignore[attr-defined]
        f._tarnwick_concurrent = bool(concurrent)  # type: ignore[attr-defined]
        f._tarnwick_schema = schema if schema is not None else _derive_schema(f)  # type: ignore[attr-defined]
        if timeout is not None:
            f._tarnwick_timeout = timeout  # type: ignore[attr-defined]
        return f

    if function is not None:
        return mark(function)
    return mark
