"""Runs the README's Python example, verbatim, against the loopback model service.

    python3 run_readme.py MOCK_MODEL_SERVER
    python3 run_readme.py --url URL [--ca FILE] (a service running already; FILE: its CA)
    python3 run_readme.py --write FILE          (only writes the example to FILE)

The example runs in a child interpreter (this one) in a scratch directory, with the service's
address and a test key in the environment: once answered with tool calls, where it must print
its two validated results, and once refused with 401, where it must print no result and each
failed task with the service's words. Exits non-zero, saying why, when it does not."""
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


def run_example(service):
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
    env.update(ANTHROPIC_API_KEY="sk-readme-test", ANTHROPIC_BASE_URL=service.base_url,
               MODEL="mock-model")
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run([sys.executable, "-c", example()], env=env, cwd=scratch,
                             capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        sys.exit(f"the README example failed:\n{out.stderr}")
    return out.stdout.strip().splitlines()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(example())
        return
    args = sys.argv[1:]
    if args[:1] == ["--url"] and len(args) in (2, 4) and (len(args) == 2 or args[2] == "--ca"):
        service = MockService(url=args[1], ca_file=args[3] if len(args) == 4 else None)
    elif len(args) == 1 and not args[0].startswith("-"):
        service = MockService(program=args[0])
    else:
        sys.exit("usage: run_readme.py MOCK_MODEL_SERVER | --url URL [--ca FILE] | --write FILE")
    try:
        # Whatever order the two tasks' requests come in, each is answered by a call of the
        # tool, then (the last reply stays) a call of finish with a count.
        service.anthropic(tool_call("word_count", json.dumps({"text": "the quick brown fox"})),
                          tool_call("word_count", json.dumps({"text": "jumps over"}), id="c2"),
                          tool_call("finish", json.dumps({"words": 4}), id="c3"))
        printed = run_example(service)
        if not printed or ast.literal_eval(printed[-1]) != [{"words": 4}, {"words": 4}]:
            sys.exit(f"the README example printed {printed!r}")
        results = [json.loads(r["body"]) for r in service.requests()]
        if len(results) != 4 or not all(b.get("tools") for b in results):
            sys.exit(f"the service saw {len(results)} requests, expected 4 with tools")

        # A wrong key: no results, and each task says why.
        service.script([{"method": "POST", "path": "/v1/messages", "replies": [
            {"status": 401, "body": '{"type":"error","error":{"type":"authentication_error",'
                                    '"message":"invalid x-api-key"}}'}]}])
        printed = run_example(service)
        failed = [line for line in printed if " failed: " in line]
        if (not printed or printed[0] != "[]" or len(failed) != 2
                or not all("Authentication failed" in line for line in failed)):
            sys.exit(f"with a wrong key the README example printed {printed!r}")
    finally:
        service.stop()
    print("README example: ok")


if __name__ == "__main__":
    main()
