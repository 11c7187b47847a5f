#!/usr/bin/env bash
# Builds everything and runs every test: unit tests natively, under ASan and
# UBSan, and as the Windows build under wine; the end-to-end tests; and a
# short fuzzing run of every decoder; and the Debian package's contents.
# Exits non-zero on any failure.
#
# The end-to-end tests mostly wait on the network, so they run beside the
# other builds and tests: those go at a lower priority, so that the peers
# under test keep their pace. Each group's output is printed whole once it
# ends. At the end, a table gives each group's start and length (builds
# included); groups that run beside each other overlap, so the lengths add up
# to more than the whole.
set -uo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEDEBUG=-all
# A fresh wine prefix would offer to install Mono and Gecko; the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
Jobs="$(nproc)"
Start=$SECONDS

Logs="$Root/build/test-logs"
rm -rf "$Logs"
mkdir -p "$Logs"
Failed=()
Background=()  # "pid name" of each group running beside
Times="$Logs/times.tsv"  # name, start and length (ms) of each group, as each ends

now_ms() { local T=${EPOCHREALTIME/[.,]/}; echo $((10#$T / 1000)); }
StartMs=$(now_ms)

# timed NAME COMMAND...: runs the command and adds its start and length to
# Times (one short append each, so groups beside each other may end at once).
timed() {
  local Name="$1" T0 T1 Status=0
  shift
  T0=$(now_ms)
  "$@" || Status=$?
  T1=$(now_ms)
  printf '%s\t%d\t%d\n' "$Name" $((T0 - StartMs)) $((T1 - T0)) >>"$Times"
  return "$Status"
}

# The table of Times, in order of start.
print_times() {
  [[ -s $Times ]] || return 0
  echo "--- time per group (s; groups beside each other overlap)"
  sort -t $'\t' -k2,2n "$Times" | awk -F '\t' '
    { name[NR] = $1; start[NR] = $2; took[NR] = $3; if (length($1) > width) width = length($1) }
    END { for (i = 1; i <= NR; ++i)
            printf "  %-" width "s  start %6.1f  took %6.1f\n", name[i], start[i] / 1000, took[i] / 1000 }'
  echo "  whole run: $((SECONDS - Start)) s"
}

timed "install deps" "$Root/scripts/install-deps.sh" test || exit 1
# OpenSSL and SQLite for the Windows build (once per machine) beside the
# native build: their quiet moments (configuring, linking) fill each other's.
# They go at full priority: the Windows build and its tests under wine are
# the longest chain of the run, and everything else fits beside it.
timed "openssl for windows (beside)" "$Root/scripts/build-openssl-mingw.sh" >/dev/null 2>&1 &
OpensslPid=$!
timed "sqlite for windows (beside)" "$Root/scripts/build-sqlite-mingw.sh" >/dev/null 2>&1 &
SqlitePid=$!
timed "native build" "$Root/scripts/build.sh" native || { print_times; exit 1; }
# A failure shows again, with its output, in the Windows build.
wait "$OpensslPid"
wait "$SqlitePid"

say() { echo "--- $1 ($((SECONDS - Start)) s)"; }

# run NAME COMMAND...: one group, now; its output once it ends.
run() {
  local Name="$1"; shift
  local Log="$Logs/${Name//[^a-z0-9]/_}.log"
  say "$Name"
  if timed "$Name" "$@" >"$Log" 2>&1; then
    cat "$Log"
  else
    cat "$Log"
    Failed+=("$Name")
  fi
}

# beside NAME COMMAND...: one group, started now and waited for by collect.
beside() {
  local Name="$1"; shift
  local Log="$Logs/${Name//[^a-z0-9]/_}.log"
  say "$Name (started)"
  timed "$Name (beside)" "$@" >"$Log" 2>&1 &
  Background+=("$! $Name")
}

collect() {
  local Entry Pid Name
  for Entry in "${Background[@]}"; do
    Pid="${Entry%% *}"
    Name="${Entry#* }"
    if ! wait "$Pid"; then Failed+=("$Name"); fi
    say "$Name (ended)"
    cat "$Logs/${Name//[^a-z0-9]/_}.log"
  done
  Background=()
}

# The Windows peer's end-to-end test waits for the Windows build.
beside "native unit and end-to-end" \
  ctest --test-dir "$Root/build/native" --output-on-failure -j "$((Jobs + 1))" \
        -E '^e2e_windows_peer$'

Low="nice -n 10"
# The ASan and fuzz builds go beside the Windows build: each build has its
# single-threaded moments (configuring, linking), which the other fills.
SanitizedLog="$Logs/asan_and_fuzz_builds.log"
{ timed "asan build (beside)" $Low "$Root/scripts/build.sh" asan &&
  timed "fuzz build (beside)" $Low "$Root/scripts/build.sh" fuzz; } >"$SanitizedLog" 2>&1 &
SanitizedPid=$!
run "windows build" $Low "$Root/scripts/build.sh" win
# Under wine the tests mostly wait on wine itself: they too run beside.
if [[ ! " ${Failed[*]-} " =~ " windows build " ]]; then
  beside "windows unit (wine) and the windows peer end-to-end" bash -c '
    ctest --test-dir "$1/build/win" --output-on-failure || Failed=1
    ctest --test-dir "$1/build/native" --output-on-failure -R "^e2e_windows_peer$" || Failed=1
    exit ${Failed:-0}' windows "$Root"
fi
say "asan and fuzz builds"
if wait "$SanitizedPid"; then
  cat "$SanitizedLog"
else
  cat "$SanitizedLog"
  Failed+=("asan and fuzz builds")
fi
# The unit tests mostly wait on sockets and the disk.
beside "asan unit" $Low ctest --test-dir "$Root/build/asan" --output-on-failure -R '^unit$'
# Again as an unprivileged user, so that access rights really bite.
if id nobody >/dev/null 2>&1 &&
   setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$Root/build/asan/pondix_tests"; then
  beside "asan unit (unprivileged)" $Low setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME=/tmp "$Root/build/asan/pondix_tests" --gtest_brief=1
fi
beside "fuzz smoke" $Low ctest --test-dir "$Root/build/fuzz" --output-on-failure -j "$Jobs"
# Built and its contents checked; never installed here.
run "debian package" $Low "$Root/scripts/package.sh" "$Root/build/native"
collect
print_times

if ((${#Failed[@]})); then
  echo "FAILED: ${Failed[*]}"
  exit 1
fi
echo "All test groups passed ($((SECONDS - Start)) s)."
