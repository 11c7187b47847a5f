#!/usr/bin/env bash
# Builds one or more configurations into build/<name>:
#   release  the program alone, optimised and hardened (what run.sh starts and
#            package.sh packs)
#   native   the program and its unit tests, hardened as the release (the test
#            command packs this program)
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

# Debian's hardening (stack protector, _FORTIFY_SOURCE, format checks, relro
# and bind-now; the compiler makes PIE by default), as a package build gets it.
# CMake has no CPPFLAGS: they go with the compiler flags. The flags come first,
# so the build type's own -O and -g still win.
debian_flags() {
  local Maint="$1" Cpp C Cxx Ld
  Cpp="$(cd "$Root" && DEB_BUILD_MAINT_OPTIONS="$Maint" dpkg-buildflags --get CPPFLAGS)"
  C="$(cd "$Root" && DEB_BUILD_MAINT_OPTIONS="$Maint" dpkg-buildflags --get CFLAGS)"
  Cxx="$(cd "$Root" && DEB_BUILD_MAINT_OPTIONS="$Maint" dpkg-buildflags --get CXXFLAGS)"
  Ld="$(cd "$Root" && DEB_BUILD_MAINT_OPTIONS="$Maint" dpkg-buildflags --get LDFLAGS)"
  Flags=("-DCMAKE_C_FLAGS=$Cpp $C" "-DCMAKE_CXX_FLAGS=$Cpp $Cxx"
         "-DCMAKE_EXE_LINKER_FLAGS=$Ld" "-DCMAKE_SHARED_LINKER_FLAGS=$Ld")
}

for Config in "${@:-native}"; do
  case "$Config" in
    release) debian_flags hardening=+all
             configure_and_build release -DCMAKE_BUILD_TYPE=Release -DPONDIX_TESTS=OFF "${Flags[@]}" ;;
    # Without the source paths mapped, ccache (CCACHE_BASEDIR) shares objects
    # between checkouts.
    native) debian_flags "hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LineTables[@]}" \
              "${Flags[@]}" ;;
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
