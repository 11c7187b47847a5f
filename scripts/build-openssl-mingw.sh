#!/usr/bin/env bash
# Builds OpenSSL's static libraries for the Windows program with mingw-w64, from the Debian
# source package, once per OpenSSL version; later calls reuse the result. Prints the
# installation folder (it holds include/ and lib/) on its last line.
#   PONDIX_DEPS_DIR  where the builds are kept (default ~/.cache/pondix), outside the checkout
set -euo pipefail
DepsDir="${PONDIX_DEPS_DIR:-$HOME/.cache/pondix}"
Sudo=""
[ "$(id -u)" -eq 0 ] || Sudo="sudo"

# Source packages are off by default: a deb-src copy of Debian's main stanza turns them on.
SourcesFile=/etc/apt/sources.list.d/pondix-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null; then
  $Sudo tee "$SourcesFile" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $Sudo apt-get update -qq >&2
fi

# The suite is pinned: the security suite's newer .dsc may be missing from the mirror.
DscUri="$(apt-get source --print-uris -qq openssl/bookworm 2>/dev/null | grep -o "'[^']*\.dsc'" |
          tr -d "'" | head -n1)"
if [ -z "$DscUri" ]; then
  $Sudo apt-get update -qq >&2
  DscUri="$(apt-get source --print-uris -qq openssl/bookworm | grep -o "'[^']*\.dsc'" |
            tr -d "'" | head -n1)"
fi
Version="$(basename "$DscUri" .dsc)"
Version="${Version#openssl_}"
Version="${Version//%7[eE]/\~}"
Prefix="$DepsDir/openssl-mingw-$Version"
if [ -f "$Prefix/lib/libssl.a" ] && [ -f "$Prefix/lib/libcrypto.a" ]; then
  echo "$Prefix"
  exit 0
fi

mkdir -p "$DepsDir"
Work="$(mktemp -d "$DepsDir/openssl-build.XXXXXX")"
trap 'rm -rf "$Work"' EXIT
# The _apt user downloads into this folder; without write access apt runs unsandboxed.
chmod 777 "$Work"
echo "Building OpenSSL $Version for mingw-w64 into $Prefix (a few minutes, once)" >&2
(
  cd "$Work"
  apt-get source --download-only -qq openssl/bookworm >&2
  dpkg-source -x openssl_*.dsc src >/dev/null
  mkdir out
  cd out
  # no-autoload-config: the program never reads an openssl.cnf from a path of this machine.
  perl ../src/Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
    --prefix="$Prefix" --libdir=lib --openssldir="$Prefix/ssl" no-shared no-tests no-module \
    no-legacy no-engine no-dso no-autoload-config no-ui-console no-deprecated no-comp no-srp \
    no-ct no-ocsp no-cms no-ts no-dtls >&2
  make -s -j "${PONDIX_JOBS:-$(nproc)}" build_libs >&2
  # install_dev may end in an error of its own after it has put everything in
  # place; what counts is that the libraries are there.
  make -s install_dev >&2 || true
)
if [ ! -f "$Prefix/lib/libssl.a" ] || [ ! -f "$Prefix/lib/libcrypto.a" ]; then
  echo "build-openssl-mingw.sh: the OpenSSL build left no libraries in $Prefix" >&2
  exit 1
fi
echo "$Prefix"
