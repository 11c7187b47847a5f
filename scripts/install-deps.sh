#!/usr/bin/env bash
# Installs the Debian packages Pondix needs, only those that are missing,
# then checks that every command the chosen set needs is on the PATH.
#   install-deps.sh run    what building and running the native program needs
#   install-deps.sh test   everything the full test run needs (Windows build, wine, fuzzing,
#                          X servers for the clipboard)
#   install-deps.sh bench  what the benchmarks compare against or drive
set -euo pipefail

# libxcb and XFixes: the X11 clipboard; pkg-config finds them for CMake.
# dpkg-dev's dpkg-buildflags gives the hardening flags of every build.
Packages=(g++ cmake ninja-build libssl-dev libsqlite3-dev pkg-config libxcb1-dev libxcb-xfixes0-dev
          dpkg-dev)
Commands=(g++ cmake ninja python3 pkg-config dpkg-buildflags)
case "${1:-run}" in
  run) ;;
  test)
    # wine64 alone (without its recommended packages) brings no wine command.
    # dpkg-dev, make and perl build OpenSSL for the Windows program from
    # Debian's source package (scripts/build-openssl-mingw.sh); dpkg-dev's
    # dpkg-shlibdeps also computes the Debian package's dependencies, and
    # lintian checks the package built from them, mandoc its manual page.
    # tcl generates SQLite's amalgamation for the Windows program
    # (scripts/build-sqlite-mingw.sh).
    Packages+=(googletest g++-mingw-w64-x86-64-posix wine64 wine clang libclang-rt-14-dev
               iproute2 util-linux xvfb xclip dpkg-dev make perl lintian mandoc tcl)
    Commands+=(x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar
               x86_64-w64-mingw32-ranlib wine wineserver clang++ ip setpriv Xvfb xclip
               dpkg-source make perl dpkg-shlibdeps dpkg-deb cpack gzip lintian mandoc tclsh) ;;
  bench)
    Packages+=(iproute2 rsync xvfb xclip nftables)
    Commands+=(ip rsync Xvfb xclip nft) ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac
command -v python3 >/dev/null || Packages+=(python3)

Missing=()
for Package in "${Packages[@]}"; do
  dpkg-query -W -f='${Status}' "$Package" 2>/dev/null | grep -q 'install ok installed' || Missing+=("$Package")
done
if ((${#Missing[@]})); then
  echo "Installing: ${Missing[*]}"
  Sudo=""
  [ "$(id -u)" -eq 0 ] || Sudo="sudo"
  $Sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $Sudo apt-get install -y -qq --no-install-recommends "${Missing[@]}" >/dev/null
fi

Absent=()
for Command in "${Commands[@]}"; do
  command -v "$Command" >/dev/null || Absent+=("$Command")
done
if ((${#Absent[@]})); then
  echo "install-deps.sh: commands still missing after installing: ${Absent[*]}" >&2
  exit 1
fi
# lintian is a Perl program that loads many modules: on the PATH is not enough.
if [ "${1:-run}" = test ] && ! lintian --version >/dev/null 2>&1; then
  echo "install-deps.sh: lintian is installed but does not start" >&2
  exit 1
fi
