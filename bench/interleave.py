"""One C++ benchmark program of several builds, run in interleaved rounds, side by side.

    python3 bench/interleave.py http_bench [--filter REGEX] [--rounds N] DIR...

Each round runs DIR/bench_NAME of every DIR once (with the first libtarnwick_bench_counters.so
found among the DIRs preloaded), so that a change and what it replaced meet the same machine
load; the table gives each case's counters as medians over the rounds, one line per build,
with the time each run took. Keep a build's programs for later with e.g.
`cp -r build/bench_http_bench build/tests /tmp/before` (the programs find the service in
their own folder's tests/tools).
"""
import argparse
import collections
import json
import os
import statistics
import subprocess


def run(directory, name, pattern, preload):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = " ".join(filter(None, [preload, env.get("LD_PRELOAD")]))
    done = subprocess.run([os.path.join(directory, f"bench_{name}"),
                           f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["benchmarks"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name")
    parser.add_argument("dirs", nargs="+")
    parser.add_argument("--filter", default=".")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    libraries = [os.path.join(d, "libtarnwick_bench_counters.so") for d in args.dirs]
    preload = next((p for p in libraries if os.path.exists(p)), None)
    figures = collections.defaultdict(lambda: collections.defaultdict(list))
    skip = {"iterations", "real_time", "cpu_time", "repetitions", "repetition_index",
            "threads", "family_index", "per_family_instance_index"}
    for _ in range(args.rounds):
        for directory in args.dirs:
            for b in run(directory, args.name, args.filter, preload):
                case = b["name"].replace("/iterations:1", "").replace("/manual_time", "")
                row = figures[(case, directory)]
                row["time_ms"].append(b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1,
                                                        "s": 1e3}[b["time_unit"]])
                for key, value in b.items():
                    if key not in skip and isinstance(value, (int, float)):
                        row[key].append(value)
    print(f"medians over {args.rounds} interleaved rounds")
    for (case, directory) in sorted(figures, key=lambda k: (k[0], args.dirs.index(k[1]))):
        row = figures[(case, directory)]
        cells = " ".join(f"{key}={statistics.median(values):,.4g}"
                         for key, values in sorted(row.items()))
        print(f"{case:28} {directory:28} {cells}")


if __name__ == "__main__":
    main()
