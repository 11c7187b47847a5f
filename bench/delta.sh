#!/usr/bin/env bash
# What a change to a large file costs on a gigabit link: two pondix peers A
# and B, each in a network namespace of its own on a private bridge whose
# ports are shaped to 1 Gbit/s (tbf, both ways), start with the same files
# (the same bytes and times, so they start in sync); then, ROUNDS times each:
#
# (a) 1 MiB rewritten in place in the middle of a 1 GiB file on A (at
#     another place each round);
# (b) 10 MiB appended to that file on A;
# (c) a folder of 1 GiB in 100 files renamed on A (back and forth).
#
# For each: the time from the change on A until B's last download line of
# it (by this script's clock: it includes A's watcher noticing the change,
# its notice to B and B's run), and the bytes that crossed the bridge (B's
# and A's links, both ways) beside the size of the change. Every change is
# compared on B with A's, then 4 s go by: the next change then waits for no
# rate window of the notices (3 s for sync requests).
# Then, unshaped: (d) the CPU cost of one 1 GiB file's block digests
# (pondix_digest_bench, as a peer computes them) beside sha256sum of the
# same file, warm, median of 3.
# Prints figures as it goes and a table at the end; no verdicts.
#
#   bench/delta.sh            ROUNDS (default 3) sets the rounds
#
# The folders are made under TMPDIR (default /tmp): about 4.2 GiB at the
# peak (the file and the folder on both peers, and B's new copy while it is
# built; old versions reach the trash as hard links). PONDIX (default
# build/release/pondix) is the program; it and the digest benchmark are
# built when missing. Needs root (namespaces, tc). About 3 minutes on 2
# cores.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
require_root "network namespaces and tc"
rounds=${ROUNDS:-3}
pondix=${PONDIX:-$repo/build/release/pondix}
[[ -n "${PONDIX:-}" ]] || "$repo/scripts/build.sh" release >/dev/null
build_bench "$repo/build/bench" "$repo" pondix_digest_bench >/dev/null
digest_bench="$repo/build/bench/pondix_digest_bench"

install_lab_cleanup
work=$(mktemp -d "${TMPDIR:-/tmp}/pondix-delta.XXXXXX")
make_lan pdxd "10.$(($$ % 200 + 20)).$(($$ / 200 % 250 + 1))"
for port in va vb; do
  ip netns exec "$bridge" tc qdisc add dev "$port" root tbf rate 1gbit burst 1mb latency 50ms
done

gib=$((1024 * 1024 * 1024))
mib=$((1024 * 1024))
a="$work/a" b="$work/b"
mkdir -p "$a" "$b"
echo "== data"
hour_ago=$(($(date +%s) - 3600))
head -c "$gib" /dev/urandom >"$a/disk.img"
mkdir -p "$a/set"
for i in $(seq -w 0 99); do head -c $((10 * mib)) /dev/urandom >"$a/set/f$i.bin"; done
touch -d "@$hour_ago" "$a/disk.img" "$a"/set/*
cp -a "$a/." "$b/"

# Bytes the bridge has carried: each frame enters at one port and leaves at the other.
bridge_bytes() {
  local total=0 port
  for port in va vb; do
    total=$((total + $(ip netns exec "$bridge" cat "/sys/class/net/$port/statistics/rx_bytes")))
  done
  echo "$total"
}

start_peer a "$a"
pid_a=$started_pid
start_peer b "$b"
pid_b=$started_pid
# Both runs find nothing to fetch.
await_line "$work/a.log" 'Up to date' 60
await_line "$work/b.log" 'Up to date' 60

downloads() { grep -c "↓ $1" "$work/b.log" || true; }

declare -A times bytes_on_wire
# Runs the change CHANGE (a shell command) on A and waits until B has
# downloaded COUNT more files whose names start with PREFIX; prints the
# seconds and the bytes on the bridge, and adds them to the figures of KIND.
measure() {  # LABEL CHANGED_BYTES PREFIX COUNT CHANGE KIND
  local label=$1 changed=$2 prefix=$3 count=$4 change=$5 kind=$6
  local before_lines before_bytes start end bytes seconds
  before_lines=$(downloads "$prefix")
  before_bytes=$(bridge_bytes)
  start=$(now_us)
  eval "$change"
  for _ in $(seq 1200); do
    (($(downloads "$prefix") >= before_lines + count)) && break
    sleep 0.05
  done
  end=$(now_us)
  if (($(downloads "$prefix") < before_lines + count)); then
    echo "$label: B did not get it within a minute" >&2
    tail -20 "$work/b.log" >&2
    exit 1
  fi
  bytes=$(($(bridge_bytes) - before_bytes))
  seconds=$(awk -v us=$((end - start)) 'BEGIN { printf "%.3f", us / 1e6 }')
  printf '%-34s %7s s  %11d bytes on the wire (%s %% of %d)\n' "$label" "$seconds" "$bytes" \
    "$(awk -v b="$bytes" -v c="$changed" 'BEGIN { printf "%.2f", 100 * b / c }')" "$changed"
  times[$kind]+=" $seconds"
  bytes_on_wire[$kind]+=" $bytes"
}

same_or_fail() {
  cmp -s "$a/$1" "$b/$1" || { echo "B's $1 differs from A's" >&2; exit 1; }
}

echo "== shaped to 1 Gbit/s, $rounds rounds"
set_name=set
for round in $(seq "$rounds"); do
  offset=$((gib / 2 + (round - 1) * 64 * mib))
  measure "(a) 1 MiB edited in 1 GiB" "$gib" "disk.img" 1 \
    "head -c $mib /dev/urandom | dd of='$a/disk.img' bs=1M seek=$((offset / mib)) conv=notrunc status=none" edit
  same_or_fail disk.img
  sleep 4
  measure "(b) 10 MiB appended to 1 GiB" "$((10 * mib))" "disk.img" 1 \
    "head -c $((10 * mib)) /dev/urandom >>'$a/disk.img'" append
  same_or_fail disk.img
  sleep 4
  new_name=$([[ $set_name == set ]] && echo renamed || echo set)
  measure "(c) 1 GiB folder of 100 renamed" "$gib" "$new_name/" 100 \
    "mv '$a/$set_name' '$a/$new_name'" rename
  set_name=$new_name
  for i in 00 50 99; do same_or_fail "$set_name/f$i.bin"; done
  sleep 4
done

echo "== (d) digests of 1 GiB, unshaped, warm"
head -c "$gib" "$a/disk.img" >"$work/one.gib"
digest_ms=() sha_ms=()
"$digest_bench" "$work/one.gib" >/dev/null
for _ in 1 2 3; do
  digest_ms+=("$("$digest_bench" "$work/one.gib" | awk '{print $(NF-1)}')")
  start=$(now_us)
  sha256sum "$work/one.gib" >/dev/null
  sha_ms+=("$(awk -v us=$(($(now_us) - start)) 'BEGIN { printf "%.1f", us / 1e3 }')")
done

echo
echo "== summary (median, min/max of $rounds)"
printf '%-34s %10s %14s %16s\n' change seconds "min/max" "bytes on wire"
for kind in edit append rename; do
  printf '%-34s %10s %14s %16s\n' "$kind" "$(median_of "${times[$kind]}")" \
    "$(spread_of "${times[$kind]}")" "$(median_of "${bytes_on_wire[$kind]}")"
done
printf 'digests of 1 GiB: %s ms (%s); sha256sum: %s ms (%s)\n' \
  "$(median_of "${digest_ms[*]}")" "$(spread_of "${digest_ms[*]}")" \
  "$(median_of "${sha_ms[*]}")" "$(spread_of "${sha_ms[*]}")"
