#!/usr/bin/env bash
# Builds the Debian package and checks what it holds: the program (built with
# Debian's hardening flags), the manual page, the systemd user unit, copyright
# and changelog, and runtime dependencies computed by dpkg-shlibdeps; then
# lintian, pedantic tags included, and mandoc on the manual page. Installs nothing.
#   package.sh          build the release (scripts/build.sh release) and pack it
#                       into build/release; prints the package's path last
#   package.sh DIR      pack and check the program of an existing build folder instead
#                       (the test command's native build, hardened alike: it spares a build)
set -euo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -gt 0 ]; then
  Build="$(cd "$1" && pwd)"
  ninja -C "$Build" -j "$(nproc)" pondix pondix_docs >/dev/null
else
  Build="$Root/build/release"
  "$Root/scripts/build.sh" release >/dev/null
fi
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
# The X libraries are linked at start (the clipboard is optional at run time,
# not at load time), so they are dependencies like the others.
for Library in libc6 libssl3 libsqlite3-0 libxcb1 libxcb-xfixes0 libstdc++6; do
  if ! grep -q "\b$Library\b" <<<"$Depends"; then
    echo "package.sh: $Library missing from Depends: $Depends" >&2
    exit 1
  fi
done
# The program as packed: position-independent, relro with every symbol bound
# at start, stack protector and fortified calls (lintian tells no bind-now).
Unpacked="$(mktemp -d)"
trap 'rm -rf "$Unpacked"' EXIT
dpkg-deb -x "$Deb" "$Unpacked"
Program="$Unpacked/usr/bin/pondix"
Headers="$(readelf -lW "$Program")"
Dynamic="$(readelf -d "$Program")"
Symbols="$(readelf -W --dyn-syms "$Program")"
Missing=()
grep -q GNU_RELRO <<<"$Headers" || Missing+=(relro)
grep -q 'FLAGS_1.*NOW.*PIE' <<<"$Dynamic" || Missing+=("bind-now and PIE")
grep -q '__stack_chk_fail' <<<"$Symbols" || Missing+=("stack protector")
grep -q '__[a-z]*_chk@' <<<"$Symbols" || Missing+=("fortified functions")
if ((${#Missing[@]})); then
  echo "package.sh: the program lacks hardening: ${Missing[*]}" >&2
  exit 1
fi
# The manual page as mandoc reads it: style notes included, any of them fails.
if command -v mandoc >/dev/null; then
  mandoc -T lint -W style "$Root/doc/pondix.1"
fi
if command -v lintian >/dev/null; then
  # Errors and warnings fail the check; informational and pedantic tags are shown.
  lintian --pedantic --display-info --fail-on error,warning "$Deb"
fi
echo "$Deb"
