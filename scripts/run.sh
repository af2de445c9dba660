#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the daemon with the given
# arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" "$root/build"
daemon="$root/build/src/calderixd/calderixd"
if [ ! -x "$daemon" ]; then
  echo "calderixd: the daemon executable is not built yet; the libraries and tests are." >&2
  exit 0
fi
exec "$daemon" "$@"
