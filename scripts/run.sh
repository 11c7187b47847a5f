#!/usr/bin/env bash
# Builds Pondix if needed and starts it syncing the working directory.
# Extra arguments go to pondix (for example --name hall-pc --sound).
set -euo pipefail
Root="$(cd "$(dirname "$0")/.." && pwd)"
"$Root/scripts/install-deps.sh" run
"$Root/scripts/build.sh" release >/dev/null
exec "$Root/build/release/pondix" "$@"
