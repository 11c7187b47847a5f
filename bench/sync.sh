#!/usr/bin/env bash
# Folder sync benchmark: two real pondix peers, each in a network namespace
# of its own on a private bridge, beside an rsync daemon in the source
# peer's namespace that serves the same data in the same run.
#
#   bench/sync.sh [DATA]
#
# (1) a joining peer's pull of 10,000 files of 4 KiB in 100 folders: from
#     the start of the empty peer B until its sync result line, beside one
#     rsync pull of the same tree;
# (2) one 1 GiB file: the same, beside rsync and a raw TCP stream of the
#     same bytes (pondix_transfer_bench raw-serve / raw);
# (3) a file saved on A until it is complete on B, median of SAVES (20)
#     saves, beside an rsync pull of that one file;
# (4) CPU time per change in a folder of 100,000 files: the CPU that peer A
#     (alone) spends on CHANGES changes, each followed by its rescan, less
#     the CPU of an idle stretch of the same length; beside the CPU (client
#     and daemon) of an rsync pull of that tree in which one file changed.
#
# DATA (default $PONDIX_BENCH_SYNC_DATA, else /tmp/pondix-bench-sync) is made
# on the first run and reused. RUNS (default 5) sets the timed rounds of (1)
# and (2); one warm-up round comes first and checks every copy.
# STAGES (default 1234) picks the cases to run by their numbers.
# PONDIX_BENCH_BUILD (default build/bench) is the build directory. Prints
# figures only. Needs root (namespaces); installs rsync when it is missing.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PONDIX_BENCH_BUILD:-$repo/build/bench}
data=${1:-${PONDIX_BENCH_SYNC_DATA:-/tmp/pondix-bench-sync}}
runs=${RUNS:-5}
saves=${SAVES:-20}
changes=${CHANGES:-10}
stages=${STAGES:-1234}

rsync_port=8730
raw_port=7740
# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_lab_cleanup

require_root "the peers run inside network namespaces of their own"
ensure_rsync
build_bench "$build" "$repo" pondix_transfer_bench pondix
pondix="$build/pondix"
bench="$build/pondix_transfer_bench"

# Random bytes, so that no layer on the way can make a copy cheap.
make_data "$data" "10,000 x 4 KiB in 100 folders, one 1 GiB file, 100,000 small files" <<'EOF'
import os, sys
root = sys.argv[1]
def fill(top, folders, per, size, pattern):
    for d in range(folders):
        os.makedirs(os.path.join(root, top, "d%03d" % d))
        for f in range(per):
            with open(os.path.join(root, top, "d%03d" % d, pattern % f), "wb") as out:
                out.write(os.urandom(size))
fill("many", 100, 100, 4096, "f%03d.dat")
fill("huge", 1000, 100, 100, "h%03d.txt")
os.makedirs(os.path.join(root, "big"))
with open(os.path.join(root, "big", "big.bin"), "wb") as out:
    for _ in range(1024):
        out.write(os.urandom(1 << 20))
EOF
[[ $(find "$data/many" -type f | wc -l) == 10000 ]] || { echo "bad $data/many" >&2; exit 1; }
[[ $(stat -c %s "$data/big/big.bin") == $((1 << 30)) ]] || { echo "bad big.bin" >&2; exit 1; }
[[ $(find "$data/huge" -type f | wc -l) == 100000 ]] || { echo "bad $data/huge" >&2; exit 1; }
work=$(mktemp -d /tmp/pondix-bench-sync-work.XXXXXX)
# Beside the data, so every copy writes to the file system rsync's does.
dest="$data.dest"
rm -rf "$dest"
mkdir -p "$dest"
live="$work/live"

make_lan pxsync 10.77.0

mkdir -p "$live"
start_rsyncd "$ns_a" "$addr_a" "$rsync_port" "many=$data/many" "big=$data/big" "live=$live" \
  "huge=$data/huge"
ip netns exec "$ns_a" "$bench" 0.0.0.0 "$raw_port" raw-serve "$data/big/big.bin" \
  </dev/null >"$work/raw.log" 2>&1 &
pids+=($!)
# The bytes of the 10,000 small files as one stream.
if [[ ! -f "$data/many.cat" ]]; then
  find "$data/many" -type f -print0 | sort -z | xargs -0 cat >"$data/many.cat"
fi
ip netns exec "$ns_a" "$bench" 0.0.0.0 "$((raw_port + 1))" raw-serve "$data/many.cat" \
  </dev/null >"$work/raw-many.log" 2>&1 &
pids+=($!)
rsync_url="rsync://$addr_a:$rsync_port"

clock_tick=$(getconf CLK_TCK)

# Peer A serves FOLDER; sets pid_a.
serve_from_a() {
  if [[ -n "${pid_a:-}" ]]; then end_pid "$pid_a"; fi
  start_peer a "$1"
  pid_a=$started_pid
  await_line "$work/a.log" 'Ready' 600
}

# The timed cases below set ms, the wall milliseconds of one run, and start
# from an empty $dest/b with the page cache written back.
empty_b() {
  rm -rf "$dest/b"
  mkdir -p "$dest/b"
  sync
}
# One join of an empty peer B, from its start until its sync result.
pondix_join() {
  empty_b
  local start
  start=$(now_us)
  start_peer b "$dest/b"
  await_line "$work/b.log" "$result_line" 600
  ms=$((($(now_us) - start) / 1000))
  end_pid "$started_pid"
}
# One command in B's namespace.
timed_in_b() {
  empty_b
  local start
  start=$(now_us)
  ip netns exec "$ns_b" "$@" >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; exit 1; }
  ms=$((($(now_us) - start) / 1000))
}

declare -A wall
# Runs the named cases round by round, in an order that turns, after one
# warm-up round that checks each copy.
rounds() {
  local check=$1 c i round
  shift
  local cases=("$@")
  for c in "${cases[@]}"; do
    "$c"
    "$check" "$c"
    echo "warm-up $c: $ms ms"
  done
  for round in $(seq "$runs"); do
    for i in $(seq 0 $((${#cases[@]} - 1))); do
      c=${cases[(round + i) % ${#cases[@]}]}
      "$c"
      wall[$c]+=" $ms"
    done
  done
  printf '%-28s %10s %15s %8s\n' case "median ms" "min/max" "MB/s"
  for c in "${cases[@]}"; do
    printf '%-28s %10s %15s %8s\n' "$c" "$(median_of "${wall[$c]}")" "$(spread_of "${wall[$c]}")" \
      "$(awk -v ms="$(median_of "${wall[$c]}")" -v b="$bytes" 'BEGIN { printf "%.0f", b / 1000 / ms }')"
  done
}

if [[ $stages == *1* ]]; then
echo
echo "== (1) joining peer pulls 10,000 x 4 KiB in 100 folders ($runs rounds)"
serve_from_a "$data/many"
bytes=$((10000 * 4096))
pondix_many() { pondix_join; }
rsync_many() { timed_in_b rsync -a "$rsync_url/many/" "$dest/b/"; }
raw_many() { timed_in_b "$bench" "$addr_a" "$((raw_port + 1))" raw "$dest/b/many.cat"; }
check_many() {
  if [[ $1 == raw_many ]]; then
    cmp -s "$data/many.cat" "$dest/b/many.cat" || { echo "$1: differs" >&2; exit 1; }
    return
  fi
  diff -r "$data/many" "$dest/b" >/dev/null || { echo "$1: copy differs" >&2; exit 1; }
}
rounds check_many pondix_many rsync_many raw_many
echo "pondix / rsync: $(awk -v p="$(median_of "${wall[pondix_many]}")" \
  -v r="$(median_of "${wall[rsync_many]}")" 'BEGIN { printf "%.2f", p / r }') (time ratio)"
fi

if [[ $stages == *2* ]]; then
echo
echo "== (2) joining peer pulls one 1 GiB file ($runs rounds)"
serve_from_a "$data/big"
bytes=$((1 << 30))
pondix_big() { pondix_join; }
rsync_big() { timed_in_b rsync -a "$rsync_url/big/big.bin" "$dest/b/"; }
raw_big() { timed_in_b "$bench" "$addr_a" "$raw_port" raw "$dest/b/big.bin"; }
check_big() { cmp -s "$data/big/big.bin" "$dest/b/big.bin" || { echo "$1: differs" >&2; exit 1; }; }
rounds check_big pondix_big rsync_big raw_big
echo "pondix speed / raw stream: $(awk -v p="$(median_of "${wall[pondix_big]}")" \
  -v r="$(median_of "${wall[raw_big]}")" 'BEGIN { printf "%.1f%%", r / p * 100 }')"
rm -rf "$dest/b"
fi

if [[ $stages == *3* ]]; then
echo
echo "== (3) a file saved on A until complete on B ($saves saves)"
printf 'first\n' >"$live/doc.bin"
serve_from_a "$live"
mkdir -p "$dest/b"
start_peer b "$dest/b"
pid_b=$started_pid
await_line "$work/b.log" "$result_line|Up to date" 60
# Each save waits out both rate windows (2 s changes, 3 s requests), so that
# it measures the road of one change, not a catch-up.
python3 - "$live/doc.bin" "$dest/b/doc.bin" "$saves" "$ns_b" "$rsync_url/live/doc.bin" \
  "$work/rsync-one" <<'EOF'
import os, shutil, statistics, subprocess, sys, time
source, target, saves, ns, url, scratch = sys.argv[1:]
pondix, rsync = [], []
for save in range(int(saves)):
    content = b"save %d\n" % save + os.urandom(64 * 1024)
    begun = time.monotonic()
    with open(source, "wb") as out:
        out.write(content)
    while True:
        try:
            with open(target, "rb") as got:
                if got.read() == content:
                    break
        except OSError:
            pass
        if time.monotonic() - begun > 30:
            sys.exit("save %d never arrived" % save)
        time.sleep(0.002)
    pondix.append((time.monotonic() - begun) * 1000)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    begun = time.monotonic()
    subprocess.run(["ip", "netns", "exec", ns, "rsync", "-a", url, scratch + "/"], check=True)
    rsync.append((time.monotonic() - begun) * 1000)
    time.sleep(max(0, 3.5 - (time.monotonic() - begun)))
for name, ms in (("pondix save -> complete on B", pondix), ("rsync pull of that file", rsync)):
    print("%-30s median %7.1f ms  min/max %.1f/%.1f" % (name, statistics.median(ms), min(ms),
                                                         max(ms)))
EOF
end_pid "$pid_b"
rm -rf "$dest/b"
fi

if [[ $stages == *4* ]]; then
echo
echo "== (4) CPU per change in a folder of 100,000 files ($changes changes, A alone)"
serve_from_a "$data/huge"
grep -E '[0-9]+ files' "$work/a.log" || true
sleep 2
gap=2.5  # beyond the 2 s change window: one rescan per change
span=$(awk -v n="$changes" -v g="$gap" 'BEGIN { print n * g + 3 }')
before=$(cpu_ticks "$pid_a")
sleep "$span"
idle=$(($(cpu_ticks "$pid_a") - before))
before=$(cpu_ticks "$pid_a")
for i in $(seq "$changes"); do
  printf 'change %d\n' "$i" >"$data/huge/change.txt"
  sleep "$gap"
done
sleep 3
busy=$(($(cpu_ticks "$pid_a") - before))
rescans=$(grep -c '△ change.txt' "$work/a.log" || true)
rm -f "$data/huge/change.txt"
echo "changes acted on: $rescans of $changes; CPU ${busy} ticks busy, ${idle} ticks idle" \
  "over the same ${span}s (${clock_tick} ticks/s)"
echo "pondix CPU per change: $(awk -v b="$busy" -v i="$idle" -v n="$changes" -v hz="$clock_tick" \
  'BEGIN { printf "%.1f ms", (b - i) * 1000 / hz / n }')"
# rsync: a copy of the tree on B's side, then pulls that each find one file changed.
rm -rf "$dest/huge"
cp -a "$data/huge" "$dest/huge"
rsync_cpu=""
for i in $(seq "$runs"); do
  printf 'rsync change %d\n' "$i" >"$data/huge/d000/h000.txt"
  before=$(cpu_ticks "$rsync_pid")
  TIMEFORMAT='%3U %3S'
  { time ip netns exec "$ns_b" rsync -a "$rsync_url/huge/" "$dest/huge/" >/dev/null; } \
    2>"$work/time.out"
  sleep 0.2  # the daemon reaps the child that served the pull
  read -r user sys <"$work/time.out"
  rsync_cpu+=" $(awk -v u="$user" -v s="$sys" -v t=$(($(cpu_ticks "$rsync_pid") - before)) \
    -v hz="$clock_tick" 'BEGIN { printf "%.1f", (u + s + t / hz) * 1000 }')"
done
echo "rsync CPU per one-file pull of the tree (client and daemon): median" \
  "$(median_of "$rsync_cpu") ms, min/max $(spread_of "$rsync_cpu")"
rm -rf "$dest/huge"
fi
