#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the daemon with the given
# arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/src/calderixd/calderixd" "$@"
