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

# Configures the Release build with the benchmarks in BUILD and builds TARGETS.
build_bench() {  # BUILD REPO TARGETS...
  local build=$1 repo=$2
  shift 2
  echo "== build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPONDIX_BENCH=ON \
    -DPONDIX_TESTS=OFF >/dev/null
  ninja -C "$build" "$@"
}
