#!/usr/bin/env bash
# Sets the machine up for the daemon alone, builds it and runs it. Only what
# the daemon's build and the daemon need is installed, and only the
# `calderixd` target is built: the tests, the benchmarks and their packages
# are left to scripts/test.sh, which builds everything into the same build/.
#
# Usage: scripts/run.sh              a trial node, as the setup guide's "Try it
#                                    without Incus" starts it: state and runtime
#                                    directories under trial/ in the clone, no
#                                    Incus or Docker needed; Ctrl-C stops it
#        scripts/run.sh ARGS...      calderixd with these arguments
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CALDERIX_SETUP=daemon CALDERIX_BUILD_TARGET=calderixd "$root/scripts/build.sh" "$root/build"
daemon="$root/build/src/calderixd/calderixd"
if [ "$#" -gt 0 ]; then
  exec "$daemon" "$@"
fi

# The daemon accepts only private directories: a run of the guide's operator
# example leaves trial/run at 0710, which the next run would refuse.
trial="$root/trial"
install -d -m 0700 "$trial" "$trial/state" "$trial/run"
chmod 0700 "$trial" "$trial/state" "$trial/run"
cat >&2 <<EOF
Starting a trial node: no Incus or Docker needed; Workspaces are accepted but
their work fails, since nothing answers at the placeholder Incus socket.
  state directory:   $trial/state
  runtime directory: $trial/run (API socket calderixd.sock)
Stop it with Ctrl-C. To prepare a real node, read docs/setup.md from "What the host needs" on.
EOF
exec "$daemon" --state-dir "$trial/state" --runtime-dir "$trial/run" \
  --incus-socket "$root/no-incus.sock" --incus-project calderix --storage-pool trial \
  --network trial --image "$(printf '%064d' 0)"
