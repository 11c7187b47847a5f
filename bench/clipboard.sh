#!/usr/bin/env bash
# Clipboard benchmark: two peers with --clipboard, each in a network
# namespace of its own with its own Xvfb display, on one private bridge.
#
#   bench/clipboard.sh
#
# (a) latency: a text copied with xclip on A until xclip reads it back from
#     B's clipboard; COPIES (default 20) copies, median, min and max. B's
#     clipboard is looked at every few milliseconds, each look a whole xclip
#     run (a few ms, included in the figure).
# (b) idle CPU: the CPU time of A (clipboard shared) over IDLE_SECONDS
#     (default 60) with nothing copied, beside a third peer without
#     --clipboard over the same seconds; the difference is the watcher's.
# Figures only: the goals (median under 400 ms, idle under 0.5 % of one
# core) are printed beside them, nothing fails on them. Needs root.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build/bench"
copies=${COPIES:-20}
idle_seconds=${IDLE_SECONDS:-60}
subnet="10.78.$(($$ % 250))"

namespaces=()
pids=()
work=""

cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  pids=()
  # Peers first, then the bridge that holds the other ends of their links.
  for ((i = ${#namespaces[@]} - 1; i >= 0; i--)); do
    ns=${namespaces[i]}
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null || true
  done
  namespaces=()
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_cleanup

require_root "pondix runs inside network namespaces of its own"
for tool in Xvfb xclip ip; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh bench)" >&2; exit 1; }
done
build_bench "$build" "$repo" -j2 pondix
work=$(mktemp -d /tmp/pondix-bench-clip.XXXXXX)

bridge="pxclipbr$$"
ip netns add "$bridge"
namespaces+=("$bridge")
ip -n "$bridge" link add br0 type bridge
ip -n "$bridge" link set br0 up
# Peer N gets namespace pxclipN-PID and address $subnet.N.
make_peer() {
  local n=$1 ns="pxclip$1-$$"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$bridge" link add "v$n" type veth peer name eth0 netns "$ns"
  ip -n "$bridge" link set "v$n" master br0 up
  ip -n "$ns" addr add "$subnet.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add default dev eth0
}

# Starts Xvfb in namespace NS; sets display to its DISPLAY value.
start_display() {
  local ns=$1 log="$work/xvfb-$1"
  ip netns exec "$ns" Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 64x64x24 \
    </dev/null >"$log" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do
    [[ -s "$log" ]] && break
    sleep 0.1
  done
  display=":$(head -n1 "$log")"
  [[ $display != ":" ]] || { echo "Xvfb gave no display in $ns" >&2; exit 1; }
}

# Starts pondix in namespace NS with DISPLAY D and the other arguments.
start_pondix() {
  local ns=$1 d=$2 name=$3
  shift 3
  mkdir -p "$work/$name"
  DISPLAY=$d ip netns exec "$ns" "$build/pondix" --folder "$work/$name" --name "$name" "$@" \
    </dev/null >"$work/$name.log" 2>&1 &
  pids+=($!)
  pondix_pid=$!
}

wait_for_line() {  # FILE PATTERN SECONDS
  for _ in $(seq $(($3 * 10))); do
    grep -Eq "$2" "$1" && return 0
    sleep 0.1
  done
  echo "no line matching '$2' in $1:" >&2
  cat "$1" >&2
  exit 1
}

echo "== peers"
make_peer 1
make_peer 2
make_peer 3
ns_a="pxclip1-$$" ns_b="pxclip2-$$" ns_c="pxclip3-$$"
start_display "$ns_a"
display_a=$display
start_display "$ns_b"
display_b=$display
start_pondix "$ns_a" "$display_a" alpha --clipboard
pid_a=$pondix_pid
start_pondix "$ns_b" "$display_b" beta --clipboard
start_pondix "$ns_c" "" gamma
pid_c=$pondix_pid
wait_for_line "$work/alpha.log" 'beta \(' 20
wait_for_line "$work/beta.log" 'alpha \(' 20
echo "alpha and beta share the clipboard; gamma does not"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
paste_b() { DISPLAY=$display_b ip netns exec "$ns_b" xclip -selection clipboard -o 2>/dev/null || true; }

echo "== latency, $copies copies (ms from the copy on alpha to the text on beta's clipboard)"
latencies=()
for i in $(seq "$copies"); do
  text="copy $i of $$ at $(date +%s%N)"
  printf '%s' "$text" >"$work/text"
  start=$(now_ms)
  # xclip keeps the selection until the next copy takes it, then ends.
  DISPLAY=$display_a ip netns exec "$ns_a" xclip -quiet -selection clipboard -i "$work/text" \
    </dev/null >/dev/null 2>&1 &
  pids+=($!)
  got=""
  for _ in $(seq 1000); do
    [[ $(paste_b) == "$text" ]] && { got=1; break; }
    sleep 0.005
  done
  [[ -n $got ]] || { echo "copy $i never reached beta" >&2; cat "$work/beta.log" >&2; exit 1; }
  latencies+=($(($(now_ms) - start)))
  printf '%s ' "${latencies[-1]}"
  # Past the quiet time, so that each copy is sent at once.
  sleep 0.7
done
echo
median_ms=$(printf '%s\n' "${latencies[@]}" | median)
minmax=$(printf '%s\n' "${latencies[@]}" | sort -g | sed -n '1p;$p' | paste -sd/)

echo "== idle CPU over $idle_seconds s"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
a0=$(cpu_ticks "$pid_a")
c0=$(cpu_ticks "$pid_c")
sleep "$idle_seconds"
a1=$(cpu_ticks "$pid_a")
c1=$(cpu_ticks "$pid_c")
percent() { awk -v t="$1" -v hz="$hz" -v s="$idle_seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }'; }
idle_a=$(percent $((a1 - a0)))
idle_c=$(percent $((c1 - c0)))
idle_watch=$(awk -v a="$idle_a" -v c="$idle_c" 'BEGIN { d = a - c; printf "%.3f", d < 0 ? 0 : d }')

echo
echo "== summary"
printf '%-44s %10s %12s %10s\n' "figure" "value" "min/max" "goal"
printf '%-44s %8s ms %12s %10s\n' "copy to paste, median of $copies" "$median_ms" "$minmax" "< 400 ms"
printf '%-44s %9s%% %12s %10s\n' "idle CPU, peer with --clipboard" "$idle_a" "" ""
printf '%-44s %9s%% %12s %10s\n' "idle CPU, peer without" "$idle_c" "" ""
printf '%-44s %9s%% %12s %10s\n' "idle CPU of the watcher (difference)" "$idle_watch" "" "< 0.5 %"
echo "(CPU in per cent of one core; clock ticks of 1/$hz s)"
