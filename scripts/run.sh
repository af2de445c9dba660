#!/usr/bin/env bash
# Sets the machine up, builds the daemon and runs it with the given
# arguments. Only the `calderixd` target is built: the tests and benchmarks
# are left to scripts/test.sh, which builds everything into the same build/
# (configured the same way as scripts/build.sh does, so neither undoes the
# other's configuration).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
sqlite_dir="$("$root/scripts/setup.sh")"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CALDERIX_BUILD_TYPE:-RelWithDebInfo}" \
  -DCALDERIX_SQLITE_DIR="$sqlite_dir" >&2
cmake --build "$build" --target calderixd >&2
exec "$build/src/calderixd/calderixd" "$@"
