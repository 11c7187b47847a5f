#!/usr/bin/env bash
# What keeping old versions costs: a joining peer B pulls 10,000 files of
# 4 KiB in 100 folders from peer A while B's folder already holds an older
# copy of every one of them, so that every download replaces a file. With
# the trash (the default, 30 days) each old copy gets a second name in B's
# .pondix-trash before the new file takes its place; with --trash-days 0 it
# is simply replaced. Each peer runs in a network namespace of its own on a
# private bridge.
#
#   bench/trash.sh [DATA]
#
# Timed from the start of B until its sync result line, RUNS (default 5)
# rounds in turning order after one warm-up round of each that checks the
# copies and the trash. DATA (default $PONDIX_BENCH_TRASH_DATA, else
# /tmp/pondix-bench-trash) is made on the first run and reused.
# PONDIX_BENCH_BUILD (default build/bench) is the build directory. Prints
# figures only. Needs root (namespaces).
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDIX_BENCH_BUILD:-$repo/build/bench}
data=${1:-${PONDIX_BENCH_TRASH_DATA:-/tmp/pondix-bench-trash}}
runs=${RUNS:-5}

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_lab_cleanup

require_root "the peers run inside network namespaces of their own"
build_bench "$build" "$repo" pondix
pondix="$build/pondix"

# Random bytes; the old versions a day older than the new ones.
make_data "$data" "10,000 x 4 KiB in 100 folders, new and old versions" <<'EOF'
import os, sys, time
root = sys.argv[1]
now = int(time.time())
for top, stamp in (("new", now - 3600), ("old", now - 90000)):
    for d in range(100):
        folder = os.path.join(root, top, "d%03d" % d)
        os.makedirs(folder)
        for f in range(100):
            path = os.path.join(folder, "f%03d.dat" % f)
            with open(path, "wb") as out:
                out.write(os.urandom(4096))
            os.utime(path, (stamp, stamp))
EOF
[[ $(find "$data/new" -type f | wc -l) == 10000 ]] || { echo "bad $data/new" >&2; exit 1; }
[[ $(find "$data/old" -type f | wc -l) == 10000 ]] || { echo "bad $data/old" >&2; exit 1; }
work=$(mktemp -d /tmp/pondix-bench-trash-work.XXXXXX)
# Beside the data: B's folder is on the same file system as its template.
dest="$data.dest"
rm -rf "$dest"
mkdir -p "$dest"

make_lan pxtrash 10.78.0
start_peer a "$data/new"
await_line "$work/a.log" 'Ready' 600

# B's folder as it is before each pull: the old versions, no trash.
reset_b() {
  rm -rf "$dest/b"
  cp -a "$data/old" "$dest/b"
  sync
}
# One join of B with the given options, from its start until its result.
join_b() {
  reset_b
  local start
  start=$(now_us)
  start_peer b "$dest/b" "$@"
  await_line "$work/b.log" "$result_line" 600
  ms=$((($(now_us) - start) / 1000))
  end_pid "$started_pid"
}
with_trash() { join_b; }
without_trash() { join_b --trash-days 0; }
# Every file is the new version; the trash holds every old one, or nothing.
check() {
  diff -r -x .pondix-trash "$data/new" "$dest/b" >/dev/null || { echo "$1: copy differs" >&2; exit 1; }
  local kept=0
  if [[ -d "$dest/b/.pondix-trash" ]]; then kept=$(find "$dest/b/.pondix-trash" -type f | wc -l); fi
  local want=10000
  [[ $1 == without_trash ]] && want=0
  [[ $kept == "$want" ]] || { echo "$1: $kept files in the trash, not $want" >&2; exit 1; }
}

echo
echo "== joining peer replaces 10,000 x 4 KiB, with and without the trash ($runs rounds)"
declare -A wall
cases=(with_trash without_trash)
for c in "${cases[@]}"; do
  "$c"
  check "$c"
  echo "warm-up $c: $ms ms"
done
for round in $(seq "$runs"); do
  for i in 0 1; do
    c=${cases[(round + i) % 2]}
    "$c"
    wall[$c]+=" $ms"
  done
done
printf '%-16s %10s %15s\n' case "median ms" "min/max"
for c in "${cases[@]}"; do
  printf '%-16s %10s %15s\n' "$c" "$(median_of "${wall[$c]}")" "$(spread_of "${wall[$c]}")"
done
echo "with / without the trash: $(awk -v t="$(median_of "${wall[with_trash]}")" \
  -v n="$(median_of "${wall[without_trash]}")" \
  'BEGIN { printf "%.3f (goal: at most 1.10)", t / n }')"
