#!/usr/bin/env bash
# What one small change costs in a large folder: two pondix peers A and B,
# each in a network namespace of its own on a private bridge, start with the
# same files (the same bytes and times, so they start in sync), and files of
# A change one at a time.
#
#   bench/change.sh [--files N[,N...]] [--large] [--changes N] [--gap SECONDS]
#                   [--per-folder N]
#
#   --files N,...     folder sizes to measure, in files of 100 bytes (default 100000)
#   --large           adds 1000000 to the sizes
#   --changes N       changes per size (default 20)
#   --gap SECONDS     pause after each change has arrived (default 1)
#   --per-folder N    files in each subfolder (default 1000)
#
# For each size:
# (1) CHANGES appends of 10 bytes, each to another file of A, one at a time:
#     each waits for B's download line of that file and its result line,
#     then GAP seconds. Per change, from the append until the end of its gap:
#     the bytes on A's link (its veth counters, both ways) beyond the file's
#     own 110, and the CPU time of A's and of B's pondix (utime + stime);
#     the time from the append to A's change line and to B's download line,
#     by this script's clock. A change inside the rate windows of the last
#     one (2 s for changes, 3 s for sync requests) waits for them, so with
#     a GAP below about 3 s these times hold that wait too. An idle stretch
#     of 60 s before the changes gives the peers' own CPU and traffic rate.
# (2) the resident memory (VmRSS) of A and B before and after the changes,
#     and of a third peer C that joins with an empty folder: when it has
#     every file, and 5 s later;
# (3) that join, from C's start until its result lines (C pulls from A and
#     from B at once, one line each) add up to every file, beside an rsync
#     daemon in A's namespace copying the same folder into C's namespace;
# (4) the first scan (from a peer's start until its "N files" line) of A and
#     of B, beside `find DIR -type f | wc -l` (median of 3) on the same
#     folder, everything warm; and beside a find that reads each file's size
#     and time as a scan must (-printf '%s %T@'), which the first does not.
# (5) A started again once C has joined: from its start until its "N files"
#     line, with the state its first run kept (the scan, the state read and
#     the two compared), beside its first start; and the size of that state
#     (.pondix-state) per file. The idle stretch of (1) is 60 s, so that it
#     holds two of the regular checks each peer makes of the other (every
#     30 s): its CPU and traffic are also given per hour.
# Prints figures as it goes and a table at the end; no verdicts.
#
# The folders are made anew for each size (by one Python process), on an
# ext4 file system in a sparse image under TMPDIR (default /tmp) that is
# removed at the end: making and removing millions of small files there
# takes seconds where the machine's own file system may take many minutes.
# Without loop devices the folders go under TMPDIR itself.
# PONDIX (default build/native/pondix) is the program; scripts/build.sh
# native makes it when it is missing. Needs root (namespaces, the image);
# installs rsync with apt-get when it is missing.
#
# Takes about 3.5 minutes at 100,000 files on 2 cores (shared with other
# work), and 11 to 13 minutes in all with --large, most of them the
# 1,000,000-file join and its rsync.

# ns_c, pid_a and the like are set by name (printf -v).
# shellcheck disable=SC2154
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

usage() { sed -n '/^#   bench/,/^#   --per-folder/p' "$0" | sed 's/^# \{0,1\}//'; }
sizes=(100000)
changes=20
gap=1
per_folder=1000
while (($#)); do
  case $1 in
    --files=*) IFS=, read -r -a sizes <<<"${1#*=}"; shift ;;
    --files) IFS=, read -r -a sizes <<<"${2:?}"; shift 2 ;;
    --large) sizes+=(1000000); shift ;;
    --changes=*) changes=${1#*=}; shift ;;
    --changes) changes=${2:?}; shift 2 ;;
    --gap=*) gap=${1#*=}; shift ;;
    --gap) gap=${2:?}; shift 2 ;;
    --per-folder=*) per_folder=${1#*=}; shift ;;
    --per-folder) per_folder=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
for n in "${sizes[@]}" "$changes" "$per_folder"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a count: $n" >&2; exit 2; }
done
[[ $gap =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "not a number of seconds: $gap" >&2; exit 2; }

started_us=$(now_us)
rsync_port=8730
clock_tick=$(getconf CLK_TCK)
pondix=${PONDIX:-$repo/build/native/pondix}

require_root "the peers run inside network namespaces of their own"
ensure_rsync
if [[ ! -x $pondix ]]; then
  echo "== build"
  "$repo/scripts/build.sh" native
fi

install_scratch_lab change

# The scratch file system: room for four copies of the largest folder, each
# small file in a block and an inode of its own.
largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -1)
make_scratch_fs "$fs" $((5 * largest * 4096 + (2 << 30))) $((5 * largest + 100000))

make_lan pxchg 10.79.0
add_lan_peer c 3
echo "== third peer: $ns_c ($addr_c)"

start_rsyncd "$ns_a" "$addr_a" "$rsync_port" "a=$fs/a"
rsync_url="rsync://$addr_a:$rsync_port/a/"

# Figures by name and size; the table at the end shows them in this order.
declare -A fig
rows=(made scan_a scan_b find scan_ratio find_stat notice arrive bytes packets cpu_a cpu_b
  cpu_mean cpu_idle idle_cpu idle_bytes idle_hour rss_before rss_after join rsync join_ratio rss_c
  restart_a restart_ratio state_size)
declare -A label=(
  [made]="make A's and B's folders (s)"
  [scan_a]="A: start -> N files line (ms)"
  [scan_b]="B: start -> N files line (ms)"
  [find]="find -type f | wc -l (ms)"
  [scan_ratio]="A's scan / find"
  [find_stat]="find -printf '%s %T@' (ms)"
  [notice]="append -> A's change line (ms)"
  [arrive]="append -> B's download line (ms)"
  [bytes]="bytes per change beyond 110"
  [packets]="packets per change"
  [cpu_a]="CPU of A per change (ms)"
  [cpu_b]="CPU of B per change (ms)"
  [cpu_mean]="CPU of A / B per change, mean (ms)"
  [cpu_idle]="idle CPU of A / B over as long (ms)"
  [idle_cpu]="idle CPU of A / B (ms per s)"
  [idle_bytes]="idle traffic on A's link (B/s)"
  [idle_hour]="idle CPU of A (s) / traffic (MB) per hour"
  [rss_before]="RSS of A / B before changes (MiB)"
  [rss_after]="RSS of A / B after changes (MiB)"
  [join]="C joins: start -> all files (s)"
  [rsync]="rsync daemon, same copy (s)"
  [join_ratio]="join / rsync"
  [rss_c]="RSS of C at join end / +5 s (MiB)"
  [restart_a]="A again, with its state -> N files (ms)"
  [restart_ratio]="A's start with state / first start"
  [state_size]="A's state per file (bytes)")

ms_since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) / 1000 }'; }
s_since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
ticks_ms() { awk -v t="$1" -v hz="$clock_tick" 'BEGIN { printf "%.0f", t * 1000 / hz }'; }
# Median with min/max of a blank-separated list.
summary() { awk -v m="$(median_of "$1")" -v s="$(spread_of "$1")" 'BEGIN { printf "%g (%s)", m, s }'; }
# Bytes and packets through eth0 (both ways) in the namespace of process PID.
link_counts() {
  awk '/^ *eth0:/ { sub(/^[^:]*:/, ""); print $1 + $9, $2 + $10 }' "/proc/$1/net/dev"
}
# Takes the counters that a change is measured by: cpu_a, cpu_b, bytes, packets, at.
sample() {
  cpu_a=$(cpu_ticks "$pid_a")
  cpu_b=$(cpu_ticks "$pid_b")
  read -r bytes packets < <(link_counts "$pid_a")
  at=$(now_us)
}

# Starts peer PEER (a, b or c) on its folder and follows its lines that match
# FILTER; sets pid_PEER and fd_PEER, and started to the start's time.
start_followed() {  # PEER FILTER
  started=$(now_us)
  start_peer "$1" "$fs/$1"
  printf -v "pid_$1" %s "$started_pid"
  follow_lines "$work/$1.log" "$started_pid" "$2"
  printf -v "fd_$1" %s "$follow_fd"
}

# The first scan of a started peer, from its start until its count line.
timed_scan() {  # PEER N
  local fd="fd_$1"
  next_line "${!fd}" '▪ [0-9]+ files' 3600
  fig[scan_$1,$2]=$(ms_since "$started" "$line_us")
  echo "$1: $line (${fig[scan_$1,$2]} ms from its start)"
  [[ $line == *"▪ $2 files"* ]] || { echo "$1 does not list $2 files" >&2; exit 1; }
  next_line "${!fd}" 'Ready' 600
}

# A's and B's folders of N files: the same bytes and times in both, a day
# old with a part of a second.
make_folders() {  # N
  local t0
  rm -rf "$fs/a" "$fs/b" "$fs/c" "$fs/r"
  t0=$(now_us)
  python3 - "$1" "$per_folder" "$fs/a" "$fs/b" <<'EOF'
import os, sys, time
count, per, roots = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
stamp = (int(time.time()) - 86400) * 10**9 + 250_000_000
flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
dw, fw = len(str((count - 1) // per)), len(str(per - 1))
for i in range(count):
    d, f = divmod(i, per)
    if f == 0:
        for root in roots:
            os.makedirs(os.path.join(root, "d%0*d" % (dw, d)))
    name = "d%0*d/f%0*d.txt" % (dw, d, fw, f)
    data = os.urandom(100)
    for root in roots:
        fd = os.open(os.path.join(root, name), flags, 0o644)
        os.write(fd, data)
        os.utime(fd, ns=(stamp, stamp))
        os.close(fd)
EOF
  sync  # written back now, not while the peers are timed
  fig[made,$1]=$(s_since "$t0" "$(now_us)")
  echo "made in ${fig[made,$1]} s"
  mkdir "$fs/c" "$fs/r"
}

# Three runs of find over A's folder with ARGS; their median and min/max
# go to fig[KEY,N].
time_find() {  # N KEY ARGS...
  local n=$1 key=$2 t0 times=""
  shift 2
  for _ in 1 2 3; do
    t0=$(now_us)
    find "$fs/a" "$@" | wc -l >/dev/null
    times+=" $(ms_since "$t0" "$(now_us)")"
  done
  fig[$key,$n]=$(summary "$times")
  fig_median=$(median_of "$times")
}

# (4) A and B start one after the other and see each other; find beside
# their first scans.
start_ab() {  # N
  local n=$1 f
  echo "-- (4) first scans, then find"
  start_followed a '▪|▶|△|✓|Up to date|No file list'
  timed_scan a "$n"
  start_followed b '▪|▶|↓|✓|Up to date|No file list'
  timed_scan b "$n"
  for f in fd_a fd_b; do
    next_line "${!f}" '✓ [0-9]+ received|Up to date|No file list' 3600
    [[ $line == *"Up to date"* ]] || echo "warning: the peers did not start in sync: $line"
  done
  echo "A and B see each other, in sync"
  time_find "$n" find -type f
  fig[scan_ratio,$n]=$(ratio "${fig[scan_a,$n]}" "$fig_median")
  echo "find -type f | wc -l: ${fig[find,$n]} ms"
  # find -type f needs no stat of each file (the directory says its type); a
  # scan needs each file's size and time, as this does.
  time_find "$n" find_stat -type f -printf '%s %T@\n'
  echo "find -printf: ${fig[find_stat,$n]} ms"
  sleep 2
  fig[rss_before,$n]="$(rss_mib "$pid_a") / $(rss_mib "$pid_b")"
}

# The peers' own CPU and traffic while nothing changes; sets idle_a and
# idle_b (ticks) and idle_us.
idle_ab() {  # N
  local cpu_a0 cpu_b0 bytes0 at0
  echo "-- idle for 60 s"
  sample
  cpu_a0=$cpu_a cpu_b0=$cpu_b bytes0=$bytes at0=$at
  sleep 60
  sample
  idle_a=$((cpu_a - cpu_a0)) idle_b=$((cpu_b - cpu_b0)) idle_us=$((at - at0))
  fig[idle_cpu,$1]=$(awk -v a=$idle_a -v b=$idle_b -v hz="$clock_tick" -v us=$idle_us \
    'BEGIN { printf "%.1f / %.1f", a * 1e9 / hz / us, b * 1e9 / hz / us }')
  fig[idle_bytes,$1]=$(awk -v b=$((bytes - bytes0)) -v us=$idle_us \
    'BEGIN { printf "%.0f", b * 1e6 / us }')
  fig[idle_hour,$1]=$(awk -v a=$idle_a -v hz="$clock_tick" -v b=$((bytes - bytes0)) \
    -v us=$idle_us 'BEGIN { printf "%.2f / %.2f", a / hz * 3.6e9 / us, b * 3600 / us }')
}

# (5) A started again with the state its first run kept.
restart_a() {  # N
  local n=$1
  echo "-- (5) A again, with its state"
  end_pid "$pid_a"
  exec {fd_a}<&-
  # None from a version that keeps no state.
  fig[state_size,$n]=$( (du -sb "$fs/a/.pondix-state" 2>/dev/null || echo 0) |
    awk -v n="$n" '{ printf "%.0f", $1 / n }')
  start_followed a '▪|▶|✕|Up to date'
  timed_scan a "$n"
  fig[restart_a,$n]=${fig[scan_a,$n]}
  fig[scan_a,$n]=$first_scan_a
  fig[restart_ratio,$n]=$(ratio "${fig[restart_a,$n]}" "$first_scan_a")
  echo "A's start with its state: ${fig[restart_a,$n]} ms (first: $first_scan_a ms)," \
    "state ${fig[state_size,$n]} bytes per file"
}

# (1) The changes on A, each until it has arrived on B and its gap is over.
change_a() {  # N
  local n=$1 i j dw fw name t0 t_notice t_arrive row
  local cpu_a0 cpu_b0 bytes0 packets0 at0 ticks_a=0 ticks_b=0 changes_us=0
  local notice="" arrive="" wire="" packs="" used_a="" used_b=""
  echo "-- (1) $changes changes on A, ${gap} s apart after each has arrived"
  # The widths of the numbers in the names, as the folders were made.
  dw=$(((n - 1) / per_folder))
  dw=${#dw}
  fw=$((per_folder - 1))
  fw=${#fw}
  printf '%-16s %8s %8s %8s %8s %7s %7s\n' file "notice" "arrive" bytes packets "CPU A" "CPU B"
  for i in $(seq "$changes"); do
    # Another file each time, spread over the subfolders.
    j=$(((i * 7919) % n))
    printf -v name 'd%0*d/f%0*d.txt' "$dw" $((j / per_folder)) "$fw" $((j % per_folder))
    sample
    cpu_a0=$cpu_a cpu_b0=$cpu_b bytes0=$bytes packets0=$packets at0=$at
    t0=$(now_us)
    printf '0123456789' >>"$fs/a/$name"
    next_line "$fd_a" "△ ${name//./\\.}\$" 120
    t_notice=$line_us
    next_line "$fd_b" "↓ ${name//./\\.} \\(" 120
    t_arrive=$line_us
    next_line "$fd_b" '✓ [0-9]+ received|Up to date|No file list' 120
    [[ $line == *"✓ 1 received"* ]] || echo "warning: change $i ended with: $line"
    sleep "$gap"
    sample
    row=("$(ms_since "$t0" "$t_notice")" "$(ms_since "$t0" "$t_arrive")"
      $((bytes - bytes0 - 110)) $((packets - packets0))
      "$(ticks_ms $((cpu_a - cpu_a0)))" "$(ticks_ms $((cpu_b - cpu_b0)))")
    printf '%-16s %8s %8s %8s %8s %7s %7s\n' "$name" "${row[@]}"
    notice+=" ${row[0]}" arrive+=" ${row[1]}" wire+=" ${row[2]}" packs+=" ${row[3]}"
    used_a+=" ${row[4]}" used_b+=" ${row[5]}"
    ticks_a=$((ticks_a + cpu_a - cpu_a0)) ticks_b=$((ticks_b + cpu_b - cpu_b0))
    changes_us=$((changes_us + at - at0))
  done
  fig[notice,$n]=$(summary "$notice")
  fig[arrive,$n]=$(summary "$arrive")
  fig[bytes,$n]=$(summary "$wire")
  fig[packets,$n]=$(summary "$packs")
  fig[cpu_a,$n]=$(summary "$used_a")
  fig[cpu_b,$n]=$(summary "$used_b")
  # The ticks of all changes together give the mean to a fraction of a
  # tick; beside it, what the peers spend idle over as long.
  fig[cpu_mean,$n]=$(awk -v a=$ticks_a -v b=$ticks_b -v hz="$clock_tick" -v c="$changes" \
    'BEGIN { printf "%.1f / %.1f", a * 1000 / hz / c, b * 1000 / hz / c }')
  fig[cpu_idle,$n]=$(awk -v a=$idle_a -v b=$idle_b -v hz="$clock_tick" -v c="$changes" \
    -v f="$(awk -v a=$changes_us -v b=$idle_us 'BEGIN { print a / b }')" \
    'BEGIN { printf "%.1f / %.1f", a * f * 1000 / hz / c, b * f * 1000 / hz / c }')
  sleep 2
  fig[rss_after,$n]="$(rss_mib "$pid_a") / $(rss_mib "$pid_b")"
}

# (2, 3) C joins with an empty folder; then rsync makes the same copy.
join_c() {  # N
  local n=$1 got=0 rss_end files t0
  echo "-- (2, 3) C joins with an empty folder"
  start_followed c '✓|Up to date|No file list'
  while ((got < n)); do
    next_line "$fd_c" '✓ [0-9]+ received|Up to date|No file list' $((600 + n / 100))
    echo "c: $line"
    if [[ $line =~ ✓\ ([0-9]+)\ received ]]; then got=$((got + BASH_REMATCH[1])); fi
  done
  rss_end=$(rss_mib "$pid_c")
  fig[join,$n]=$(s_since "$started" "$line_us")
  sleep 5
  fig[rss_c,$n]="$rss_end / $(rss_mib "$pid_c")"
  files=$(find "$fs/c" -type f -name 'f*.txt' | wc -l)
  echo "C has $files files after ${fig[join,$n]} s"
  [[ $files == "$n" ]] || { echo "C should have $n files" >&2; exit 1; }
  end_pid "$pid_c"
  exec {fd_c}<&-

  t0=$(now_us)
  ip netns exec "$ns_c" rsync -a "$rsync_url" "$fs/r/"
  fig[rsync,$n]=$(s_since "$t0" "$(now_us)")
  files=$(find "$fs/r" -type f | wc -l)
  echo "rsync: $files files in ${fig[rsync,$n]} s"
  fig[join_ratio,$n]=$(ratio "${fig[join,$n]}" "${fig[rsync,$n]}")
}

run_size() {  # N
  echo
  echo "== $1 files of 100 bytes, $per_folder in each subfolder"
  make_folders "$1"
  start_ab "$1"
  idle_ab "$1"
  change_a "$1"
  join_c "$1"
  first_scan_a=${fig[scan_a,$1]}
  restart_a "$1"
  end_pid "$pid_a"
  end_pid "$pid_b"
  exec {fd_a}<&- {fd_b}<&-
  rm -rf "$fs/a" "$fs/b" "$fs/c" "$fs/r"
}

for n in "${sizes[@]}"; do run_size "$n"; done

echo
echo "== summary (per change: median (min/max) of $changes; CPU in ${clock_tick} Hz ticks," \
  "so in steps of $((1000 / clock_tick)) ms)"
printf '%-36s' figure
for n in "${sizes[@]}"; do printf ' %22s' "$n files"; done
echo
for r in "${rows[@]}"; do
  printf '%-36s' "${label[$r]}"
  for n in "${sizes[@]}"; do printf ' %22s' "${fig[$r,$n]:-}"; done
  echo
done
echo "whole run: $(s_since "$started_us" "$(now_us)") s"
