#!/usr/bin/env python3
"""Where a build folder's time went, from ninja's own log (BUILD/.ninja_log).

    scripts/build_times.py build [build-asan ...] [--top 15]

For each folder: the steps, their summed time (the CPU a step kept busy, near enough: one
compile is one process), the span from the first start to the last end, the sums per kind
(compiles by target, precompiled headers, links, the rest) and the slowest steps. Only each
output's last entry counts, so a folder built several times reports its latest build of each.
"""
import argparse
import os
import re
import sys


def read_log(folder):
    """{output: (start_ms, end_ms)}: the last entry of each output."""
    steps = {}
    with open(os.path.join(folder, ".ninja_log"), encoding="utf-8") as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, output = int(fields[0]), int(fields[1]), fields[3]
            steps[output] = (start, end)
    return steps


def kind(output):
    """What a step was: a compile of one target's file, a precompiled header, a link, or other."""
    if output.endswith(".gch"):
        return "pch " + target_of(output)
    if output.endswith(".o"):
        return "compile " + target_of(output)
    if re.search(r"(\.so|\.a)$", output) or "." not in os.path.basename(output):
        return "link"
    return "other"


def target_of(output):
    found = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if not found:
        return "?"
    name = found.group(1)
    # One bucket for the many one-file programs.
    if name.startswith("bench_"):
        return "bench_*"
    return name


def report(folder, top):
    steps = read_log(folder)
    if not steps:
        print(f"{folder}: no steps")
        return
    first = min(s for s, _ in steps.values())
    last = max(e for _, e in steps.values())
    total = sum(e - s for s, e in steps.values())
    print(f"== {folder}: {len(steps)} steps, {total / 60000:.1f} step-minutes, "
          f"span {(last - first) / 60000:.1f} min")
    sums = {}
    for output, (s, e) in steps.items():
        k = kind(output)
        count, ms = sums.get(k, (0, 0))
        sums[k] = (count + 1, ms + e - s)
    for k, (count, ms) in sorted(sums.items(), key=lambda item: -item[1][1]):
        print(f"  {k:40} {count:4} steps {ms / 1000:8.1f} s")
    print(f"  slowest {top}:")
    ranked = sorted(steps.items(), key=lambda item: item[1][0] - item[1][1])
    for output, (s, e) in ranked[:top]:
        name = re.sub(r"^.*CMakeFiles/[^/]+\.dir/", "", output)
        print(f"  {(e - s) / 1000:8.1f} s  {name}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--top", type=int, default=15)
    args = parser.parse_args(argv)
    for folder in args.folders:
        report(folder, args.top)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
