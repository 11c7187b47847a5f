#!/usr/bin/env bash
# Shows Pondix at work on this one machine: two peers, peer-a and peer-b,
# each in a network namespace of its own on a private bridge (never on the
# machine's own network), each syncing a fresh empty folder. Files are made,
# changed and deleted in peer-a's folder while both consoles are shown, each
# line marked with the peer that printed it; each step waits until peer-b's
# folder shows it. Everything it made (peers, namespaces, bridge, folders) is
# removed when it ends, also on Ctrl+C.
#
#   sudo scripts/demo.sh
#
# Builds the program (build/release) when it is missing; PONDIX names
# another. PONDIX_DEMO_PAUSE is the pause in seconds after each step
# (default 2; 0 for a quick run).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

pause_s=${PONDIX_DEMO_PAUSE:-2}
[[ $pause_s =~ ^([0-9]+)(\.([0-9]+))?$ ]] || { echo "PONDIX_DEMO_PAUSE: not seconds: $pause_s" >&2; exit 2; }
# In milliseconds, worked out here once: the waits below run no command
# substitution, in which a Ctrl+C trips bash ("unexpected EOF while looking
# for matching `)'" from the trap, and exit status 2).
pause_fraction=${BASH_REMATCH[3]}000
pause_ms=$((10#${BASH_REMATCH[1]} * 1000 + 10#${pause_fraction:0:3}))
step_timeout_s=60

require_root "each peer runs in a network namespace of its own (try: sudo $0)"
pondix=${PONDIX:-$repo/build/release/pondix}
if [[ ! -x $pondix ]]; then
  echo "== building pondix (the first build takes a few minutes)"
  "$repo/scripts/install-deps.sh" run
  "$repo/scripts/build.sh" release >/dev/null
fi

install_lab_cleanup
shown=()  # the processes that show the consoles
cleanup() {
  local pid i
  echo "== stopping the peers and removing the namespaces, the bridge and the folders"
  end_started
  # They end once their peer has ended and its last lines are shown.
  for pid in "${shown[@]}"; do
    for ((i = 0; i < 20; ++i)); do running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -n $work ]]; then rm -rf "$work"; fi
}
work=$(mktemp -d "${TMPDIR:-/tmp}/pondix-demo.XXXXXX")
mkdir "$work/a" "$work/b"
echo "== folders: $work/a (peer-a) and $work/b (peer-b)"

make_lan pxdemo 10.77.0

# Prints the console of PEER (a or b, started as pid PID), each line marked.
show_console() {  # PEER PID
  tail -n +1 -F -s 0.2 --pid="$2" "$work/$1.log" 2>/dev/null |
    sed -u "s/^/[peer-$1] /" &
  shown+=("$!")
}

# A pause for the reader, in short sleeps so that a signal is taken at once.
pause() {
  local left_ms=$pause_ms
  while ((left_ms > 0)); do
    sleep 0.2
    left_ms=$((left_ms - 200))
  done
}

# Waits until the shell test TEST... holds, for up to step_timeout_s; ends
# the demo when it does not.
wait_until() {  # WHAT TEST...
  local what=$1 i
  shift
  for ((i = 0; i < step_timeout_s * 5; ++i)); do
    if "$@"; then
      echo "== $what"
      return
    fi
    sleep 0.2
  done
  echo "== not within ${step_timeout_s} s: $what" >&2
  exit 1
}
log_has() { grep -q -- "$2" "$work/$1.log"; }
same_file() { cmp -s "$work/a/$1" "$work/b/$1"; }
gone() { [[ ! -e $work/b/$1 ]]; }

start_peer a "$work/a"
show_console a "$started_pid"
start_peer b "$work/b"
show_console b "$started_pid"
see_each_other() { log_has a '● peer-b (' && log_has b '● peer-a ('; }
wait_until "the peers see each other" see_each_other
pause

echo "== peer-a: writing hello.txt"
echo "Hello from peer-a" >"$work/a/hello.txt"
wait_until "peer-b has hello.txt" same_file hello.txt
pause

echo "== peer-a: making notes/todo.txt and notes/ideas.txt"
mkdir "$work/a/notes"
printf '1. try Pondix\n' >"$work/a/notes/todo.txt"
printf 'sync the photos too\n' >"$work/a/notes/ideas.txt"
wait_until "peer-b has notes/todo.txt" same_file notes/todo.txt
wait_until "peer-b has notes/ideas.txt" same_file notes/ideas.txt
pause

echo "== peer-a: adding a line to notes/todo.txt"
printf '2. tell a friend\n' >>"$work/a/notes/todo.txt"
wait_until "peer-b has the new notes/todo.txt" same_file notes/todo.txt
pause

echo "== peer-a: deleting hello.txt"
rm "$work/a/hello.txt"
wait_until "hello.txt is gone from peer-b too" gone hello.txt
pause

echo "== peer-b's folder now:"
# Pondix keeps its state and its trash in the folder too, under .pondix names.
(cd "$work/b" && find . -path './.pondix*' -prune -o -type f -print | sort | sed 's/^/   /')
echo "== done"
