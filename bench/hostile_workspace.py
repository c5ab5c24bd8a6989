"""Time and memory of the workspace tools on hostile workspaces, one build against another.

    python3 bench/hostile_workspace.py [--rounds N] [--levels 12,16,20] [--cases REGEX] DIR...

Each case is one call of a tool in a process of its own (DIR/tests/tools/run_tool), so its
peak resident memory is its own: `glob` `**/*.txt` down a ladder of folders L00, L01, ...
each holding f.txt and two links to the next (2^(levels-1) paths to the last folder), and
`read_file` of a 1 GiB text file with a small window (at its start, in its middle) and
whole. Rounds run every DIR once per case, interleaved, so that a change and what it
replaced meet the same machine load; the table gives medians of CPU seconds (user and
system), wall seconds and peak RSS, with the load average beside each round. Keep a build's
tool for later with `cp -r build/tests /tmp/before/tests`.
"""
import argparse
import collections
import os
import re
import statistics
import subprocess

SCRATCH = "/tmp/tarnwick-hostile-workspace"
BIG_LINES = 1 << 26  # 16-byte lines: 1 GiB


def make_ladder(levels):
    root = os.path.join(SCRATCH, f"ladder{levels}")
    done = os.path.join(root, ".complete")
    if not os.path.exists(done):
        os.makedirs(root, exist_ok=True)
        for k in range(levels):
            level = os.path.join(root, f"L{k:02}")
            os.makedirs(level, exist_ok=True)
            open(os.path.join(level, "f.txt"), "w").close()
            if k + 1 < levels:
                for name in ("a", "b"):
                    link = os.path.join(level, name)
                    if not os.path.islink(link):
                        os.symlink(f"../L{k + 1:02}", link)
        open(done, "w").close()
    return os.path.join(root, "L00")


def make_big_file():
    path = os.path.join(SCRATCH, "big.txt")
    if not os.path.exists(path) or os.path.getsize(path) != BIG_LINES * 16:
        os.makedirs(SCRATCH, exist_ok=True)
        block = "".join(f"line {i:010}\n" for i in range(1 << 16)).encode()
        with open(path + ".part", "wb") as out:
            for _ in range(BIG_LINES >> 16):
                out.write(block)
        os.rename(path + ".part", path)
    return path


def cases(levels):
    out = []
    for n in levels:
        out.append((f"glob ladder {n}", "glob", make_ladder(n), '{"pattern": "**/*.txt"}'))
    big = make_big_file()
    folder, name = os.path.split(big)
    out.append(("read_file 1 GiB, limit 3", "read_file", folder,
                f'{{"path": "{name}", "limit": 3}}'))
    out.append(("read_file 1 GiB, offset middle, limit 3", "read_file", folder,
                f'{{"path": "{name}", "offset": {BIG_LINES // 2}, "limit": 3}}'))
    out.append(("read_file 1 GiB, whole", "read_file", folder, f'{{"path": "{name}"}}'))
    return out


def measure(tool, name, wd, arguments):
    """CPU seconds, wall seconds and peak RSS (MB) of one call in a process of its own, as
    /usr/bin/time reports them (a child's own rusage would count the memory of this script,
    which it starts from)."""
    report = os.path.join(SCRATCH, "time.txt")
    with open(os.devnull, "wb") as sink:
        done = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%U %S %e %M", tool, name,
                               wd, arguments], stdout=sink, stderr=sink)
    if done.returncode != 0:
        raise SystemExit(f"{tool} {name} {arguments}: exit status {done.returncode}")
    with open(report) as f:
        user, system, wall, kb = f.read().split()[-4:]
    return float(user) + float(system), float(wall), int(kb) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--levels", default="12,16,20")
    parser.add_argument("--cases", default=".")
    args = parser.parse_args()
    tools = [os.path.join(d, "tests", "tools", "run_tool") for d in args.dirs]
    for t in tools:
        if not os.access(t, os.X_OK):
            raise SystemExit(f"no {t}: build it first (cmake --build DIR --target run_tool)")
    chosen = [c for c in cases([int(n) for n in args.levels.split(",")])
              if re.search(args.cases, c[0])]
    figures = collections.defaultdict(list)
    loads = []
    for _ in range(args.rounds):
        loads.append(os.getloadavg()[0])
        for label, name, wd, arguments in chosen:
            for d, tool in zip(args.dirs, tools):
                figures[(label, d)].append(measure(tool, name, wd, arguments))
    print(f"load average (1 min) at each round: {', '.join(f'{l:.1f}' for l in loads)}")
    print(f"{'case':42} {'build':28} {'cpu s':>8} {'wall s':>8} {'peak MB':>9}")
    for label, *_ in chosen:
        for d in args.dirs:
            runs = figures[(label, d)]
            cpu, wall, rss = (statistics.median(x) for x in zip(*runs))
            print(f"{label:42} {d[-28:]:28} {cpu:8.2f} {wall:8.2f} {rss:9.1f}")


if __name__ == "__main__":
    main()
