#!/usr/bin/env bash
# glob `**/*.h` against `fdfind -uu -g '*.h'` over /usr/include and a generated 200,000-file
# tree; prints both times and their ratio. fd-find is installed here, for this comparison
# only. Usage: bash bench/glob_vs_fd.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
BENCH="$BUILD/bench_workspace_bench"
[ -x "$BENCH" ] || { echo "build first: make build (missing $BENCH)"; exit 1; }
if ! command -v fdfind >/dev/null; then
  apt-get install -y fd-find >/dev/null
fi
TREE=${TARNWICK_GLOB_TREE:-/tmp/tarnwick-glob-tree}
if [ ! -f "$TREE/.complete" ]; then
  echo "making $TREE (200,000 files)"
  python3 - "$TREE" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
# 20 x 20 x 25 directories of 20 files each; every fourth file a header.
for a in range(20):
    for b in range(20):
        for c in range(25):
            d = os.path.join(root, f"mod{a:02}", f"pkg{b:02}", f"part{c:02}")
            os.makedirs(d, exist_ok=True)
            for f in range(20):
                ext = ".h" if f % 4 == 0 else (".cpp" if f % 4 == 1 else ".txt")
                open(os.path.join(d, f"file{f:02}{ext}"), "w").close()
                n += 1
open(os.path.join(root, ".complete"), "w").close()
print(n, "files")
PY
fi
export TARNWICK_GLOB_TREE="$TREE"
python3 - "$BENCH" "$TREE" <<'PY'
# Wall-clock medians, and CPU time (user + system) beside them: on a busy machine the wall
# clock mostly measures the wait for a core, and fdfind spreads its walk over several.
import json, resource, statistics, subprocess, sys, time
bench, tree = sys.argv[1], sys.argv[2]
out = subprocess.run([bench, "--benchmark_filter=BM_Glob", "--benchmark_format=json",
                      "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                     check=True, capture_output=True, text=True).stdout
ours = {}
for b in json.loads(out)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].split("/")[0]] = (b["real_time"], b["cpu_time"])
def fd(base):
    walls, cpus = [], []
    for _ in range(7):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(["fdfind", "-uu", "-g", "*.h", ".", base], check=True,
                       stdout=subprocess.DEVNULL)
        walls.append((time.perf_counter() - t) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
    return statistics.median(walls), statistics.median(cpus)
for name, base in (("BM_GlobUsrInclude", "/usr/include"), ("BM_GlobTree", tree)):
    fw, fc = fd(base)
    ow, oc = ours[name]
    print(f"{base}: wall glob {ow:.1f} ms / fdfind {fw:.1f} ms = {ow / fw:.2f}; "
          f"cpu glob {oc:.1f} ms / fdfind {fc:.1f} ms = {oc / fc:.2f}")
PY
