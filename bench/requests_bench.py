"""The cost of one model request, driven through the Python API as a user drives it.

    make bench-requests [BENCH_ARGS="--rounds 5 --cpus 2,4,8"]
    PYTHONPATH=build python3 bench/requests_bench.py [options]

One task is one streamed model request whose reply calls `finish` with a schema result:
`Tessary`, `Agent` with a provider (`Anthropic`, `OpenAi`), `Task` with a `Schema`, `await
t.finish()`, against the loopback model service (`build/tests/tools/mock_model_server`, its own
process, answering at once). For 1 agent and for 100 agents, both protocols, the session
directory on tmpfs (/dev/shm) and on ext4 (the temporary directory), it prints:

- CPU per request: this process's CPU time (user + system, every thread) over the run's
  `finish`, divided by the requests the service received;
- p50 of one request (1 agent): the run works its tasks one after the other, and the service
  logs when each request arrived; the median gap between consecutive arrivals is one whole
  request as the client pays it (send, stream, finish the task, start the next);
- requests/s over the run's `finish`, and CPU time over wall time (cores kept busy);
- exceptions thrown, threads created and child processes spawned per request, counted by
  `build/libtarnwick_bench_counters.so` (built with the benchmarks), which each run preloads;
- the executor's threads at the end of the run (threads named "tarnwick-exec"; a build before
  threads were named shows 0);
- the machine's floor, once per round and file system (`build/bench_http_bench`, its
  `seq_bare_*` runs): the same exchange by a bare libcurl loop on one thread, and that with the
  files a task keeps in its session folder written by bare system calls: what no client of
  this session format can go below on this machine.

Every run is a fresh child process (after a short warm-up run of its own); the rounds are
interleaved (each round runs every configuration once), and each figure is the median over
the rounds with its range. The load average is printed before and after. No Python SDK
(`openai`, `anthropic`) is imported: when one is installed the run says so, and the figures
stand next to the recorded ones of a bare SDK loop and of this library before.

Options:
  --rounds N        interleaved rounds (3)
  --tasks N         tasks per 1-agent run (2000); 100-agent runs work 2.5 times as many
  --protocols L     anthropic,openai
  --agents L        1,100
  --fs L            tmpfs,ext4
  --cpus L          e.g. 2,4,8: also the 100-agent throughput with the process confined to the
                    first N CPUs (taskset), so the executor runs N threads; the service itself
                    is not confined
  --against DIRS    also run every configuration on the modules built in DIRS (comma-separated,
                    e.g. copies of earlier builds), interleaved with this one, side by side
"""
import argparse
import asyncio
import contextlib
import ctypes
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))

SCHEMA = {"type": "object", "properties": {"answer": {"type": "integer"}},
          "required": ["answer"]}
RESULT = {"answer": 42}
PATHS = {"anthropic": "/v1/messages", "openai": "/v1/chat/completions"}
WARMUP_TASKS = 50

# Figures recorded on a quiet 8-core machine: this library before, and a bare Python SDK
# streaming loop. Per request: CPU µs; requests/s one at a time and 100 at a time.
RECORDED = {
    "library": {"cpu_1": 3200, "rps_1": 313, "cpu_100": {"tmpfs": 1800, "ext4": 2100},
                "rps_100": {"tmpfs": 2000, "ext4": 1260}},
    "sdk": {"cpu_1": 5000, "rps_1": 200, "cpu_100": 5000, "rps_100": 204},
}
TARGETS = {"cpu": {"tmpfs": 300, "ext4": 400}, "p50": 500, "rps_100_8": 5000,
           "scaling_4_over_2": 1.6}


# ---- the child: one measured run ----

def counters():
    """(throws, rethrows, threads, spawns) so far, or None without the preloaded counters."""
    try:
        fn = ctypes.CDLL(None).tarnwick_bench_counts
    except AttributeError:
        return None
    out = (ctypes.c_ulong * 4)()
    fn(out)
    return tuple(out)


def control(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        text = response.read().decode()
    return json.loads(text) if text else None


def script(port, protocol):
    reply = {"items": [{"type": "tool_call", "id": "call-1", "name": "finish",
                        "arguments": json.dumps(RESULT)}]}
    control(port, "POST", "/__mock/script",
            {"routes": [{"method": "POST", "path": PATHS[protocol],
                         "replies": [{protocol: reply}]}], "reset": True})


def session_base(fs):
    return "/dev/shm" if fs == "tmpfs" else tempfile.gettempdir()


def fs_type(path):
    """The file system type of the mount holding `path` (from /proc/mounts)."""
    best, kind = "", "?"
    path = os.path.realpath(path)
    try:
        with open("/proc/mounts") as f:
            for line in f:
                parts = line.split()
                mount = parts[1]
                if (path == mount or path.startswith(mount.rstrip("/") + "/")) \
                        and len(mount) >= len(best):
                    best, kind = mount, parts[2]
    except OSError:
        pass
    return kind


async def finish(tessary):
    return await tessary.finish()


@contextlib.contextmanager
def session(tarnwick, port, protocol, agents, tasks, base, prefix):
    """A Tessary in a fresh folder under `base` with `agents` agents and `tasks` tasks, the
    folder the working directory meanwhile (agents open ".tarnwick/knowledge" there: on the
    same file system, out of the checkout); yields it and the CPU seconds the tasks took to
    add, and removes the folder after."""
    url = f"http://127.0.0.1:{port}"
    provider = (tarnwick.Anthropic("k", base_url=url) if protocol == "anthropic"
                else tarnwick.OpenAi("k", base_url=url))
    folder = tempfile.mkdtemp(prefix=prefix, dir=base)
    here = os.getcwd()
    try:
        os.chdir(folder)
        t = tarnwick.Tessary().set_dir(os.path.join(folder, "session"))
        for _ in range(agents):
            t.add_agent(tarnwick.Agent().provider(provider).model("mock-model"))
        schema = tarnwick.Schema(SCHEMA)
        added_cpu = time.process_time()
        for i in range(tasks):
            t.add_task(tarnwick.Task(f"task {i}", schema=schema))
        yield t, time.process_time() - added_cpu
    finally:
        os.chdir(here)
        shutil.rmtree(folder, ignore_errors=True)


def one_run(tarnwick, config, tasks):
    """Works `tasks` tasks; returns the measured figures of its `finish`."""
    port = config["port"]
    with session(tarnwick, port, config["protocol"], config["agents"], tasks,
                 session_base(config["fs"]), "tarnwick-requests-") as (t, added_cpu):
        control(port, "DELETE", "/__mock/requests")
        before = counters()
        usage = os.times()
        load = os.getloadavg()
        wall = time.perf_counter()
        cpu = time.process_time()
        results = asyncio.run(finish(t))
        cpu = time.process_time() - cpu
        wall = time.perf_counter() - wall
        after = os.times()
        after_counts = counters()
        received = control(port, "GET", "/__mock/received")
    if len(results) != tasks or any(r != RESULT for r in results):
        raise SystemExit(f"the run finished {len(results)} of {tasks} tasks, or with other "
                         f"results than {RESULT}")
    requests = len(received)
    gaps = sorted(b - a for a, b in zip(received, received[1:]))
    figures = {
        "requests": requests, "wall": wall, "cpu": cpu,
        "user": after.user - usage.user, "system": after.system - usage.system,
        "add_task_cpu": added_cpu / tasks, "load": load,
        "p50_gap_us": gaps[len(gaps) // 2] if gaps else None,
        "p90_gap_us": gaps[len(gaps) * 9 // 10] if gaps else None,
    }
    if before is not None and after_counts is not None:
        figures["counts"] = [b - a for a, b in zip(before, after_counts)]
    figures["executor_threads"] = thread_names().count("tarnwick-exec")
    return figures


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def child(config):
    import tarnwick
    script(config["port"], config["protocol"])
    one_run(tarnwick, dict(config, agents=min(config["agents"], 10)), WARMUP_TASKS)
    figures = one_run(tarnwick, config, config["tasks"])
    figures["module"] = sys.modules["_tarnwick"].__file__
    figures["affinity"] = len(os.sched_getaffinity(0))
    print(json.dumps(figures))


# ---- the parent: service, rounds, table ----

class Service:
    def __init__(self, build):
        program = os.path.join(build, "tests", "tools", "mock_model_server")
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built (make build)")
        self.process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def run_child(config, build, cpus, preload):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([build, os.path.join(ROOT, "python")])
    if preload:
        env["LD_PRELOAD"] = " ".join(filter(None, [preload, env.get("LD_PRELOAD")]))
    command = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(config)]
    if cpus:
        command = ["taskset", "-c", f"0-{cpus - 1}", *command]
    # The progress log (one line per task event on standard error, as a user sees it) goes
    # to a file, read only when the run fails.
    with tempfile.TemporaryFile("w+") as log:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
        if done.returncode != 0:
            log.seek(0)
            raise SystemExit(f"a run failed ({config}):\n{log.read()[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def floor_run(build, fs):
    """CPU µs per request of the machine's floor (bench_http_bench: a bare libcurl loop on one
    thread, and that with a task's files in the session base of `fs`), or None when the
    benchmark is not built."""
    program = os.path.join(build, "bench_http_bench")
    if not os.access(program, os.X_OK):
        return None
    env = dict(os.environ, TARNWICK_BENCH_REQUESTS="2000", TARNWICK_BENCH_DIR=session_base(fs))
    done = subprocess.run([program, "--benchmark_filter=seq_bare", "--benchmark_format=json"],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if done.returncode != 0:
        return None
    out = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        out[b["name"].split("/")[0]] = b["cpu_us"]
    return out


def median_range(values, scale=1.0, digits=0):
    values = [v * scale for v in values if v is not None]
    if not values:
        return "—"
    m = statistics.median(values)
    if len(values) == 1:
        return f"{m:,.{digits}f}"
    return f"{m:,.{digits}f} ({min(values):,.{digits}f}–{max(values):,.{digits}f})"


def recorded_for(agents, fs):
    lib, sdk = RECORDED["library"], RECORDED["sdk"]
    if agents == 1:
        return (f"{lib['cpu_1']:,}", f"{1e6 / lib['rps_1']:,.0f}", f"{lib['rps_1']:,}",
                f"{sdk['cpu_1']:,}", f"{1e6 / sdk['rps_1']:,.0f}", f"{sdk['rps_1']:,}")
    return (f"{lib['cpu_100'][fs]:,}", "—", f"{lib['rps_100'][fs]:,}",
            f"{sdk['cpu_100']:,}", "—", f"{sdk['rps_100']:,}")


def print_rows(title, rows):
    print(title)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths))))
    print()


def per_request(runs, index):
    out = []
    for r in runs:
        if "counts" in r and r["requests"]:
            out.append(r["counts"][index] / r["requests"])
    return f"{statistics.median(out):.2f}" if out else "—"


def main():
    parser = argparse.ArgumentParser(add_help=True, description=__doc__.splitlines()[0])
    parser.add_argument("--child")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=2000)
    parser.add_argument("--protocols", default="anthropic,openai")
    parser.add_argument("--agents", default="1,100")
    parser.add_argument("--fs", default="tmpfs,ext4")
    parser.add_argument("--cpus", default="")
    parser.add_argument("--against", default="")
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return

    import _tarnwick
    build = os.path.dirname(os.path.abspath(_tarnwick.__file__))
    builds = [("this build", build)]
    builds = [(d, os.path.abspath(d)) for d in args.against.split(",") if d] + builds
    protocols = args.protocols.split(",")
    agent_counts = [int(a) for a in args.agents.split(",")]
    file_systems = args.fs.split(",")
    cpu_counts = [int(c) for c in args.cpus.split(",") if c]
    sdk = [name for name in ("openai", "anthropic") if importlib.util.find_spec(name)]
    preload = os.path.join(build, "libtarnwick_bench_counters.so")
    if not os.path.exists(preload):
        preload = None

    configs = []
    for protocol in protocols:
        for agents in agent_counts:
            for fs in file_systems:
                tasks = args.tasks if agents == 1 else int(args.tasks * 2.5)
                for label, b in builds:
                    configs.append(({"protocol": protocol, "agents": agents, "fs": fs,
                                     "tasks": tasks}, label, b, 0))
    for n in cpu_counts:
        for protocol in protocols:
            for label, b in builds:
                configs.append(({"protocol": protocol, "agents": 100, "fs": "tmpfs",
                                 "tasks": int(args.tasks * 2.5)}, label, b, n))

    print(f"requests_bench: {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable), "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} at the start; "
          f"{args.rounds} interleaved rounds of {len(configs)} runs")
    print(f"session directories: tmpfs {session_base('tmpfs')} ({fs_type(session_base('tmpfs'))}), "
          f"ext4 {session_base('ext4')} ({fs_type(session_base('ext4'))}); SSL_CERT_FILE "
          f"{'set' if os.environ.get('SSL_CERT_FILE') else 'unset'}, SSL_CERT_DIR "
          f"{'set' if os.environ.get('SSL_CERT_DIR') else 'unset'}")
    print("Python SDK installed: " + (", ".join(sdk) if sdk else "none") +
          " (no SDK loop is run; the figures stand next to the recorded ones)")
    if not preload:
        print("no exception, thread and spawn counts: build/libtarnwick_bench_counters.so is not "
              "built")
    print()

    service = Service(build)
    runs = {i: [] for i in range(len(configs))}
    floors = []
    try:
        for _ in range(args.rounds):
            for i, (config, label, b, cpus) in enumerate(configs):
                runs[i].append(run_child(dict(config, port=service.port), b, cpus, preload))
            floors.append({fs: floor_run(build, fs) for fs in file_systems})
    finally:
        service.stop()
    load_end = os.getloadavg()

    head = ["run", "CPU µs/req", "p50 µs", "req/s", "CPU/wall", "user/sys",
            "throws/req", "threads/req", "spawns/req", "add_task µs", "executor threads"]
    rows = [head]
    recorded_rows = [["run", "CPU µs/req: before", "SDK loop", "target",
                      "µs/req one at a time: before", "SDK loop", "target p50",
                      "req/s: before", "SDK loop"]]
    for i, (config, label, b, cpus) in enumerate(configs):
        if cpus:
            continue
        r = runs[i]
        name = f"{config['protocol']} {config['agents']} agent{'s' if config['agents'] > 1 else ''} " \
               f"{config['fs']}" + (f" [{label}]" if len(builds) > 1 else "")
        rows.append([
            name,
            median_range([x["cpu"] / x["requests"] for x in r], 1e6),
            median_range([x["p50_gap_us"] for x in r]) if config["agents"] == 1 else "—",
            median_range([x["requests"] / x["wall"] for x in r]),
            f"{statistics.median(x['cpu'] / x['wall'] for x in r):.2f}",
            f"{statistics.median(x['user'] / max(x['system'], 1e-9) for x in r):.1f}",
            per_request(r, 0), per_request(r, 2), per_request(r, 3),
            median_range([x["add_task_cpu"] for x in r], 1e6),
            median_range([x.get("executor_threads") for x in r]),
        ])
        if label == builds[-1][0]:
            before = recorded_for(config["agents"], config["fs"])
            recorded_rows.append([
                f"{config['protocol']} {config['agents']} {config['fs']}", before[0], before[3],
                f"≤{TARGETS['cpu'][config['fs']]}", before[1], before[4],
                f"<{TARGETS['p50']}" if config["agents"] == 1 else "—", before[2], before[5]])
    print_rows("measured (median over the rounds, range in brackets; CPU per request over the "
               "requests the service received; p50: gap between consecutive requests, 1 agent)",
               rows)
    print_rows("next to the recorded figures (this library before; a bare Python SDK streaming "
               "loop; quiet 8-core machine) and the targets", recorded_rows)
    floor_rows = [["run", "CPU µs/req"]]
    for fs in file_systems:
        of_fs = [f[fs] for f in floors if f.get(fs)]
        if not of_fs:
            continue
        floor_rows.append([f"a bare libcurl loop on one thread ({fs} run)",
                           median_range([f.get("seq_bare_libcurl") for f in of_fs])])
        floor_rows.append([f"that and the files of one task ({fs})",
                           median_range([f.get("seq_bare_libcurl_task_files") for f in of_fs])])
    if len(floor_rows) > 1:
        print_rows("the floor on this machine, once per round (bench_http_bench, its own service; "
                   "no threads, no JSON, no events): CPU µs per request", floor_rows)
    else:
        print("the floor on this machine: build/bench_http_bench is not built\n")

    if cpu_counts:
        ratios = []
        rows = [["100 agents, tmpfs", *[f"{n} CPUs req/s" for n in cpu_counts],
                 *[f"{n} CPUs CPU µs/req" for n in cpu_counts]]]
        for protocol in protocols:
            for label, _ in builds:
                rps, cpu, indexes = [], [], []
                for n in cpu_counts:
                    i = next(i for i, (c, lab, _b, cp) in enumerate(configs)
                             if cp == n and c["protocol"] == protocol and lab == label)
                    indexes.append(i)
                    rps.append(median_range([x["requests"] / x["wall"] for x in runs[i]]))
                    cpu.append(median_range([x["cpu"] / x["requests"] for x in runs[i]], 1e6))
                name = protocol + (f" [{label}]" if len(builds) > 1 else "")
                rows.append([name, *rps, *cpu])
                medians = [statistics.median(x["requests"] / x["wall"] for x in runs[i])
                           for i in indexes]
                ratios.append(f"{name}: " + ", ".join(
                    f"{b} over {a} CPUs {mb / ma:.2f}×" for (a, ma), (b, mb)
                    in zip(zip(cpu_counts, medians), list(zip(cpu_counts, medians))[1:])))
        print_rows(f"throughput by CPUs (taskset; the executor sizes its pool from the process's "
                   f"CPUs; target ≥{TARGETS['rps_100_8']:,} req/s on 8, 4 CPUs ≥ "
                   f"{TARGETS['scaling_4_over_2']}× 2 CPUs)", rows)
        for line in ratios:
            print("  " + line)
        print()
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in load_end)}")


if __name__ == "__main__":
    main()
