"""Many agents at once against a slow model service: how fast they all get going, and what
waiting costs.

    PYTHONPATH=build python3 bench/scale_bench.py [--agents 10000] [--rounds 3] [--against DIRS]

AGENTS agents (default 10,000) share one session of TASKS tasks (default: one per agent), each
one streamed request whose reply calls `finish`, against the loopback model service
(`build/tests/tools/mock_model_server`, its own process). Two reply timings, run side by side:

- delayed: each reply waits 0.5-2 s before its status line (drawn once, the same every run),
  so nearly every agent has a request in flight or nothing left to claim while others wait;
- instant: the same run with replies at once: the cost of a request when nobody waits.

For each run (a fresh child process; rounds interleaved, builds interleaved within a round):

- last first: seconds from the start of `finish()` to the arrival of the last agent's first
  request at the service (the service stamps arrivals on the same monotonic clock);
- CPU per request: this process's CPU time (user + system, every thread) over the run's
  `finish`, divided by the requests the service received;
- CPU/wall: cores kept busy over the run;
- peak RSS, and its growth over the run per request that was in flight at the peak (delayed:
  every agent's first request is in flight at once);
- threads: the most the process had during the run (sampled every 100 ms).

The load average is printed before and after.
"""
import argparse
import asyncio
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)
from requests_bench import (  # noqa: E402
    RESULT, Service, control, finish, median_range, session)

PATH = "/v1/messages"


def script(port, delays_ms):
    reply = {"items": [{"type": "tool_call", "id": "call-1", "name": "finish",
                        "arguments": json.dumps(RESULT)}]}
    replies = [{"anthropic": reply, "delay_ms": d} for d in delays_ms] or [{"anthropic": reply}]
    control(port, "POST", "/__mock/script",
            {"routes": [{"method": "POST", "path": PATH, "replies": replies}], "reset": True})


def status_of(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    """The most threads the process had while it runs."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.threads = 0

    def run(self):
        while not self.stop.wait(0.1):
            self.threads = max(self.threads, status_of("Threads"))


def child(config):
    import tarnwick
    port, agents, tasks = config["port"], config["agents"], config["tasks"]
    with session(tarnwick, port, "anthropic", agents, tasks, "/dev/shm",
                 "tarnwick-scale-") as (t, _):
        control(port, "DELETE", "/__mock/requests")
        rss_before = status_of("VmRSS")
        sampler = Sampler()
        sampler.start()
        start_us = time.monotonic_ns() // 1000
        wall = time.perf_counter()
        cpu = time.process_time()
        results = asyncio.run(finish(t))
        cpu = time.process_time() - cpu
        wall = time.perf_counter() - wall
        sampler.stop.set()
        sampler.join()
        peak = status_of("VmHWM")
        received = control(port, "GET", "/__mock/received")
    if len(results) != tasks or any(r != RESULT for r in results):
        raise SystemExit(f"the run finished {len(results)} of {tasks} tasks")
    firsts = sorted(received)[:agents]
    in_flight = min(agents, tasks)
    print(json.dumps({
        "requests": len(received), "wall": wall, "cpu": cpu,
        "last_first_s": (firsts[-1] - start_us) / 1e6 if firsts else None,
        "peak_rss_kb": peak, "growth_per_request_kb": (peak - rss_before) / in_flight,
        "threads": sampler.threads,
    }))


def run_child(config, build):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([build, os.path.join(ROOT, "python")])
    command = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(config)]
    with tempfile.TemporaryFile("w+") as log:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
        if done.returncode != 0:
            log.seek(0)
            raise SystemExit(f"a run failed ({config}):\n{log.read()[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child")
    parser.add_argument("--agents", type=int, default=10000)
    parser.add_argument("--tasks", type=int, default=0, help="default: one per agent")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--timings", default="delayed,instant")
    parser.add_argument("--against", default="", help="other build folders, comma-separated")
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return

    import _tarnwick
    build = os.path.dirname(os.path.abspath(_tarnwick.__file__))
    builds = [(d, os.path.abspath(d)) for d in args.against.split(",") if d]
    builds.append(("this build", build))
    tasks = args.tasks or args.agents
    rng = random.Random(48)
    delays = {"delayed": [rng.randint(500, 2000) for _ in range(tasks)], "instant": []}
    service = Service(build)
    runs = {}
    print(f"load before: {os.getloadavg()}")
    try:
        for _ in range(args.rounds):
            for timing in args.timings.split(","):
                for name, b in builds:
                    script(service.port, delays[timing])
                    config = {"port": service.port, "agents": args.agents, "tasks": tasks}
                    runs.setdefault((timing, name), []).append(run_child(config, b))
    finally:
        service.stop()
    print(f"load after: {os.getloadavg()}")
    print(f"{args.agents:,} agents, {tasks:,} tasks, {args.rounds} rounds (median (range))")
    rows = [("run", "build", "last first s", "CPU us/request", "CPU/wall", "peak RSS MB",
             "KB/request", "threads")]
    for (timing, name), rs in runs.items():
        rows.append((timing, name,
                     median_range([r["last_first_s"] for r in rs], digits=2),
                     median_range([r["cpu"] * 1e6 / r["requests"] for r in rs]),
                     median_range([r["cpu"] / r["wall"] for r in rs], digits=2),
                     median_range([r["peak_rss_kb"] / 1024 for r in rs]),
                     median_range([r["growth_per_request_kb"] for r in rs], digits=1),
                     median_range([r["threads"] for r in rs])))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  " + "  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main()
