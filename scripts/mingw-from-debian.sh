# Sourced by the scripts that build a library for the Windows program from a Debian
# source package, once per version (build-openssl-mingw.sh, build-sqlite-mingw.sh).
#   PONDIX_DEPS_DIR  where the builds are kept (default ~/.cache/pondix), outside the checkout
DepsDir="${PONDIX_DEPS_DIR:-$HOME/.cache/pondix}"

# debian_source_version PACKAGE: prints the version of PACKAGE's bookworm source package,
# turning source packages on first when they are off.
debian_source_version() {
  local Package="$1" Sudo="" SourcesFile=/etc/apt/sources.list.d/pondix-deb-src.sources DscUri
  [ "$(id -u)" -eq 0 ] || Sudo="sudo"
  # Source packages are off by default: a deb-src copy of Debian's main stanza turns them on.
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null; then
    $Sudo tee "$SourcesFile" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    $Sudo apt-get update -qq >&2
  fi
  # The suite is pinned: the security suite's newer .dsc may be missing from the mirror.
  DscUri="$(apt-get source --print-uris -qq "$Package/bookworm" 2>/dev/null |
            grep -o "'[^']*\.dsc'" | tr -d "'" | head -n1)"
  if [ -z "$DscUri" ]; then
    $Sudo apt-get update -qq >&2
    DscUri="$(apt-get source --print-uris -qq "$Package/bookworm" | grep -o "'[^']*\.dsc'" |
              tr -d "'" | head -n1)"
  fi
  [ -n "$DscUri" ] || { echo "no source package $Package/bookworm" >&2; return 1; }
  local Version
  Version="$(basename "$DscUri" .dsc)"
  Version="${Version#"$Package"_}"
  # The file name is a URI's: "%2b" is '+', "%7e" '~'.
  printf '%b\n' "${Version//%/\\x}"
}

# start_mingw_build NAME PACKAGE FILE...: sets Version (of the source package PACKAGE),
# Prefix (where the build of NAME goes) and Work (an empty folder, removed at exit). When
# every FILE is in Prefix already, prints Prefix and ends the script: the build is reused.
start_mingw_build() {
  local Name="$1" Package="$2" File Missing=0
  shift 2
  Version="$(debian_source_version "$Package")"
  Prefix="$DepsDir/$Name-mingw-$Version"
  for File in "$@"; do [ -f "$Prefix/$File" ] || Missing=1; done
  if [ "$Missing" -eq 0 ]; then
    echo "$Prefix"
    exit 0
  fi
  mkdir -p "$DepsDir"
  Work="$(mktemp -d "$DepsDir/$Name-build.XXXXXX")"
  trap 'rm -rf "$Work"' EXIT
  # The _apt user downloads into this folder; without write access apt runs unsandboxed.
  chmod 777 "$Work"
}

# finish_mingw_build FILE...: prints Prefix when every FILE is in it, else fails.
finish_mingw_build() {
  local File
  for File in "$@"; do
    if [ ! -f "$Prefix/$File" ]; then
      echo "$(basename "$0"): the build left no $File in $Prefix" >&2
      exit 1
    fi
  done
  echo "$Prefix"
}
