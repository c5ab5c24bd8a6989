"""Provider, Model and the provider functions, against the loopback model service."""
import asyncio
import json
import socket

import pytest

from _tarnwick import Anthropic, LiteLlm, Mistral, Model, OpenAi, Provider
from mock_service import MockService, build_program, text

needs_service = pytest.mark.skipif(build_program("mock_model_server") is None,
                                   reason="mock_model_server is not built")

FUNCTIONS = [Anthropic, OpenAi, Mistral, LiteLlm]


@pytest.fixture
def service():
    s = MockService()
    yield s
    s.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(make):
    """Awaits `make()` on a new loop (the awaitable needs the loop running when it is made)."""
    async def main():
        return await make()
    return asyncio.run(main())


# ---- Model ----

@pytest.mark.parametrize("name,window", [
    ("claude-sonnet-4-20250514", 200_000),
    ("CLAUDE-OPUS-4-1", 200_000),
    ("gpt-4o-mini", 128_000),
    ("gpt-4.1", 1_000_000),
    ("o3-mini", 200_000),
    ("qwen2.5-coder-7b", 32_768),
    ("mistral-large-latest", 131_072),
    ("some-model[1m]", 1_000_000),
    ("mock-model", None),
    ("", None),
])
def test_model_table(name, window):
    m = Model(name)
    assert (m.get_name(), m.get_context_window(), m.get_reasoning_effort()) == (name, window, "off")


def test_model_builders_chain_and_refuse():
    m = Model("mock-model")
    assert m.context_window(0) is m and m.get_context_window() == 0
    assert m.context_window(2**64 - 1).get_context_window() == 2**64 - 1
    with pytest.raises(OverflowError):
        m.context_window(-1)
    assert m.reasoning_effort("HIGH") is m and m.get_reasoning_effort() == "high"
    for effort in ["off", "Low", "mEdium"]:
        assert m.reasoning_effort(effort).get_reasoning_effort() == effort.lower()
    m.reasoning_effort("high")
    for bad, shown in [(" high", '" high"'), ("MAX", '"max"'), ("hi\tgh", '"hi\\tgh"')]:
        with pytest.raises(RuntimeError) as e:
            m.reasoning_effort(bad)
        assert str(e.value) == f"unknown reasoning effort {shown}: use off, low, medium, or high"
    assert m.get_reasoning_effort() == "high"  # a refusal keeps the earlier effort
    with pytest.raises(TypeError, match="name"):
        Model(3)
    assert repr(Model("gpt-4o")) == \
        'Model(name="gpt-4o", context_window=128000, reasoning_effort="off")'


def test_model_from_env(monkeypatch):
    for var in ["MODEL", "MODEL_CONTEXT_WINDOW", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                "MISTRAL_API_KEY", "LITELLM_API_KEY", "LITELLM_PROVIDER", "ANTHROPIC_MODEL"]:
        monkeypatch.delenv(var, raising=False)
    with pytest.raises(RuntimeError, match="^No LLM provider found"):
        Model.from_env()
    monkeypatch.setenv("MODEL", "claude-haiku-4-5")
    assert Model.from_env().get_context_window() == 200_000
    monkeypatch.setenv("MODEL_CONTEXT_WINDOW", "4096")
    m = Model.from_env()
    assert (m.get_name(), m.get_context_window(), m.get_reasoning_effort()) == \
        ("claude-haiku-4-5", 4096, "off")
    # Model(name) never reads the environment's window.
    assert Model("claude-haiku-4-5").get_context_window() == 200_000


# ---- Provider construction ----

@pytest.mark.parametrize("function,shown,default", [
    (Anthropic, "Anthropic", "https://api.anthropic.com"),
    (OpenAi, "OpenAi", "https://api.openai.com"),
    (Mistral, "Mistral", "https://api.mistral.ai"),
    (LiteLlm, "LiteLlm", "http://localhost:4000"),
])
def test_functions_and_their_defaults(function, shown, default):
    p = function("sk-secret-key")
    assert type(p) is Provider
    assert repr(p) == f'Provider(kind="{shown}", base_url="{default}")'
    q = function(api_key="", base_url="http://user:sk-pass@127.0.0.1:9/x", timeout=None)
    assert repr(q) == f'Provider(kind="{shown}", base_url="http://127.0.0.1:9/x")'


def test_no_key_in_any_text():
    key = "sk-live-0123456789"
    for function in FUNCTIONS:
        assert key not in repr(function(key, f"https://{key}@example.test"))
        for bad in [key + "\r\nX-Injected: 1", "a\nb", "nul\0key", "del\x7f"]:
            with pytest.raises(RuntimeError) as e:
                function(bad)
            assert "`api_key`" in str(e.value) and key not in str(e.value)
            assert bad not in str(e.value)


@pytest.mark.parametrize("timeout,error,text", [
    (-1, ValueError, "timeout must be a finite, non-negative number of seconds"),
    (float("nan"), ValueError, "timeout must be a finite, non-negative number of seconds"),
    (float("inf"), ValueError, "timeout must be a finite, non-negative number of seconds"),
    (1e30, ValueError, "timeout is too large to represent as a duration"),
    (2.0**64, ValueError, "timeout is too large to represent as a duration"),
    ("10", TypeError, "timeout"),
])
def test_timeout_refusals(timeout, error, text):
    for function in FUNCTIONS:
        with pytest.raises(error, match=text):
            function("k", timeout=timeout)


def test_argument_types_and_no_constructor():
    OpenAi("k", None, 0)
    Anthropic("k", timeout=2**63)  # an int converts; large but representable
    for function in FUNCTIONS:
        with pytest.raises(TypeError, match="api_key"):
            function(None)
        with pytest.raises(TypeError, match="base_url"):
            function("k", base_url=5)
        with pytest.raises(ValueError):
            function("k", base_url="http://a\0b")
    with pytest.raises(TypeError):
        Provider()
    with pytest.raises(TypeError):
        type(Anthropic("k"))()


def test_provider_from_env(monkeypatch):
    for var in ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MISTRAL_API_KEY", "LITELLM_API_KEY",
                "LITELLM_PROVIDER", "ANTHROPIC_BASE_URL"]:
        monkeypatch.delenv(var, raising=False)
    with pytest.raises(RuntimeError) as e:
        Provider.from_env()
    assert str(e.value).startswith("No LLM provider found. Set one of: ")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-env-secret")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:1")
    p = Provider.from_env()
    assert repr(p) == 'Provider(kind="Anthropic", base_url="http://127.0.0.1:1")'


# ---- verify ----

def test_verify_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        OpenAi("k").verify("m")


def test_verify_refused_connection():
    for function in [Anthropic, OpenAi]:
        p = function("k", f"http://127.0.0.1:{free_port()}")
        with pytest.raises(RuntimeError) as e:
            run(lambda: p.verify("mock-model"))
        assert str(e.value).startswith("Connection failed: ")


@needs_service
def test_verify_success_sends_one_ping(service):
    service.script([
        {"method": "POST", "path": "/v1/chat/completions", "replies": [{"openai": text("pong")}]},
        {"method": "POST", "path": "/v1/messages", "replies": [{"anthropic": text("pong")}]},
    ])
    for function, path in [(OpenAi, "/v1/chat/completions"), (LiteLlm, "/v1/chat/completions"),
                           (Mistral, "/v1/chat/completions"), (Anthropic, "/v1/messages")]:
        service._call("DELETE", "/__mock/requests")
        assert run(lambda: function("sk-k", service.base_url).verify("Mock-Model")) is None
        requests = service.requests()
        assert [r["target"] for r in requests] == [path]
        body = json.loads(requests[0]["body"])
        assert body["model"] == "Mock-Model"
        users = [m for m in body["messages"] if m["role"] == "user"]
        assert len(users) == 1 and json.dumps(users[0]["content"]).count("ping") == 1
        assert "tools" not in body


@needs_service
def test_verify_authentication_failure_is_not_retried(service):
    service.script([
        {"method": "POST", "path": "/v1/messages",
         "replies": [{"status": 401, "body": '{"type":"error","error":{"type":'
                      '"authentication_error","message":"invalid x-api-key"}}'}]},
        {"method": "POST", "path": "/v1/chat/completions",
         "replies": [{"status": 401, "body": '{"error":{"message":"Incorrect API key"}}'}]},
    ])
    for function in [Anthropic, OpenAi]:
        service._call("DELETE", "/__mock/requests")
        with pytest.raises(RuntimeError) as e:
            run(lambda: function("sk-wrong-key", service.base_url).verify("m"))
        assert str(e.value).startswith("Authentication failed: ")
        assert "sk-wrong-key" not in str(e.value)
        assert len(service.requests()) == 1


@needs_service
def test_zero_timeout_means_no_total_limit(service):
    slow = {"openai": text("pong"), "event_delay_ms": 150}
    service.script([{"method": "POST", "path": "/v1/chat/completions", "replies": [slow]}])
    assert run(lambda: OpenAi("k", service.base_url, timeout=0).verify("m")) is None
    with pytest.raises(RuntimeError):
        run(lambda: OpenAi("k", service.base_url, timeout=0.1).verify("m"))


@needs_service
def test_cancelled_verify_abandons_the_request(service):
    stall = {"start": "stall"}
    service.script([{"method": "POST", "path": "/v1/chat/completions", "replies": [stall]}])

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(OpenAi("k", service.base_url).verify("m"), 0.3)

    run(main)


# ---- base addresses written for other clients, short keys ----

@needs_service
def test_a_base_address_ending_in_v1_or_a_slash_gets_no_second_one(service, monkeypatch):
    service.script([
        {"method": "POST", "path": "/v1/chat/completions", "replies": [{"openai": text("pong")}]},
        {"method": "POST", "path": "/v1/messages", "replies": [{"anthropic": text("pong")}]},
    ])
    for function, path in [(OpenAi, "/v1/chat/completions"), (LiteLlm, "/v1/chat/completions"),
                           (Mistral, "/v1/chat/completions"), (Anthropic, "/v1/messages")]:
        for suffix in ["/v1", "/v1/", "/"]:
            service._call("DELETE", "/__mock/requests")
            assert run(lambda: function("k", service.base_url + suffix).verify("m")) is None
            assert [r["target"] for r in service.requests()] == [path], (function, suffix)
    for function in FUNCTIONS:
        assert 'already ends in "/v1"' in function.__doc__
    # Written in the environment as the official clients accept it: "http://host:port/".
    for var in ["LITELLM_PROVIDER", "LITELLM_API_KEY", "MISTRAL_API_KEY"]:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("ANTHROPIC_API_KEY", "k")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", service.base_url + "/")
    service._call("DELETE", "/__mock/requests")
    assert run(lambda: Provider.from_env().verify("m")) is None
    assert [r["target"] for r in service.requests()] == ["/v1/messages"]


@needs_service
def test_a_short_key_is_redacted_only_where_it_is_a_word(service):
    service.script([{"method": "POST", "path": "/v1/chat/completions",
                     "replies": [{"status": 401, "body": "key local is wrong for localhost"}]}])
    with pytest.raises(RuntimeError) as e:
        run(lambda: OpenAi("local", service.base_url).verify("m"))
    assert str(e.value) == "Authentication failed: key [redacted] is wrong for localhost"
