#!/usr/bin/env bash
# Times the grep tool's search (the grep_search example program) against ripgrep, whole
# process against whole process, on /usr/include and on a generated tree of about 1 GB.
# ripgrep is installed here, for this comparison only. Prints the median wall seconds of each
# command over RUNS runs and the ratios ours / ripgrep, against `rg -j1` (one thread, as the
# grep tool searches) and against ripgrep's default thread count.
#
#   bench/grep_vs_rg.sh [BUILD_DIR]      (RUNS=5 TREE_MB=1024 by default)
set -euo pipefail

build=${1:-build}
ours=$(cd "$build" && pwd)/grep_search
runs=${RUNS:-5}
tree_mb=${TREE_MB:-1024}
[ -x "$ours" ] || { echo "build $ours first (make build)" >&2; exit 2; }
missing=""
command -v rg >/dev/null || missing="$missing ripgrep"
command -v bc >/dev/null || missing="$missing bc"
if [ -n "$missing" ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq $missing >/dev/null
fi

tree=${TMPDIR:-/tmp}/tarnwick-grep-tree
if [ ! -f "$tree/.complete-$tree_mb" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  python3 - "$tree" "$tree_mb" <<'PY'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
random.seed(5)
words = ("alpha beta gamma delta value count index buffer result error status config "
         "handle stream socket thread mutex lock queue event timer parse render").split()
lines = []
for i in range(20000):
    n = random.randint(3, 12)
    line = " ".join(random.choice(words) for _ in range(n))
    if i % 997 == 0:
        line += " pthread_mutex_lock(&m);"
    lines.append("    " + line + ";\n")
block = "".join(lines).encode()
files = (mb << 20) // (len(block))
for f in range(files):
    d = os.path.join(root, "d%02d" % (f % 50), "s%02d" % (f % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.c" % f), "wb") as out:
        out.write(block)
PY
  touch "$tree/.complete-$tree_mb"
fi

# Median wall seconds of a command over $runs runs, after one warm-up.
measure() {
  local walls=()
  "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    walls+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

row() {
  local label=$1 dir=$2 ours_mode=$3 rg_flags=$4 pattern=$5
  cd "$dir"
  local a b c
  a=$(measure "$ours" --mode "$ours_mode" --head-limit 0 "$pattern" .)
  b=$(measure rg -j1 -uuu $rg_flags "$pattern" .)
  c=$(measure rg -uuu $rg_flags "$pattern" .)
  printf '%-34s ours %6.3fs  rg -j1 %6.3fs (x%.2f)  rg %6.3fs (x%.2f)\n' "$label" "$a" "$b" \
    "$(echo "$a / $b" | bc -l)" "$c" "$(echo "$a / $c" | bc -l)"
}

for where in /usr/include "$tree"; do
  echo "== $where ($(du -sh "$where" 2>/dev/null | cut -f1))"
  row "literal, files_with_matches" "$where" files "-l" "pthread_mutex_lock"
  row "regex, files_with_matches" "$where" files "-l" "[a-z]+_mutex_[a-z]+lock"
  row "literal, content" "$where" content "-n --column" "pthread_mutex_lock"
  row "regex, content" "$where" content "-n --column" "[a-z]+_mutex_[a-z]+lock"
done
