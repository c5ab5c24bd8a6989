"""The demo (examples/demo.py) on the loopback model service, as the environment names it:
each tool call shows with its result, and a failed task shows why after `finish()`."""
import json
import os
import subprocess
import sys

import pytest

from mock_service import BUILD_DIR, MockService, build_program, text, tool_call

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROVIDER_VARS = ["LITELLM_PROVIDER", "LITELLM_API_KEY", "MISTRAL_API_KEY", "OPENAI_API_KEY",
                 "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "MODEL_CONTEXT_WINDOW"]


@pytest.mark.skipif(build_program("mock_model_server") is None,
                    reason="mock_model_server is not built")
def test_the_demo_shows_tool_results_and_why_a_task_failed(tmp_path):
    service = MockService()
    try:
        # One agent works the five tasks in order: two texts, two tasks answered through the
        # tool, then the schema task, which gets text (no finish call) until its retries are
        # spent. The last reply stays for every later request.
        service.anthropic(text("Blue."), text("Hello, Ada."),
                          tool_call("add", json.dumps({"a": 2, "b": 3})), text("2"),
                          tool_call("add", json.dumps({"a": 4, "b": 4}), id="c2"), text("8"),
                          text("Red, in words."))
        env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
        env.update(ANTHROPIC_API_KEY="sk-demo-test", ANTHROPIC_BASE_URL=service.base_url,
                   MODEL="mock-model", PYTHONPATH=BUILD_DIR, NO_COLOR="1")
        out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py"),
                              "--dir", str(tmp_path / "session")],
                             env=env, capture_output=True, text=True, timeout=120)
    finally:
        service.stop()
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    # The weak answer "2" reads against the tool's 5, on the call's own line.
    assert any('add {"a": 2, "b": 3} -> 5' in line for line in lines), out.stdout
    assert any('add {"a": 4, "b": 4} -> 8' in line for line in lines), out.stdout
    after = lines[next(i for i, line in enumerate(lines) if line.startswith("finish() gave")):]
    failed = [i for i, line in enumerate(after) if " failed: (no result)" in line]
    assert len(failed) == 1, out.stdout
    assert after[failed[0] + 1].strip() == "policy_violated: max_schema_retries (limit 3)"
