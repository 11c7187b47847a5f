#!/usr/bin/env bash
# Builds one or more configurations into build/<name>:
#   release  the program alone, optimised (what run.sh starts)
#   native   the program and its unit tests
#   asan     the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   win      the Windows program and unit tests (mingw-w64)
#   fuzz     the libFuzzer targets (clang)
set -euo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
Jobs="$(nproc)"

configure_and_build() {
  local Name="$1"; shift
  cmake -S "$Root" -B "$Root/build/$Name" -G Ninja "$@" >/dev/null
  ninja -C "$Root/build/$Name" -j "$Jobs"
}

# Line tables only (backtraces name the function and line; the package is
# stripped anyway): full debug info takes a quarter of the build.
LineTables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

for Config in "${@:-native}"; do
  case "$Config" in
    release) configure_and_build release -DCMAKE_BUILD_TYPE=Release -DPONDIX_TESTS=OFF ;;
    native) configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LineTables[@]}" ;;
    asan) configure_and_build asan -DCMAKE_BUILD_TYPE=Debug -DPONDIX_SANITIZE=ON "${LineTables[@]}" ;;
    # The Windows program and tests run under wine, where no debugger looks.
    win) configure_and_build win -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
           -DCMAKE_TOOLCHAIN_FILE="$Root/cmake/mingw-w64.cmake" \
           -DPONDIX_OPENSSL_MINGW="$("$Root/scripts/build-openssl-mingw.sh" | tail -n1)" \
           -DPONDIX_SQLITE_MINGW="$("$Root/scripts/build-sqlite-mingw.sh" | tail -n1)" ;;
    fuzz) configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPONDIX_FUZZ=ON \
            -DPONDIX_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            "${LineTables[@]}" ;;
    *) echo "unknown configuration: $Config" >&2; exit 2 ;;
  esac
done
