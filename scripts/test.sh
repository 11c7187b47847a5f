#!/usr/bin/env bash
# Builds everything and runs every test: unit tests natively, under ASan and
# UBSan, and as the Windows build under wine; the end-to-end tests; and a
# short fuzzing run of every decoder; and the Debian package's contents.
# Exits non-zero on any failure.
#
# The end-to-end tests mostly wait on the network, so they run beside the
# other builds and tests: those go at a lower priority, so that the peers
# under test keep their pace. Each group's output is printed whole once it
# ends.
set -uo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEDEBUG=-all
# A fresh wine prefix would offer to install Mono and Gecko; the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
Jobs="$(nproc)"
Start=$SECONDS

"$Root/scripts/install-deps.sh" test || exit 1
# OpenSSL and SQLite for the Windows build (once per machine) beside the
# native build: their quiet moments (configuring, linking) fill each other's.
"$Root/scripts/build-openssl-mingw.sh" >/dev/null 2>&1 &
OpensslPid=$!
"$Root/scripts/build-sqlite-mingw.sh" >/dev/null 2>&1 &
SqlitePid=$!
"$Root/scripts/build.sh" native || exit 1
# A failure shows again, with its output, in the Windows build.
wait "$OpensslPid"
wait "$SqlitePid"

Logs="$Root/build/test-logs"
rm -rf "$Logs"
mkdir -p "$Logs"
Failed=()
Background=()  # "pid name" of each group running beside

say() { echo "--- $1 ($((SECONDS - Start)) s)"; }

# run NAME COMMAND...: one group, now; its output once it ends.
run() {
  local Name="$1"; shift
  local Log="$Logs/${Name//[^a-z0-9]/_}.log"
  say "$Name"
  if "$@" >"$Log" 2>&1; then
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
  "$@" >"$Log" 2>&1 &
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
$Low bash -c '"$1/scripts/build.sh" asan && "$1/scripts/build.sh" fuzz' builds "$Root" \
  >"$SanitizedLog" 2>&1 &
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

if ((${#Failed[@]})); then
  echo "FAILED: ${Failed[*]}"
  exit 1
fi
echo "All test groups passed ($((SECONDS - Start)) s)."
