#!/usr/bin/env bash
# Builds everything and runs every test: unit tests natively, under ASan and
# UBSan, and as the Windows build under wine; the end-to-end tests; and a
# short fuzzing run of every decoder; and the Debian package's contents.
# Exits non-zero on any failure.
set -uo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEDEBUG=-all
# A fresh wine prefix would offer to install Mono and Gecko; the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="

"$Root/scripts/install-deps.sh" test || exit 1
"$Root/scripts/build.sh" native asan win fuzz || exit 1

Failed=()
run() {
  local Name="$1"; shift
  echo "=== $Name"
  if ! "$@"; then Failed+=("$Name"); fi
}

run "native unit and end-to-end" ctest --test-dir "$Root/build/native" --output-on-failure
run "asan unit" ctest --test-dir "$Root/build/asan" --output-on-failure -R '^unit$'
# Again as an unprivileged user, so that access rights really bite.
if id nobody >/dev/null 2>&1 &&
   setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$Root/build/asan/pondix_tests"; then
  run "asan unit (unprivileged)" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME=/tmp "$Root/build/asan/pondix_tests" --gtest_brief=1
fi
run "windows unit (wine)" ctest --test-dir "$Root/build/win" --output-on-failure
run "fuzz smoke" ctest --test-dir "$Root/build/fuzz" --output-on-failure
# Built and its contents checked; never installed here.
run "debian package" "$Root/scripts/package.sh"

if ((${#Failed[@]})); then
  echo "FAILED: ${Failed[*]}"
  exit 1
fi
echo "All test groups passed."
