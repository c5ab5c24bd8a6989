"""Runs the README's Python example, verbatim, against the loopback model service.

    python3 run_readme.py MOCK_MODEL_SERVER

The example runs in a child interpreter (this one) in a scratch directory, with the service's
address and a test key in the environment. Exits non-zero, saying why, when the example fails
or prints something other than its two validated results."""
import ast
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mock_service import MockService, tool_call  # noqa: E402

README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")
PROVIDER_VARS = ["LITELLM_PROVIDER", "LITELLM_API_KEY", "MISTRAL_API_KEY", "OPENAI_API_KEY",
                 "ANTHROPIC_MODEL", "MODEL_CONTEXT_WINDOW"]


def example():
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```", f.read(), flags=re.S | re.M)
    if len(blocks) != 1:
        sys.exit(f"README.md holds {len(blocks)} python blocks, expected one")
    return blocks[0]


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: run_readme.py MOCK_MODEL_SERVER")
    service = MockService(program=sys.argv[1])
    try:
        # Whatever order the two tasks' requests come in, each is answered by a call of the
        # tool, then (the last reply stays) a call of finish with a count.
        service.anthropic(tool_call("word_count", json.dumps({"text": "the quick brown fox"})),
                          tool_call("word_count", json.dumps({"text": "jumps over"}), id="c2"),
                          tool_call("finish", json.dumps({"words": 4}), id="c3"))
        env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
        env.update(ANTHROPIC_API_KEY="sk-readme-test", ANTHROPIC_BASE_URL=service.base_url,
                   MODEL="mock-model")
        with tempfile.TemporaryDirectory() as scratch:
            out = subprocess.run([sys.executable, "-c", example()], env=env, cwd=scratch,
                                 capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            sys.exit(f"the README example failed:\n{out.stderr}")
        printed = out.stdout.strip().splitlines()
        if not printed or ast.literal_eval(printed[-1]) != [{"words": 4}, {"words": 4}]:
            sys.exit(f"the README example printed {out.stdout!r}")
        results = [json.loads(r["body"]) for r in service.requests()]
        if len(results) != 4 or not all(b.get("tools") for b in results):
            sys.exit(f"the service saw {len(results)} requests, expected 4 with tools")
    finally:
        service.stop()
    print("README example: ok")


if __name__ == "__main__":
    main()
