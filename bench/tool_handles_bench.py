"""The workspace tools through their Python handles, against the same calls made by the C++
tools directly and against ripgrep and fd, on one large tree (/usr/include by default).

    PYTHONPATH=build python3 bench/tool_handles_bench.py [TREE] [RUNS]

- handle: an agent holding `GrepTool()` or `GlobTool()` is asked for the call by the loopback
  model service; the call's time is the span between its "tool_call_started" and
  "tool_call_finished" events (millisecond stamps);
- C++: `tests/tools/run_tool --time`, the same tool called directly; its own timer, without
  the program's start;
- rg / fd: `rg -uuu` (one thread and its default) and `fdfind -uu`, whole process.

Prints the median of RUNS runs (7 by default) after one warm-up of each; handle / C++ should
be close to 1, and the tools within 1.5x of the one-thread rg and of fd. Debian's ripgrep and
fd-find are installed when missing, for this comparison only.
"""
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))

from _tarnwick import Agent, GlobTool, GrepTool, OpenAi, Tessary  # noqa: E402
from mock_service import MockService, build_program, text, tool_call  # noqa: E402

CALLS = [
    ("grep, literal, files", GrepTool, "grep",
     {"pattern": "pthread_mutex_lock", "output_mode": "files_with_matches", "head_limit": 0},
     ["rg", "-uuu", "-l", "pthread_mutex_lock"]),
    ("grep, regex, content", GrepTool, "grep",
     {"pattern": "[a-z]+_mutex_[a-z]+lock", "output_mode": "content", "-n": True,
      "head_limit": 0},
     ["rg", "-uuu", "-n", "[a-z]+_mutex_[a-z]+lock"]),
    ("glob, **/*.h", GlobTool, "glob", {"pattern": "**/*.h"},
     ["fdfind", "-uu", "-g", "*.h"]),
]


def ensure_installed():
    missing = [p for p, b in (("ripgrep", "rg"), ("fd-find", "fdfind")) if not shutil.which(b)]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", *missing], check=True,
                       env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"},
                       stdout=subprocess.DEVNULL)


def through_handle(service, provider, handle, name, arguments, tree):
    """Milliseconds of one call made by an agent holding `handle`."""
    service.openai(tool_call(name, json.dumps(arguments)), text("done"))
    tessary = Tessary()
    # A session folder of its own: the events asked for below are this run's alone.
    tessary.set_dir(tempfile.mkdtemp(prefix="session-", dir=os.getcwd()))
    tessary.add_agent(Agent().provider(provider).model("mock-model").dir(tree).tool(handle))
    tessary.add_task("search")

    async def finish():
        return await tessary.finish()

    assert asyncio.run(finish()) == ["done"]
    started = tessary.find_events("event.name = tool_call_started")
    ended = tessary.find_events("event.name = tool_call_finished")
    assert len(started) == 1 and len(ended) == 1, "the call did not finish"
    return ended[0].get_created_at() - started[0].get_created_at()


def through_cpp(name, arguments, tree):
    """Milliseconds of the same call made by the C++ tool itself."""
    out = subprocess.run([build_program("run_tool"), "--time", name, tree,
                          json.dumps(arguments)], capture_output=True, text=True, check=True)
    assert '"tool_call_finished"' in out.stdout, out.stdout[:200]
    line = [x for x in out.stderr.splitlines() if x.startswith("call_us ")][0]
    return int(line.split()[1]) / 1000


def whole_process(command, tree):
    started = time.perf_counter()
    subprocess.run(command + ["."], cwd=tree, stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - started) * 1000


def median_ms(measure, runs):
    measure()
    return statistics.median(measure() for _ in range(runs))


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "/usr/include"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    if build_program("mock_model_server") is None or build_program("run_tool") is None:
        sys.exit("build mock_model_server and run_tool first (make build)")
    ensure_installed()
    service = MockService()
    provider = OpenAi("k", service.base_url)
    # The agents' knowledge stores go into a scratch folder, not the caller's.
    scratch = tempfile.mkdtemp(prefix="tarnwick-handles-")
    os.chdir(scratch)
    try:
        print(f"tree {tree}, median of {runs} runs")
        for label, function, name, arguments, other in CALLS:
            handle = function()
            h = median_ms(lambda: through_handle(service, provider, handle, name,
                                                 dict(arguments), tree), runs)
            c = median_ms(lambda: through_cpp(name, arguments, tree), runs)
            row = f"{label:22} handle {h:8.1f} ms  C++ {c:8.1f} ms  handle/C++ {h / c:5.2f}"
            if other[0] == "rg":
                one = median_ms(lambda: whole_process([other[0], "-j1", *other[1:]], tree), runs)
                many = median_ms(lambda: whole_process(other, tree), runs)
                row += f"  rg -j1 {one:7.1f} ms (x{h / one:.2f})  rg {many:7.1f} ms (x{h / many:.2f})"
            else:
                fd = median_ms(lambda: whole_process(other, tree), runs)
                row += f"  fdfind {fd:7.1f} ms (x{h / fd:.2f})"
            print(row, flush=True)
    finally:
        service.stop()
        os.chdir("/")
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
