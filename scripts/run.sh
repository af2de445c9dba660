#!/usr/bin/env bash
# Sets the machine up, builds the daemon and runs it with the given
# arguments. Only the `calderixd` target is built: the tests and benchmarks
# are left to scripts/test.sh, which builds everything into the same build/
# with the same configuration.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CALDERIX_BUILD_TARGET=calderixd "$root/scripts/build.sh" "$root/build"
exec "$root/build/src/calderixd/calderixd" "$@"
