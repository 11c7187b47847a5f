# Shared by the benchmark scripts (sourced, not run).

# Runs cleanup (the caller's function) on every exit, also on Ctrl+C and TERM.
install_cleanup() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Ends process PID: SIGNAL (default TERM), up to 5 s to go, then KILL.
stop_pid() {  # PID [SIGNAL]
  local pid=$1 signal=${2:-TERM}
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Median of numbers given one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median and the min/max of numbers given in one line, blank-separated.
median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }
spread_of() { tr ' ' '\n' <<<"$1" | grep . | sort -g | sed -n '1p;$p' | paste -sd/; }

# Ends the script unless it runs as root (namespaces need it); WHY says what for.
require_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "needs root: $1" >&2
    exit 1
  fi
}

# Installs rsync with apt-get when it is missing.
ensure_rsync() {
  command -v rsync >/dev/null && return
  echo "== installing rsync"
  apt-get update -qq
  apt-get install -y -qq rsync >/dev/null
}

# Makes the folder DATA unless it is there, by the Python program on
# standard input, which gets the folder to fill as its argument. Made aside
# and renamed into place, so that an interrupted run leaves nothing that a
# later run would take as finished.
make_data() {  # DATA WHAT
  echo "== data: $1"
  [[ -d "$1" ]] && return
  echo "making $2..."
  rm -rf "$1.partial"
  python3 - "$1.partial"
  mv "$1.partial" "$1"
}

# Configures the Release build with the benchmarks in BUILD and builds TARGETS.
build_bench() {  # BUILD REPO TARGETS...
  local build=$1 repo=$2
  shift 2
  echo "== build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPONDIX_BENCH=ON \
    -DPONDIX_TESTS=OFF >/dev/null
  ninja -C "$build" "$@"
}

# Two pondix peers on a private bridge: the caller calls install_lab_cleanup
# and make_lan, and sets work and pondix.

# Ends one started process (INT first: pondix then says bye to its peer).
end_pid() {
  kill -INT "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Ends every process in pids and removes every namespace in namespaces.
end_started() {
  local pid ns
  for pid in "${pids[@]}"; do end_pid "$pid"; done
  for ns in "${namespaces[@]}"; do
    # Anything of this run still inside would keep the namespace alive.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Nothing started yet, and end_lab on every exit.
install_lab_cleanup() {
  namespaces=()
  pids=()
  work=""
  cleanup() { end_lab; }
  install_cleanup
}

# The whole cleanup of such a script: end_started, then the folders work
# and dest (when set) are removed.
end_lab() {
  end_started
  if [[ -n "${work:-}" ]]; then rm -rf "$work"; fi
  if [[ -n "${dest:-}" ]]; then rm -rf "$dest"; fi
}

# Makes the namespaces ns_a and ns_b (PREFIXa and PREFIXb with this
# process's id, at SUBNET.1 and SUBNET.2) on a bridge that lives in the
# namespace bridge, and sets those five variables.
make_lan() {  # PREFIX SUBNET
  bridge="$1br$$" ns_a="$1a$$" ns_b="$1b$$" addr_a="$2.1" addr_b="$2.2"
  echo "== peers: $ns_a ($addr_a) and $ns_b ($addr_b) on bridge $bridge"
  add_ns() { namespaces+=("$1"); ip netns add "$1"; ip -n "$1" link set lo up; }
  add_ns "$bridge"
  ip -n "$bridge" link add br0 type bridge
  ip -n "$bridge" link set br0 up
  local peer ns_var addr_var
  for peer in a b; do
    ns_var="ns_$peer" addr_var="addr_$peer"
    add_ns "${!ns_var}"
    ip -n "$bridge" link add "v$peer" type veth peer name eth0 netns "${!ns_var}"
    ip -n "$bridge" link set "v$peer" master br0 up
    ip -n "${!ns_var}" addr add "${!addr_var}/24" dev eth0
    ip -n "${!ns_var}" link set eth0 up
    ip -n "${!ns_var}" route add default dev eth0
  done
}

now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }

# Starts pondix as peer NAME (a or b) on FOLDER, with any further
# arguments; sets started_pid. Its output goes to $work/NAME.log.
start_peer() {
  local peer=$1 folder=$2 ns_var="ns_$1"
  shift 2
  # Emptied here, not by the redirection in the background: a wait begun at
  # once must not find the last run's lines.
  : >"$work/$peer.log"
  ip netns exec "${!ns_var}" "$pondix" --folder "$folder" --name "peer-$peer" "$@" \
    </dev/null >"$work/$peer.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
}

# Waits up to SECONDS until FILE has a line matching PATTERN (ERE). The
# waiting is event-driven (tail follows the file through inotify): a loop of
# greps would take a good share of a small machine's CPU from the peers it
# times.
await_line() {
  local file=$1 pattern=$2 seconds=$3 follower found=0
  exec {follower}< <(exec tail -n +1 -F "$file" 2>/dev/null)
  local tail_pid=$!
  timeout "$seconds" grep -Eq -m1 "$pattern" <&"$follower" && found=1
  kill "$tail_pid" 2>/dev/null || true
  exec {follower}<&-
  if ((!found)); then
    echo "no line /$pattern/ in $file within ${seconds}s:" >&2
    tail -20 "$file" >&2
    exit 1
  fi
}
result_line='✓ [0-9]+ received'
