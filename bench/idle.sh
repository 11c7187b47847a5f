#!/usr/bin/env bash
# What peers cost while nothing changes: the regular check each peer makes
# of every other (every 30 s), the hellos, the timers. N pondix peers, each
# in a network namespace of its own on one private bridge, each with the
# same folder of F files (the same bytes and times, so nothing syncs), are
# left until every one has compared its list with every other; then, over T
# seconds, per peer:
#   CPU   utime + stime of the whole process (/proc/PID/stat), before and after;
#   TCP   the bytes of TCP packets through its eth0, in and out (IP lengths,
#         counted by nftables in its namespace): all of it the regular check,
#         as nothing else is asked while the folders are alike;
#   UDP   the same for UDP: the hellos, every peer's broadcasts heard;
#   RSS   VmRSS at the end.
# Each is printed per peer per hour, with the mean and the largest; no
# verdicts. Beside them runs p0, with the same folder but alone on a link of
# its own: its CPU is what a peer spends with no other to check, hear or
# answer (timers, its own hellos), and the mean beyond it is printed too. The goal it is held against: under 1 MB of TCP and 1 s of CPU
# per peer per hour, at 100,000 files with 10 peers.
#
#   bench/idle.sh [--peers N] [--files F] [--seconds T] [--per-folder N]
#
#   --peers N        peers (default 10; 1 gives what a peer costs alone)
#   --files F        files of 100 bytes in each peer's folder (default 100000)
#   --seconds T      the measured stretch (default 120)
#   --per-folder N   files in each subfolder (default 1000)
#
# One folder is made (by one Python process) and the others are hard-linked
# trees of it (cp -al), on an ext4 image under TMPDIR (default /tmp) that is
# removed at the end. PONDIX (default build/native/pondix) is the program;
# scripts/build.sh native makes it when it is missing. Needs root
# (namespaces, nftables, the image); installs nftables with apt-get when nft
# is missing. The load average is printed before and after: on a shared
# machine, others' work shows in the CPU figures only as a slower scan, but
# a busy machine may stretch the time to idle.

# ns_p1, pid_p1 and the like are set by name (printf -v).
# shellcheck disable=SC2154
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

usage() { sed -n '/^#   bench/,/^#   --per-folder/p' "$0" | sed 's/^# \{0,1\}//'; }
peers=10
files=100000
seconds=120
per_folder=1000
while (($#)); do
  case $1 in
    --peers=*) peers=${1#*=}; shift ;;
    --peers) peers=${2:?}; shift 2 ;;
    --files=*) files=${1#*=}; shift ;;
    --files) files=${2:?}; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --per-folder=*) per_folder=${1#*=}; shift ;;
    --per-folder) per_folder=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
for n in "$peers" "$files" "$seconds" "$per_folder"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a count: $n" >&2; exit 2; }
done
((peers <= 250)) || { echo "--peers: 1 to 250" >&2; exit 2; }

clock_tick=$(getconf CLK_TCK)
pondix=${PONDIX:-$repo/build/native/pondix}

require_root "the peers run inside network namespaces of their own"
ensure_command nft nftables
if [[ ! -x $pondix ]]; then
  echo "== build"
  "$repo/scripts/build.sh" native
fi

install_scratch_lab idle
# One block and inode per file, the rest hard links: a directory entry each.
make_scratch_fs "$fs" $((files * 4096 + peers * files * 64 + (1 << 30))) $((files + 100000))

echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== $peers folders of $files files of 100 bytes, $per_folder in each subfolder"
t0=$(now_us)
python3 - "$files" "$per_folder" "$fs/p1" <<'EOF'
import os, sys
count, per, root = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
stamp = (int(__import__("time").time()) - 86400) * 10**9 + 250_000_000
dw, fw = len(str((count - 1) // per)), len(str(per - 1))
for i in range(count):
    d, f = divmod(i, per)
    if f == 0:
        os.makedirs(os.path.join(root, "d%0*d" % (dw, d)))
    fd = os.open(os.path.join(root, "d%0*d/f%0*d.txt" % (dw, d, fw, f)),
                 os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, os.urandom(100))
    os.utime(fd, ns=(stamp, stamp))
    os.close(fd)
EOF
for i in 0 $(seq 2 "$peers"); do cp -al "$fs/p1" "$fs/p$i"; done
sync
echo "made in $(awk -v us=$(($(now_us) - t0)) 'BEGIN { printf "%.1f", us / 1e6 }') s"

# Counters of the TCP and UDP bytes through eth0 of namespace NS, both ways.
count_traffic() {  # NS
  ip netns exec "$1" nft -f - <<'EOF'
table inet idle {
  counter tcp_in {}
  counter tcp_out {}
  counter udp_in {}
  counter udp_out {}
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "eth0" meta l4proto tcp counter name tcp_in
    iifname "eth0" meta l4proto udp counter name udp_in
  }
  chain output {
    type filter hook output priority 0; policy accept;
    oifname "eth0" meta l4proto tcp counter name tcp_out
    oifname "eth0" meta l4proto udp counter name udp_out
  }
}
EOF
}

# "tcp_in tcp_out udp_in udp_out" bytes of namespace NS so far.
traffic() {  # NS
  ip netns exec "$1" nft list counters table inet idle |
    awk '$1 == "counter" { name = $2 } $3 == "bytes" { bytes[name] = $4 }
      END { print bytes["tcp_in"], bytes["tcp_out"], bytes["udp_in"], bytes["udp_out"] }'
}

make_bridge pxidle "10.$(($$ % 200 + 20)).$(($$ / 200 % 250 + 1))"
for i in $(seq "$peers"); do
  add_lan_peer "p$i" "$i"
  ns="ns_p$i"
  count_traffic "${!ns}"
done
# Beside them, p0 alone on a link of its own: what a peer costs with no
# other to check, hear or answer.
add_lan_peer p0 254
ip -n "$bridge" link set vp0 nomaster
count_traffic "$ns_p0"
echo "== $peers peers on bridge $bridge, and p0 alone"

t0=$(now_us)
for i in $(seq 0 "$peers"); do
  start_peer "p$i" "$fs/p$i"
  printf -v "pid_p$i" %s "$started_pid"
done

# Idle once each peer is ready and has ended a run against every other. Its
# lines are counted every 2 s: a follower per peer would cost more than that.
results='✓ [0-9]+ received|Up to date|No file list'
limit_s=$((600 + files * peers / 500))
while :; do
  behind=0
  for i in $(seq 0 "$peers"); do
    pid="pid_p$i" others=$((i ? peers - 1 : 0))
    running "${!pid}" || { echo "peer-p$i has ended:" >&2; tail -20 "$work/p$i.log" >&2; exit 1; }
    grep -q '▶ Ready' "$work/p$i.log" &&
      (($(grep -cE "$results" "$work/p$i.log") >= others)) || behind=$((behind + 1))
  done
  ((behind)) || break
  if (($(now_us) - t0 > limit_s * 1000000)); then
    echo "$behind peers not idle within $limit_s s" >&2
    exit 1
  fi
  sleep 2
done
echo "== idle $(awk -v us=$(($(now_us) - t0)) 'BEGIN { printf "%.1f", us / 1e6 }') s after the start"
if grep -qE '✓ [1-9][0-9]* received|↓' "$work"/p*.log; then
  echo "warning: files went between peers before the measure: the folders were not alike"
fi

echo "== measuring for $seconds s (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
declare -A cpu0 net0
for i in $(seq 0 "$peers"); do
  pid="pid_p$i" ns="ns_p$i"
  cpu0[$i]=$(cpu_ticks "${!pid}")
  net0[$i]=$(traffic "${!ns}")
done
m0=$(now_us)
sleep "$seconds"
m1=$(now_us)
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -qE '✓ [1-9][0-9]* received|↓' "$work"/p*.log; then
  echo "warning: files went between peers: the figures hold more than the check"
fi

echo
echo "per peer per hour (CPU in ${clock_tick} Hz ticks: steps of $(awk -v s="$seconds" \
  -v hz="$clock_tick" 'BEGIN { printf "%.2f", 3600 / s / hz }') s per hour here)"
printf '%-9s %9s %12s %12s %12s %9s\n' peer "CPU (s)" "TCP in+out" "TCP out" "UDP in+out" "RSS"
printf '%-9s %9s %12s %12s %12s %9s\n' "" "" "(MB)" "(MB)" "(MB)" "(MiB)"
# Per hour, "CPU TCP TCP-out UDP RSS" of peer p$1.
figures() {  # I
  local pid="pid_p$1" ns="ns_p$1"
  awk -v c0="${cpu0[$1]}" -v c1="$(cpu_ticks "${!pid}")" -v n0="${net0[$1]}" \
    -v n1="$(traffic "${!ns}")" -v hz="$clock_tick" -v us=$((m1 - m0)) \
    -v rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/${!pid}/status")" 'BEGIN {
      split(n0, a, " "); split(n1, b, " "); h = 3.6e9 / us
      printf "%.2f %.3f %.3f %.3f %.1f\n", (c1 - c0) / hz * h,
        (b[1] - a[1] + b[2] - a[2]) * h / 1e6, (b[2] - a[2]) * h / 1e6,
        (b[3] - a[3] + b[4] - a[4]) * h / 1e6, rss / 1024 }'
}
alone=$(figures 0)
rows=$(for i in $(seq "$peers"); do echo "p$i $(figures "$i")"; done)
{
  printf '%s\n' "$rows"
  printf '%s\n' "$rows" | awk '{ for (k = 2; k <= NF; ++k) { s[k] += $k; if ($k > m[k]) m[k] = $k } }
    END {
      printf "mean"; for (k = 2; k <= NF; ++k) printf " %.3f", s[k] / NR; print ""
      printf "largest"; for (k = 2; k <= NF; ++k) printf " %s", m[k]; print ""
    }'
  echo "p0-alone $alone"
} | awk '{ printf "%-9s %9.2f %12.3f %12.3f %12.3f %9.1f\n", $1, $2, $3, $4, $5, $6 }'
mean_cpu=$(printf '%s\n' "$rows" | awk '{ s += $2 } END { printf "%.2f", s / NR }')
echo
echo "CPU of a peer beyond what p0 spends alone (the checks, hearing and answering the" \
  "others): $(awk -v a="$mean_cpu" -v b="${alone%% *}" 'BEGIN { printf "%.2f", a - b }') s per hour"
echo
echo "goal: under 1 MB of TCP and 1 s of CPU per peer per hour (100,000 files, 10 peers);"
echo "this run: $files files, $peers peers, $seconds s measured"
