#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh) and builds everything into build/.
# Usage: scripts/build.sh [build-dir] [cmake options...]
# CALDERIX_BUILD_TARGET names one target to build instead of all of them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
sqlite_dir="$("$root/scripts/setup.sh")"
# Compiles through ccache where it is installed (setup installs it). Paths are
# hashed relative to the clone, so another clone or worktree reuses the cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  wrap="/usr/bin/env;CCACHE_BASEDIR=$root;$(command -v ccache)"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$wrap" -DCMAKE_CXX_COMPILER_LAUNCHER="$wrap")
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CALDERIX_BUILD_TYPE:-RelWithDebInfo}" \
  -DCALDERIX_SQLITE_DIR="$sqlite_dir" "${launcher[@]}" "$@" >&2
cmake --build "$build" ${CALDERIX_BUILD_TARGET:+--target "$CALDERIX_BUILD_TARGET"} >&2
