#!/usr/bin/env python3
"""Tessary.load of a session of many tasks: the time it takes and the memory it keeps.

A session of TASKS tasks (default 100,000) is written once under a temporary folder (tmpfs
when /dev/shm exists): each task folder holds a task.json like the ones the system writes,
with a result schema shared by every task (as a template's schema is), a small object input, a
label and a status; one in four has a result.json and a two-line replies.jsonl. Then each
build's module loads it in a child process of its own, in alternating rounds:

- load_s / load_cpu_s: wall and CPU time of Tessary.load;
- bytes_per_task: the growth of the resident set over the load, over the tasks;
- reply_text_per_task: the bytes of replies.jsonl per task, which the loaded replies hold
  again in another form (the figure above includes them).

    python3 bench/load_bench.py --build build [--before other-build] [--tasks N] [--rounds R]
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SCHEMA = {
    "type": "object",
    "required": ["summary", "findings"],
    "additionalProperties": False,
    "properties": {
        "summary": {"type": "string", "minLength": 1, "maxLength": 2000},
        "score": {"type": "number", "minimum": 0, "maximum": 10},
        "findings": {
            "type": "array",
            "items": {
                "type": "object",
                "required": ["path", "line", "severity"],
                "properties": {
                    "path": {"type": "string", "pattern": "^[a-z0-9_/.]+$"},
                    "line": {"type": "integer", "minimum": 1},
                    "severity": {"enum": ["low", "medium", "high"]},
                    "note": {"type": "string"},
                },
            },
        },
    },
}

CHILD = """
import resource, sys, time
import _tarnwick
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
before = rss()
wall, cpu = time.perf_counter(), time.process_time()
session = _tarnwick.Tessary.load(sys.argv[1])
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(wall, cpu, rss() - before, len(session.get_tasks()))
"""


def write_session(root, tasks, build):
    """One real task.json from the module, copied into every folder with its own id."""
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(build).resolve())}
    seed = root / "seed"
    subprocess.run([sys.executable, "-c", (
        "import json, sys, _tarnwick\n"
        "t = _tarnwick.Tessary(); t.set_dir(sys.argv[1])\n"
        "i = t.add_task(_tarnwick.Task({'repo': 'x', 'file': 'src/a.cpp', 'n': 1}, label='review',"
        " schema=_tarnwick.Schema(json.loads(sys.argv[2]))))\n"
        "t.add_reply(i, 'Looked at the file: nothing to change.')\n"), str(seed), json.dumps(SCHEMA)],
        env=env, check=True)
    record = json.loads((seed / "tasks" / "t-1" / "task.json").read_text())
    reply_line = (seed / "tasks" / "t-1" / "replies.jsonl").read_text()
    shutil.rmtree(seed)
    session = root / "session"
    (session / "tasks").mkdir(parents=True)
    reply_text = 0
    for i in range(1, tasks + 1):
        folder = session / "tasks" / f"t-{i}"
        folder.mkdir()
        record.update(id=f"t-{i}", created_at=1_700_000_000_000 + i,
                      task={"repo": "x", "file": f"src/module_{i % 97}/file_{i}.cpp", "n": i})
        if i % 4 == 0:
            record.update(status="finished", assignee="agent-1",
                          started_at=1_700_000_000_000 + i, finished_at=1_700_000_000_001 + i)
            (folder / "result.json").write_text(json.dumps(
                {"summary": f"Nothing wrong in file {i}.", "findings": []}, indent=2))
            lines = reply_line + reply_line
            (folder / "replies.jsonl").write_text(lines)
            reply_text += len(lines)
        else:
            record.update(status="todo", assignee=None, started_at=None, finished_at=None)
        (folder / "task.json").write_text(json.dumps(record, indent=2))
    return session, reply_text / tasks


def load_once(build, session):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(session)],
        env={**os.environ, "PYTHONPATH": str(pathlib.Path(build).resolve())},
        check=True, capture_output=True, text=True).stdout.split()
    wall, cpu, grown, count = float(out[0]), float(out[1]), int(out[2]), int(out[3])
    return wall, cpu, grown / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder")
    parser.add_argument("--before", help="another build folder, loaded in alternate rounds")
    parser.add_argument("--tasks", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = {"this build": args.build}
    if args.before:
        builds["before"] = args.before
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        session, reply_text = write_session(pathlib.Path(tmp), args.tasks, args.build)
        figures = {b: [] for b in builds}
        for _ in range(args.rounds):
            for label, build in builds.items():
                figures[label].append(load_once(build, session))
        print(f"{args.tasks} tasks, reply_text_per_task {reply_text:.0f} bytes")
        for label, runs in figures.items():
            runs.sort()
            wall, cpu, per_task = runs[len(runs) // 2]
            print(f"{label:>10}: load_s {wall:.2f}  load_cpu_s {cpu:.2f}  "
                  f"bytes_per_task {per_task:.0f}")


if __name__ == "__main__":
    main()
