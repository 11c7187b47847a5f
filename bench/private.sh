#!/usr/bin/env bash
# Private group against open mode, in the same run: two real pondix peers on
# a private bridge, peer A serving, an empty peer B joining and pulling
#   (1) 10,000 files of 4 KiB in 100 folders, and
#   (2) one 1 GiB file,
# each timed from B's start to its sync result line, once with both peers in
# the open mode and once with both in one private group (TLS 1.3 on the
# group's key). The rounds alternate modes after one warm-up round each.
#
#   bench/private.sh [DATA]
#
# DATA as for bench/sync.sh (default $PONDIX_BENCH_SYNC_DATA, else
# /tmp/pondix-bench-sync; made on the first run). RUNS (default 5) timed
# rounds. STAGES (default 12) picks the cases by their numbers.
# PONDIX_BENCH_BUILD (default build/bench). Prints figures only.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDIX_BENCH_BUILD:-$repo/build/bench}
data=${1:-${PONDIX_BENCH_SYNC_DATA:-/tmp/pondix-bench-sync}}
runs=${RUNS:-5}
stages=${STAGES:-12}
# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_lab_cleanup

require_root "the peers run inside network namespaces of their own"
[[ -d "$data/many" && -f "$data/big/big.bin" ]] ||
  { echo "no data at $data: bench/sync.sh makes it" >&2; exit 1; }
build_bench "$build" "$repo" pondix
pondix="$build/pondix"
work=$(mktemp -d /tmp/pondix-bench-private.XXXXXX)
dest="$data.private-dest.$$"
mkdir -p "$dest"
make_lan pxkey 10.78.0
# The key reaches the peers through the environment, never a command line.
group_key="bench group $(date +%s)"

# Peer A serves FOLDER in MODE (open or private); sets pid_a.
serve_from_a() {
  if [[ -n "${pid_a:-}" ]]; then end_pid "$pid_a"; fi
  mode_env "$2" start_peer a "$1"
  pid_a=$started_pid
  await_line "$work/a.log" 'Ready' 600
}
mode_env() {
  local mode=$1
  shift
  if [[ $mode == private ]]; then PONDIX_KEY=$group_key "$@"; else PONDIX_KEY= "$@"; fi
}
# One join of an empty peer B in MODE; sets ms (from B's start) and
# ready_ms (from its Ready line: without the start, which in a private group
# derives the key, about 0.2 s of scrypt by design).
join_b() {
  rm -rf "$dest/b"
  mkdir -p "$dest/b"
  sync
  local start ready
  start=$(now_us)
  mode_env "$1" start_peer b "$dest/b"
  await_line "$work/b.log" 'Ready' 600
  ready=$(now_us)
  await_line "$work/b.log" "$result_line" 600
  ms=$((($(now_us) - start) / 1000))
  ready_ms=$((($(now_us) - ready) / 1000))
  end_pid "$started_pid"
}

# CASE FOLDER BYTES CHECK: warm-up and RUNS rounds per mode, A restarted in
# the mode of each round.
measure() {
  local name=$1 folder=$2 bytes=$3 check=$4 mode round
  declare -A wall=() after_ready=()
  for mode in open private; do
    serve_from_a "$folder" "$mode"
    join_b "$mode"
    "$check" || { echo "$name $mode: copy differs" >&2; exit 1; }
    echo "warm-up $name $mode: $ms ms"
  done
  for round in $(seq "$runs"); do
    for mode in open private; do
      if ((round % 2 == 0)); then mode=$([[ $mode == open ]] && echo private || echo open); fi
      serve_from_a "$folder" "$mode"
      join_b "$mode"
      wall[$mode]+=" $ms"
      after_ready[$mode]+=" $ready_ms"
    done
  done
  printf '%-10s %-8s %10s %15s %8s %14s\n' case mode "median ms" "min/max" "MB/s" "after Ready ms"
  for mode in open private; do
    printf '%-10s %-8s %10s %15s %8s %14s\n' "$name" "$mode" "$(median_of "${wall[$mode]}")" \
      "$(spread_of "${wall[$mode]}")" \
      "$(awk -v ms="$(median_of "${wall[$mode]}")" -v b="$bytes" 'BEGIN { printf "%.0f", b / 1000 / ms }')" \
      "$(median_of "${after_ready[$mode]}")"
  done
  local ratio='BEGIN { printf "%.2f x the time, %.2f x the speed", p / o, o / p }'
  echo "$name private / open, from start: $(awk -v p="$(median_of "${wall[private]}")" \
    -v o="$(median_of "${wall[open]}")" "$ratio")"
  echo "$name private / open, from Ready: $(awk -v p="$(median_of "${after_ready[private]}")" \
    -v o="$(median_of "${after_ready[open]}")" "$ratio")"
}

if [[ $stages == *1* ]]; then
  echo
  echo "== (1) joining peer pulls 10,000 x 4 KiB in 100 folders ($runs rounds)"
  check_many() { diff -r "$data/many" "$dest/b" >/dev/null; }
  measure many "$data/many" $((10000 * 4096)) check_many
fi
if [[ $stages == *2* ]]; then
  echo
  echo "== (2) joining peer pulls one 1 GiB file ($runs rounds)"
  check_big() { cmp -s "$data/big/big.bin" "$dest/b/big.bin"; }
  measure big "$data/big" $((1 << 30)) check_big
fi
