#!/usr/bin/env bash
# Builds OpenSSL's static libraries for the Windows program with mingw-w64, from the Debian
# source package, once per OpenSSL version; later calls reuse the result. Prints the
# installation folder (it holds include/ and lib/) on its last line.
#   PONDIX_DEPS_DIR  where the builds are kept (default ~/.cache/pondix), outside the checkout
set -euo pipefail
source "$(dirname "$0")/mingw-from-debian.sh"

start_mingw_build openssl openssl lib/libssl.a lib/libcrypto.a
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
finish_mingw_build lib/libssl.a lib/libcrypto.a
