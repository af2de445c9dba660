#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh) and builds everything into build/.
# Usage: scripts/build.sh [build-dir] [cmake options...]
# CALDERIX_BUILD_TARGET names one target to build instead of all of them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
sqlite_dir="$("$root/scripts/setup.sh")"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CALDERIX_BUILD_TYPE:-RelWithDebInfo}" \
  -DCALDERIX_SQLITE_DIR="$sqlite_dir" "$@" >&2
cmake --build "$build" ${CALDERIX_BUILD_TARGET:+--target "$CALDERIX_BUILD_TARGET"} >&2
