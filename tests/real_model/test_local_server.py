"""The local server speaks both streamed protocols with tool calls, through our chat template.

Replies vary between runs even at temperature 0, so these check shapes and invariants: the
event sequence of each stream, and that a required tool call arrives as valid JSON arguments.
"""

import json
import urllib.request

ADD_TOOL = {
    "name": "add",
    "description": "Adds two integers and returns the sum.",
    "schema": {
        "type": "object",
        "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
        "required": ["a", "b"],
    },
}


def stream(server, path, body, headers=()):
    """The `data:` payloads (and `event:` names) of one streamed POST, in order."""
    request = urllib.request.Request(
        server.base_url + path,
        data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json", **dict(headers)},
    )
    events = []
    with urllib.request.urlopen(request, timeout=120) as reply:
        assert reply.status == 200
        assert reply.headers.get_content_type() == "text/event-stream"
        name = None
        for raw in reply:
            line = raw.decode().rstrip("\r\n")
            if line.startswith("event:"):
                name = line[len("event:"):].strip()
            elif line.startswith("data:"):
                events.append((name, line[len("data:"):].strip()))
                name = None
    return events


def test_chat_completions_stream_a_required_tool_call(local_model):
    body = {
        "model": local_model.model,
        "stream": True,
        "stream_options": {"include_usage": True},
        "temperature": 0,
        "max_tokens": 128,
        "messages": [
            {"role": "system", "content": "You add numbers with the add tool."},
            {"role": "user", "content": "What is 2 plus 3?"},
        ],
        "tools": [
            {
                "type": "function",
                "function": {
                    "name": ADD_TOOL["name"],
                    "description": ADD_TOOL["description"],
                    "parameters": ADD_TOOL["schema"],
                },
            }
        ],
        "tool_choice": "required",
    }
    events = stream(local_model, "/v1/chat/completions", body)
    assert events[-1][1] == "[DONE]"
    chunks = [json.loads(data) for _, data in events[:-1]]
    calls = {}
    finish = None
    usage = None
    for chunk in chunks:
        usage = chunk.get("usage") or usage
        for choice in chunk.get("choices", []):
            finish = choice.get("finish_reason") or finish
            for call in choice.get("delta", {}).get("tool_calls") or []:
                entry = calls.setdefault(call["index"], {"name": "", "arguments": ""})
                function = call.get("function", {})
                entry["name"] += function.get("name") or ""
                entry["arguments"] += function.get("arguments") or ""
    assert finish == "tool_calls"
    assert calls, "a required tool call was not streamed"
    for call in calls.values():
        assert call["name"] == "add"
        assert isinstance(json.loads(call["arguments"]), dict)
    assert usage and usage["prompt_tokens"] > 0 and usage["completion_tokens"] > 0


def test_messages_stream_a_required_tool_use(local_model):
    body = {
        "model": local_model.model,
        "stream": True,
        "temperature": 0,
        "max_tokens": 128,
        "system": "You add numbers with the add tool.",
        "messages": [{"role": "user", "content": "What is 2 plus 3?"}],
        "tools": [
            {
                "name": ADD_TOOL["name"],
                "description": ADD_TOOL["description"],
                "input_schema": ADD_TOOL["schema"],
            }
        ],
        "tool_choice": {"type": "any"},
    }
    events = stream(local_model, "/v1/messages", body, {"anthropic-version": "2023-06-01"})
    names = [name for name, _ in events]
    payloads = [json.loads(data) for _, data in events]
    assert names[0] == "message_start" and names[-1] == "message_stop"
    assert all(name == p["type"] for name, p in zip(names, payloads))
    blocks = {}
    stop_reason = None
    for p in payloads:
        if p["type"] == "content_block_start":
            blocks[p["index"]] = {"block": p["content_block"], "json": ""}
        elif p["type"] == "content_block_delta" and p["delta"]["type"] == "input_json_delta":
            blocks[p["index"]]["json"] += p["delta"]["partial_json"]
        elif p["type"] == "message_delta":
            stop_reason = p["delta"].get("stop_reason")
            assert p["usage"]["output_tokens"] > 0
    assert stop_reason == "tool_use"
    uses = [b for b in blocks.values() if b["block"]["type"] == "tool_use"]
    assert uses, "a required tool use was not streamed"
    for use in uses:
        assert use["block"]["name"] == "add"
        assert isinstance(json.loads(use["json"]), dict)


def test_a_plain_question_streams_text(local_model):
    body = {
        "model": local_model.model,
        "stream": True,
        "max_tokens": 32,
        "messages": [{"role": "user", "content": "Say hello in one word."}],
    }
    events = stream(local_model, "/v1/chat/completions", body)
    assert events[-1][1] == "[DONE]"
    text = "".join(
        choice.get("delta", {}).get("content") or ""
        for _, data in events[:-1]
        for choice in json.loads(data).get("choices", [])
    )
    assert text.strip()


def test_a_call_and_its_result_in_the_history_are_accepted(local_model):
    # Both protocols' ways of sending back a call and its result, in the shapes our clients
    # write (a null content beside calls, an empty system text, "is_error"), reach the
    # template; the model answers with text or another call, either a well-formed stream.
    chat = {
        "model": local_model.model,
        "stream": True,
        "temperature": 0,
        "max_tokens": 32,
        "messages": [
            {"role": "user", "content": "What is 2 plus 3?"},
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": "call_1",
                        "type": "function",
                        "function": {"name": "add", "arguments": '{"a": 2, "b": 3}'},
                    }
                ],
            },
            {"role": "tool", "tool_call_id": "call_1", "content": "5"},
        ],
        "tools": [
            {
                "type": "function",
                "function": {
                    "name": ADD_TOOL["name"],
                    "description": ADD_TOOL["description"],
                    "parameters": ADD_TOOL["schema"],
                },
            }
        ],
    }
    events = stream(local_model, "/v1/chat/completions", chat)
    assert events[-1][1] == "[DONE]"
    finishes = [
        choice["finish_reason"]
        for _, data in events[:-1]
        for choice in json.loads(data).get("choices", [])
        if choice.get("finish_reason")
    ]
    assert finishes and finishes[-1] in ("stop", "tool_calls", "length")

    messages = {
        "model": local_model.model,
        "stream": True,
        "temperature": 0,
        "max_tokens": 32,
        "system": "",
        "messages": [
            {"role": "user", "content": "What is 2 plus 3?"},
            {
                "role": "assistant",
                "content": [
                    {"type": "tool_use", "id": "toolu_1", "name": "add", "input": {"a": 2, "b": 3}}
                ],
            },
            {
                "role": "user",
                "content": [
                    {"type": "tool_result", "tool_use_id": "toolu_1", "content": "5", "is_error": False}
                ],
            },
        ],
        "tools": [
            {
                "name": ADD_TOOL["name"],
                "description": ADD_TOOL["description"],
                "input_schema": ADD_TOOL["schema"],
            }
        ],
    }
    events = stream(local_model, "/v1/messages", messages, {"anthropic-version": "2023-06-01"})
    payloads = [json.loads(data) for _, data in events]
    assert payloads[0]["type"] == "message_start" and payloads[-1]["type"] == "message_stop"
    assert payloads[0]["message"]["usage"]["input_tokens"] > 0
    stops = [p["delta"].get("stop_reason") for p in payloads if p["type"] == "message_delta"]
    assert stops and stops[-1] in ("end_turn", "tool_use", "max_tokens")
