#!/usr/bin/env bash
# Folder scan benchmark: ScanFolder against find(1) on a tree of 100,000 small
# files in 1,000 folders, and the resident memory of an idle pondix that holds
# the list of that tree.
#
#   bench/scan.sh [TREE]
#
# TREE (default $PONDIX_BENCH_TREE, else /tmp/pondix-bench-tree-100k) is made
# on the first run and reused afterwards. RUNS (default 7) sets the timed runs
# of each side. The idle-memory part needs root (it runs pondix inside a
# network namespace of its own, because pondix broadcasts); without root it is
# skipped.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build/bench"
tree=${1:-${PONDIX_BENCH_TREE:-/tmp/pondix-bench-tree-100k}}
runs=${RUNS:-7}
top_folders=100
sub_folders=10
files_per_folder=100
file_count=$((top_folders * sub_folders * files_per_folder))

ns="pxbench$$"
ns_made=0
pondix_pid=""
pondix_log=""

cleanup() {
  if [[ -n "$pondix_pid" ]]; then stop_pid "$pondix_pid" INT; fi
  if [[ $ns_made == 1 ]]; then ip netns del "$ns" 2>/dev/null || true; fi
  if [[ -n "$pondix_log" ]]; then rm -f "$pondix_log"; fi
}
# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_cleanup

# Microseconds of the wall clock.
now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }

echo "== build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPONDIX_BENCH=ON \
  -DPONDIX_TESTS=OFF >/dev/null
ninja -C "$build" pondix_scan_bench pondix

echo "== tree: $tree"
if [[ ! -d "$tree" ]]; then
  echo "making $file_count files of 0-4 KiB in $((top_folders * sub_folders)) folders..."
  rm -rf "$tree.partial"
  # Built aside and renamed into place, so an interrupted run never leaves a
  # half-made tree that a later run would take as finished.
  python3 - "$tree.partial" "$top_folders" "$sub_folders" "$files_per_folder" <<'EOF'
import os, random, sys
root, tops, subs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7731)           # the same sizes on every machine
content = os.urandom(4096)
flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
for t in range(tops):
    for s in range(subs):
        folder = os.path.join(root, "dir%03d" % t, "sub%02d" % s)
        os.makedirs(folder)
        for f in range(per):
            fd = os.open(os.path.join(folder, "file%04d.dat" % f), flags, 0o644)
            os.write(fd, content[:rng.randint(0, 4096)])
            os.close(fd)
EOF
  mv "$tree.partial" "$tree"
fi
listed=$(find "$tree" -type f | wc -l)
echo "$listed files"
[[ $listed == "$file_count" ]] || echo "warning: expected $file_count files in $tree"

# find and ScanFolder take turns, one timed run each a round, so that a drift
# in the machine's speed hits both alike; the ratio is taken round by round.
# find is timed from outside (its start-up, about a millisecond, is counted),
# ScanFolder from inside its process.
echo "== find -type f -printf '%P %s %T@\\n' against ScanFolder ($runs rounds after one warm-up)"
sync  # a freshly made tree would still be written back during the first runs
find "$tree" -type f -printf '%P %s %T@\n' >/dev/null
find_times=()
scan_times=()
ratios=()
for round in $(seq "$runs"); do
  start=$(now_us)
  find "$tree" -type f -printf '%P %s %T@\n' >/dev/null
  end=$(now_us)
  find_ms_round=$(awk -v us=$((end - start)) 'BEGIN { printf "%.2f", us / 1000 }')
  scan_ms_round=$("$build/pondix_scan_bench" "$tree" 1 | awk '/^scan_ms:/ { print $3 }')
  find_times+=("$find_ms_round")
  scan_times+=("$scan_ms_round")
  ratios+=("$(awk -v s="$scan_ms_round" -v f="$find_ms_round" 'BEGIN { printf "%.3f", s / f }')")
  echo "round $round: find $find_ms_round ms, ScanFolder $scan_ms_round ms"
done
spread() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd/; }
find_ms=$(printf '%s\n' "${find_times[@]}" | median)
scan_ms=$(printf '%s\n' "${scan_times[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
echo "find_ms: median $find_ms  min/max $(spread "${find_times[@]}")"
echo "scan_ms: median $scan_ms  min/max $(spread "${scan_times[@]}")"
echo "ratio:   median $ratio  min/max $(spread "${ratios[@]}")"

echo "== ScanFolder benchmark ($runs runs in one process)"
bench_out=$("$build/pondix_scan_bench" "$tree" "$runs")
echo "$bench_out"
entries=$(awk '/^entries:/ { print $2 }' <<<"$bench_out")
bench_ms=$(awk '/^scan_ms:/ { print $3 }' <<<"$bench_out")
bench_held=$(awk '/^rss_mib:/ { print $5 }' <<<"$bench_out")

echo "== idle pondix with the tree listed"
idle_rss="skipped"
idle_note="needs root for a network namespace"
if [[ $(id -u) == 0 ]]; then
  ip netns add "$ns"
  ns_made=1
  ip -n "$ns" link set lo up
  pondix_log=$(mktemp /tmp/pondix-bench-log.XXXXXX)
  # ip netns exec replaces itself with pondix, so $! is pondix's own id.
  ip netns exec "$ns" "$build/pondix" --folder "$tree" </dev/null >"$pondix_log" 2>&1 &
  pondix_pid=$!
  for _ in $(seq 600); do
    grep -Eq '[0-9]+ files' "$pondix_log" && break
    kill -0 "$pondix_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -Eq '[0-9]+ files' "$pondix_log" && kill -0 "$pondix_pid" 2>/dev/null; then
    sleep 2  # let the workers start and settle
    idle_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pondix_pid/status")
    idle_hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pondix_pid/status")
    idle_threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pondix_pid/status")
    idle_rss=$(awk -v k="$idle_kib" 'BEGIN { printf "%.1f", k / 1024 }')
    idle_note="peak $(awk -v k="$idle_hwm" 'BEGIN { printf "%.1f", k / 1024 }') MiB, $idle_threads threads"
    grep -E '[0-9]+ files|Ready' "$pondix_log" || true
    echo "VmRSS $idle_rss MiB ($idle_note)"
  else
    idle_rss="failed"
    idle_note="pondix did not list the folder; its output follows"
    cat "$pondix_log"
  fi
  cleanup
  pondix_pid=""
  ns_made=0
  pondix_log=""
else
  echo "skipped: $idle_note"
fi

verdict() { awk -v v="$1" -v g="$2" 'BEGIN { if (v == v + 0) print (v <= g ? "ok" : "OVER"); else print "-" }'; }
echo
echo "== summary ($entries entries; medians of $runs warm rounds)"
printf '%-34s %12s %10s %7s\n' "figure" "value" "goal" "result"
printf '%-34s %12s %10s %7s\n' "find -printf (ms)" "$find_ms" "" ""
printf '%-34s %12s %10s %7s\n' "ScanFolder (ms)" "$scan_ms" "" ""
printf '%-34s %12s %10s %7s\n' "ScanFolder / find" "$ratio" "<= 1.2" "$(verdict "$ratio" 1.2)"
printf '%-34s %12s %10s %7s\n' "ScanFolder, $runs runs in-process (ms)" "$bench_ms" "" ""
printf '%-34s %12s %10s %7s\n' "bench RSS, list held (MiB)" "$bench_held" "" ""
printf '%-34s %12s %10s %7s\n' "idle pondix RSS (MiB)" "$idle_rss" "< 40" "$(verdict "$idle_rss" 39.999)"
echo "min/max: find $(spread "${find_times[@]}") ms, ScanFolder $(spread "${scan_times[@]}") ms," \
  "ratio $(spread "${ratios[@]}"); idle pondix: $idle_note"
