# Shared by the benchmark scripts (sourced, not run).

# Runs cleanup (the caller's function) on every exit, also on Ctrl+C, TERM,
# a closed terminal and a closed output (piped into head): without a trap,
# those signals end the script with no EXIT trap run.
install_cleanup() {
  trap run_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  trap 'exit 141' PIPE
}

# Runs cleanup to its end: a failing step, a second Ctrl+C or an output
# that is gone does not cut it short.
run_cleanup() {
  set +e
  trap '' INT TERM HUP PIPE
  cleanup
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

# Installs PACKAGE with apt-get when the command COMMAND is missing.
ensure_command() {  # COMMAND PACKAGE
  command -v "$1" >/dev/null && return
  echo "== installing $2"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2" >/dev/null
}
ensure_rsync() { ensure_command rsync rsync; }

# Makes DIR a scratch ext4 file system of BYTES with room for INODES files:
# a sparse image beside DIR, on a loop device, mounted without atime. Making
# and removing millions of small files there takes seconds where the
# machine's own file system may take many minutes. Without loop devices DIR
# is a plain folder. Sets scratch_dev (empty then); remove_scratch_fs undoes it.
make_scratch_fs() {  # DIR BYTES INODES
  mkdir -p "$1"
  truncate -s "$2" "$1.img"
  scratch_dev=""
  if mkfs.ext4 -q -F -N "$3" -E lazy_itable_init=1,nodiscard "$1.img" &&
    scratch_dev=$(losetup --find --show --direct-io=on "$1.img") &&
    mount -o noatime "$scratch_dev" "$1"; then
    echo "== folders on an ext4 image ($scratch_dev)"
  else
    echo "== no loop device: the folders go to $1"
    if [[ -n $scratch_dev ]]; then losetup -d "$scratch_dev"; fi
    scratch_dev=""
    rm -f "$1.img"
  fi
}

remove_scratch_fs() {  # DIR
  [[ -n ${scratch_dev:-} ]] || return 0
  umount "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
  losetup -d "$scratch_dev" 2>/dev/null || true
  scratch_dev=""
}

# install_lab_cleanup for a script whose folders go on a scratch file system
# at fs, $work/fs (the caller calls make_scratch_fs): makes the folder work
# (pondix-bench-NAME.* under TMPDIR); the cleanup removes the file system too.
install_scratch_lab() {  # NAME
  install_lab_cleanup
  scratch_dev=""
  cleanup() {
    end_started
    if [[ -n $work ]]; then
      remove_scratch_fs "$work/fs"
      rm -rf "$work"
    fi
  }
  work=$(mktemp -d "${TMPDIR:-/tmp}/pondix-bench-$1.XXXXXX")
  fs="$work/fs"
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

# Starts an rsync daemon in the namespace NS on ADDRESS:PORT that serves
# each MODULE=PATH, and waits until it answers; sets rsync_pid. Its
# configuration and logs go to $work; cleanup ends it with the rest in pids.
start_rsyncd() {  # NS ADDRESS PORT MODULE=PATH...
  local ns=$1 address=$2 port=$3 module
  shift 3
  {
    echo "pid file = $work/rsyncd.pid"
    echo "log file = $work/rsyncd.log"
    echo "use chroot = no"
    # No DNS in the namespaces: a reverse lookup of each client would wait for its time-out.
    echo "reverse lookup = no"
    echo "uid = 0"
    echo "gid = 0"
    for module in "$@"; do printf '[%s]\n  path = %s\n' "${module%%=*}" "${module#*=}"; done
  } >"$work/rsyncd.conf"
  ip netns exec "$ns" rsync --daemon --no-detach --address="$address" --port="$port" \
    --config="$work/rsyncd.conf" </dev/null >"$work/rsyncd.out" 2>&1 &
  rsync_pid=$!
  pids+=("$rsync_pid")
  for _ in $(seq 50); do
    ip netns exec "$ns" rsync "rsync://$address:$port/" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "the rsync daemon did not answer:" >&2
  cat "$work/rsyncd.out" >&2
  exit 1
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

# Makes the namespace NAME (removed by end_started) with its loopback up.
add_ns() { namespaces+=("$1"); ip netns add "$1"; ip -n "$1" link set lo up; }

# Makes the namespaces ns_a and ns_b (PREFIXa and PREFIXb with this
# process's id, at SUBNET.1 and SUBNET.2) on a bridge that lives in the
# namespace bridge, and sets those five variables.
make_lan() {  # PREFIX SUBNET
  make_bridge "$1" "$2"
  add_lan_peer a 1
  add_lan_peer b 2
  echo "== peers: $ns_a ($addr_a) and $ns_b ($addr_b) on bridge $bridge"
}

# The bridge alone, in the namespace bridge (PREFIXbr with this process's
# id); add_lan_peer puts peers on it.
make_bridge() {  # PREFIX SUBNET
  lan_prefix=$1 lan_subnet=$2 bridge="$1br$$"
  add_ns "$bridge"
  ip -n "$bridge" link add br0 type bridge
  ip -n "$bridge" link set br0 up
}

# One more peer on the bridge of make_lan or make_bridge: the namespace ns_PEER (PREFIXPEER
# with this process's id) at addr_PEER, SUBNET.N; its end is vPEER there.
add_lan_peer() {  # PEER N
  local ns="$lan_prefix$1$$" addr="$lan_subnet.$2"
  printf -v "ns_$1" %s "$ns"
  printf -v "addr_$1" %s "$addr"
  add_ns "$ns"
  ip -n "$bridge" link add "v$1" type veth peer name eth0 netns "$ns"
  ip -n "$bridge" link set "v$1" master br0 up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default dev eth0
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

# Follows FILE from its first line for as long as process PID lives,
# passing on only the lines that match FILTER (ERE), and sets follow_fd to
# the descriptor that next_line reads. Event-driven, as await_line; and as
# grep drops the rest, a peer that prints a line per file costs the reader
# next to nothing.
declare -A followed_pid
follow_lines() {  # FILE PID FILTER
  exec {follow_fd}< <(tail -n +1 -F --pid="$2" "$1" 2>/dev/null |
    grep --line-buffered -E "$3")
  followed_pid[$follow_fd]=$2
}

# True while process PID runs. One that has ended but is not yet reaped (a
# child of this script that nothing waits for) is no longer running, though
# kill -0, and so tail --pid, still find it.
running() {  # PID
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 1
  [[ $state != Z ]]
}

# Reads lines from descriptor FD (of follow_lines) until one matches PATTERN
# (ERE), for up to SECONDS; sets line, and line_us to when it came by this
# script's clock (microseconds, as now_us). Ends the script with what it
# says when none comes, or at once when the followed process has ended.
next_line() {  # FD PATTERN SECONDS
  local t deadline left fraction status pid=${followed_pid[$1]:-}
  t=$EPOCHREALTIME
  deadline=$((10#${t/./} + $3 * 1000000))
  while :; do
    t=$EPOCHREALTIME
    left=$((deadline - 10#${t/./}))
    ((left > 0)) || break
    # A second at most, then a look whether the process still runs.
    ((left <= 1000000)) || left=1000000
    printf -v fraction %06d $((left % 1000000))
    IFS= read -r -t "$((left / 1000000)).$fraction" -u "$1" line && status=0 || status=$?
    if ((status != 0)); then
      ((status > 128)) || break  # the end of the lines
      if [[ -n $pid ]] && ! running "$pid"; then
        echo "process $pid ended before a line /$2/" >&2
        exit 1
      fi
      continue
    fi
    t=$EPOCHREALTIME
    line_us=$((10#${t/./}))
    [[ $line =~ $2 ]] && return 0
  done
  echo "no line /$2/ within $3 s" >&2
  exit 1
}

# CPU ticks of a process and the children it has reaped.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
