#!/usr/bin/env bash
# File transfer benchmark: DownloadFile against an rsync daemon and against a
# bare TCP stream of the same bytes, on loopback.
#
#   bench/transfer.sh [DATA]
#
# (a) one 1 GiB file: DownloadFile, rsync, and the raw stream (the same file
#     sent down one connection with no command around it, through the same
#     64 KiB pieces and the same platform calls: the upper limit);
# (b) 10,000 files of 4 KiB in 10 folders: one DownloadFile call each (one
#     connection each, as a peer without batches gets them), in batches of
#     256 down one connection each (DownloadFiles, as the sync engine sends
#     them), and one rsync call;
# (c) the 1 GiB download cut at half, then timed as it goes on from its part.
#
# DATA (default $PONDIX_BENCH_TRANSFER_DATA, else /tmp/pondix-bench-transfer)
# is made on the first run and reused afterwards. RUNS (default 7) sets the
# timed rounds; one warm-up round comes first and also checks every copy.
# Needs root: pondix broadcasts, so it and everything it talks to run inside
# a network namespace of this script's own. rsync is installed with apt-get
# when it is missing.
#
# Every run is timed from outside, as a whole command (process start and the
# namespace entry included, a few milliseconds, alike for all). The
# destination is emptied and the page cache written back (sync) before each
# run, outside the timed part, so a run never pays for the one before it.
# The sources stay in the page cache after the warm-up: this measures the
# transfer, not the disk it reads from. Beside the wall time each run counts
# the CPU time of the client and of the server that answered it, a figure
# that a busy machine disturbs much less than the wall time.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build/bench"
data=${1:-${PONDIX_BENCH_TRANSFER_DATA:-/tmp/pondix-bench-transfer}}
runs=${RUNS:-7}
big_bytes=$((1024 * 1024 * 1024))
many_folders=10
many_per_folder=1000
many_count=$((many_folders * many_per_folder))
many_bytes=4096

# Ports inside the namespace, which is new and holds nothing else.
udp_port=7731
tcp_port=7732
raw_port=7740
rsync_port=8730

ns="pxxfer$$"
ns_made=0
pids=()
work=""
dest=""

cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  pids=()
  if [[ $ns_made == 1 ]]; then
    # Anything of this run still inside the namespace would keep it alive.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null || true
  fi
  ns_made=0
  if [[ -n "$dest" ]]; then rm -rf "$dest"; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_cleanup

in_ns() { ip netns exec "$ns" "$@"; }

# Waits up to SECONDS for PATTERN in FILE while process PID lives.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 seconds=$4
  for _ in $(seq $((seconds * 10))); do
    grep -Eq "$pattern" "$file" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -Eq "$pattern" "$file"
}

require_root "pondix runs inside a network namespace of its own"
ensure_rsync
build_bench "$build" "$repo" pondix_transfer_bench pondix
bench="$build/pondix_transfer_bench"

echo "== data: $data"
tree="$data/tree"
list="$data/many.list"
if [[ ! -d "$data" ]]; then
  echo "making one file of 1 GiB and $many_count files of 4 KiB in $many_folders folders..."
  rm -rf "$data.partial"
  mkdir -p "$data.partial/tree"
  # Random bytes, so that no layer on the way can make the copy cheap.
  head -c "$big_bytes" /dev/urandom >"$data.partial/tree/big.bin"
  python3 - "$data.partial" "$many_folders" "$many_per_folder" "$many_bytes" <<'EOF'
import os, sys
root, folders, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
names = []
for d in range(folders):
    folder = os.path.join(root, "tree", "many", "d%02d" % d)
    os.makedirs(folder)
    for f in range(per):
        name = "many/d%02d/f%04d.dat" % (d, f)
        with open(os.path.join(root, "tree", name), "wb") as out:
            out.write(os.urandom(size))
        names.append(name)
with open(os.path.join(root, "many.list"), "w") as out:
    out.write("\n".join(names) + "\n")
EOF
  # Made aside and renamed into place, so an interrupted run never leaves a
  # half-made set that a later run would take as finished.
  mv "$data.partial" "$data"
fi
[[ $(stat -c %s "$tree/big.bin") == "$big_bytes" ]] || { echo "bad $tree/big.bin" >&2; exit 1; }
[[ $(wc -l <"$list") == "$many_count" ]] || { echo "bad $list" >&2; exit 1; }

work=$(mktemp -d /tmp/pondix-bench-work.XXXXXX)
# On the file system of the data, so that every copy writes where rsync's does.
dest=$(mktemp -d "$(dirname "$data")/pondix-bench-dest.XXXXXX")

echo "== servers in namespace $ns"
ip netns add "$ns"
ns_made=1
ip -n "$ns" link set lo up

# Started with ip netns exec itself, never through a shell function: the
# background job then execs ip, which execs the server, so $! is the server
# and the clean-up stops the server itself rather than a shell around it.
ip netns exec "$ns" "$build/pondix" --folder "$tree" --tcp-port "$tcp_port" \
  --udp-port "$udp_port" --name bench </dev/null >"$work/pondix.log" 2>&1 &
pondix_pid=$!
pids+=("$pondix_pid")

cat >"$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
use chroot = no
uid = 0
gid = 0
[mod]
  path = $tree
  read only = yes
EOF
ip netns exec "$ns" rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" \
  --config="$work/rsyncd.conf" </dev/null >"$work/rsyncd.out" 2>&1 &
rsync_pid=$!
pids+=("$rsync_pid")

ip netns exec "$ns" "$bench" 0.0.0.0 "$raw_port" raw-serve "$tree/big.bin" \
  </dev/null >"$work/raw.log" 2>&1 &
raw_pid=$!
pids+=("$raw_pid")

# pondix lists the folder before it listens.
if ! wait_for_line "$work/pondix.log" 'Ready' "$pondix_pid" 300; then
  echo "pondix did not get ready; its output follows" >&2
  cat "$work/pondix.log" >&2
  exit 1
fi
grep -E '[0-9]+ files' "$work/pondix.log" || true
if ! wait_for_line "$work/raw.log" 'listening' "$raw_pid" 10; then
  echo "the raw stream server did not start; its output follows" >&2
  cat "$work/raw.log" >&2
  exit 1
fi
for _ in $(seq 50); do
  in_ns rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && break
  sleep 0.1
done
in_ns rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null || {
  echo "the rsync daemon did not start; its output follows" >&2
  cat "$work/rsyncd.out" "$work/rsyncd.log" >&2 2>/dev/null || true
  exit 1
}
echo "pondix, rsync daemon and raw stream server ready"

clock_tick=$(getconf CLK_TCK)

# One timed run: empties the destination, writes back the page cache, runs
# the client command and prints its wall milliseconds and the CPU
# milliseconds that it and SERVER_PID spent. The command's output goes to
# $work/last.out; a failed command ends the benchmark.
run_dest="$dest/run"
timed() {  # SERVER_PID COMMAND...
  local server=$1
  shift
  rm -rf "$run_dest"
  mkdir -p "$run_dest"
  sync
  local before after real user sys TIMEFORMAT='%3R %3U %3S'
  before=$(cpu_ticks "$server")
  if ! { time in_ns "$@" >"$work/last.out" 2>&1; } 2>"$work/time.out"; then
    echo "failed: $*" >&2
    cat "$work/last.out" >&2
    exit 1
  fi
  sleep 0.2  # the rsync daemon reaps the child that served the run
  after=$(cpu_ticks "$server")
  read -r real user sys <"$work/time.out"
  awk -v r="$real" -v u="$user" -v s="$sys" -v t=$((after - before)) -v hz="$clock_tick" \
    'BEGIN { printf "%.1f %.0f\n", r * 1000, (u + s + t / hz) * 1000 }'
}

# The resumed download: its own figures (the cut half is not timed); the
# CPU column is the client's alone.
timed_resume() {
  rm -rf "$run_dest"
  mkdir -p "$run_dest"
  sync
  if ! in_ns "$bench" 127.0.0.1 "$tcp_port" resume big.bin "$run_dest/big.bin" \
    >"$work/last.out" 2>&1; then
    echo "failed: resume" >&2
    cat "$work/last.out" >&2
    exit 1
  fi
  awk '/^elapsed_ms:/ { printf "%.1f 0\n", $2 }' "$work/last.out"
}

rsync_url="rsync://127.0.0.1:$rsync_port/mod"
# The five cases, each a client command and the server that answers it.
# one_many4 makes the same one-file calls, four at a time, as a caller with
# several files to fetch can.
cases=(one_big rsync_big raw_big resume_big one_many one_many4 batch_many rsync_many)
declare -A label=(
  [one_big]="1 GiB, DownloadFile" [rsync_big]="1 GiB, rsync daemon"
  [raw_big]="1 GiB, raw stream" [resume_big]="1 GiB cut at half, the rest"
  [one_many]="10,000 x 4 KiB, DownloadFile" [one_many4]="10,000 x 4 KiB, 4 at a time"
  [batch_many]="10,000 x 4 KiB, in batches" [rsync_many]="10,000 x 4 KiB, rsync daemon")
declare -A bytes=(
  [one_big]=$big_bytes [rsync_big]=$big_bytes [raw_big]=$big_bytes
  [resume_big]=$((big_bytes / 2))
  [one_many]=$((many_count * many_bytes)) [one_many4]=$((many_count * many_bytes))
  [batch_many]=$((many_count * many_bytes)) [rsync_many]=$((many_count * many_bytes)))
run_case() {
  case $1 in
    one_big) timed "$pondix_pid" "$bench" 127.0.0.1 "$tcp_port" one big.bin "$run_dest/big.bin" ;;
    rsync_big) timed "$rsync_pid" rsync -a "$rsync_url/big.bin" "$run_dest/" ;;
    raw_big) timed "$raw_pid" "$bench" 127.0.0.1 "$raw_port" raw "$run_dest/big.bin" ;;
    one_many) timed "$pondix_pid" "$bench" 127.0.0.1 "$tcp_port" many "$list" "$run_dest" ;;
    one_many4) timed "$pondix_pid" "$bench" 127.0.0.1 "$tcp_port" many "$list" "$run_dest" 4 ;;
    batch_many) timed "$pondix_pid" "$bench" 127.0.0.1 "$tcp_port" batch "$list" "$run_dest" ;;
    resume_big) timed_resume ;;
    rsync_many) timed "$rsync_pid" rsync -a "$rsync_url/many/" "$run_dest/" ;;
  esac
}
# Compares the last run's copy with the source.
check_case() {
  case $1 in
    *_big) cmp "$tree/big.bin" "$run_dest/big.bin" ;;
    one_many* | batch_many) diff -r "$tree/many" "$run_dest/many" >/dev/null ;;
    rsync_many) diff -r "$tree/many" "$run_dest" >/dev/null ;;
  esac || { echo "${label[$1]}: the copy differs from the source" >&2; exit 1; }
}

echo "== warm-up round (checks every copy; wall ms, CPU ms of client and server)"
for c in "${cases[@]}"; do
  out=$(run_case "$c")
  check_case "$c"
  read -r w u <<<"$out"
  printf '%-30s %10s %8s\n' "${label[$c]}" "$w" "$u"
  if [[ $c == one_many ]]; then grep -E '^file_us' "$work/last.out" | sed 's/^/  /'; fi
done

# The commands take turns, one run each a round, so that a drift in the
# machine's speed hits all alike; ratios are taken round by round. The order
# turns round by round too, so that no command always follows the same one.
echo "== $runs timed rounds (wall ms)"
printf '%-6s %10s %10s %10s %10s %12s %12s %12s %12s\n' round "one 1G" "rsync 1G" "raw 1G" \
  "rest 1G/2" "one x$many_count" "4-way" "batches" "rsync"
declare -A wall cpu ratio this
speed_ratio() { awk -v own="$1" -v other="$2" 'BEGIN { printf "%.3f", other / own }'; }
big=(one_big rsync_big raw_big resume_big)
many=(one_many one_many4 batch_many rsync_many)
for round in $(seq "$runs"); do
  order=()
  for i in 0 1 2 3; do order+=("${big[(round + i) % 4]}"); done
  for i in 0 1 2 3; do order+=("${many[(round + i) % 4]}"); done
  for c in "${order[@]}"; do
    out=$(run_case "$c")
    read -r w u <<<"$out"
    this[$c]=$w
    wall[$c]+=" $w"
    cpu[$c]+=" $u"
  done
  # Speed ratios: above 1 means DownloadFile was the faster.
  ratio[raw]+=" $(speed_ratio "${this[one_big]}" "${this[raw_big]}")"
  ratio[rsync]+=" $(speed_ratio "${this[one_big]}" "${this[rsync_big]}")"
  ratio[many]+=" $(speed_ratio "${this[one_many]}" "${this[rsync_many]}")"
  ratio[many4]+=" $(speed_ratio "${this[one_many4]}" "${this[rsync_many]}")"
  ratio[batch]+=" $(speed_ratio "${this[batch_many]}" "${this[rsync_many]}")"
  printf '%-6s %10s %10s %10s %10s %12s %12s %12s %12s\n' "$round" "${this[one_big]}" \
    "${this[rsync_big]}" "${this[raw_big]}" "${this[resume_big]}" "${this[one_many]}" \
    "${this[one_many4]}" "${this[batch_many]}" "${this[rsync_many]}"
done

# Median and min/max of the numbers in a space-separated list.
median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }
spread_of() { tr ' ' '\n' <<<"$1" | grep . | sort -g | sed -n '1p;$p' | paste -sd/; }

echo
echo "== summary (medians of $runs rounds; whole commands timed; MB = 10^6 bytes;"
echo "   CPU = client and server together)"
printf '%-30s %10s %17s %7s %8s\n' "transfer" "wall ms" "min/max" "MB/s" "CPU ms"
for c in "${cases[@]}"; do
  m=$(median_of "${wall[$c]}")
  printf '%-30s %10s %17s %7s %8s\n' "${label[$c]}" "$m" "$(spread_of "${wall[$c]}")" \
    "$(awk -v ms="$m" -v b="${bytes[$c]}" 'BEGIN { printf "%.0f", b / 1000 / ms }')" \
    "$(median_of "${cpu[$c]}")"
done
echo
printf '%-30s %10s %17s %7s %8s\n' "speed of DownloadFile" "median" "min/max" "goal" "result"
ratio_row() {  # LABEL GOAL RATIOS
  local m
  m=$(median_of "$3")
  printf '%-30s %9.1f%% %17s %7s %8s\n' "$1" "$(awk -v v="$m" 'BEGIN { print v * 100 }')" \
    "$(spread_of "$3")" ">= $(awk -v g="$2" 'BEGIN { print g * 100 }')%" \
    "$(awk -v v="$m" -v g="$2" 'BEGIN { print (v >= g ? "ok" : "MISSED") }')"
}
ratio_row "1 GiB, against raw stream" 0.9 "${ratio[raw]}"
ratio_row "1 GiB, against rsync" 1.0 "${ratio[rsync]}"
ratio_row "10,000 files, against rsync" 1.0 "${ratio[many]}"
ratio_row "10,000 files 4-way, vs rsync" 1.0 "${ratio[many4]}"
# In batches the goal is 0.6 of rsync's time: 1/0.6 of its speed.
ratio_row "10,000 files batched, vs rsync" 1.667 "${ratio[batch]}"
echo "per file, 10,000 files: DownloadFile" \
  "$(awk -v ms="$(median_of "${wall[one_many]}")" -v n="$many_count" \
    'BEGIN { printf "%.0f", ms * 1000 / n }') us wall," \
  "$(awk -v ms="$(median_of "${cpu[one_many]}")" -v n="$many_count" \
    'BEGIN { printf "%.0f", ms * 1000 / n }') us CPU;" \
  "rsync $(awk -v ms="$(median_of "${wall[rsync_many]}")" -v n="$many_count" \
    'BEGIN { printf "%.0f", ms * 1000 / n }') us wall," \
  "$(awk -v ms="$(median_of "${cpu[rsync_many]}")" -v n="$many_count" \
    'BEGIN { printf "%.0f", ms * 1000 / n }') us CPU"
