#!/usr/bin/env bash
# Builds the Debian package into build/package and checks what it holds:
# the program, the manual page, the systemd user unit, copyright and changelog,
# and runtime dependencies computed by dpkg-shlibdeps. Installs nothing.
#   package.sh          build (Release) and check; prints the package's path last
#   package.sh DIR      pack and check the program of an existing build folder instead
#                       (the test command's, which holds the same files: it spares a build)
set -euo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -gt 0 ]; then
  Build="$(cd "$1" && pwd)"
else
  Build="$Root/build/package"
  cmake -S "$Root" -B "$Build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPONDIX_TESTS=OFF >/dev/null
fi
ninja -C "$Build" -j "$(nproc)" pondix pondix_docs >/dev/null
rm -f "$Build"/pondix_*.deb
(cd "$Build" && cpack -G DEB >/dev/null)
Deb="$(ls "$Build"/pondix_*.deb)"

Listed="$(dpkg-deb -c "$Deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort)"
Expected="$(printf '%s\n' /usr/bin/pondix /usr/lib/systemd/user/pondix.service \
  /usr/share/doc/pondix/changelog.gz /usr/share/doc/pondix/copyright \
  /usr/share/man/man1/pondix.1.gz | sort)"
if [ "$Listed" != "$Expected" ]; then
  printf 'package.sh: unexpected file list:\n%s\nexpected:\n%s\n' "$Listed" "$Expected" >&2
  exit 1
fi
Depends="$(dpkg-deb -f "$Deb" Depends)"
for Library in libc6 libssl3 libxcb1 libxcb-xfixes0 libstdc++6; do
  if ! grep -q "\b$Library\b" <<<"$Depends"; then
    echo "package.sh: $Library missing from Depends: $Depends" >&2
    exit 1
  fi
done
if command -v lintian >/dev/null; then
  # Errors fail the check; warnings are shown.
  lintian --fail-on error "$Deb"
fi
echo "$Deb"
