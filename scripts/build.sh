#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh) and builds everything into build/.
# Usage: scripts/build.sh [build-dir] [cmake options...]
# CALDERIX_BUILD_TARGET names one target to build instead of all of them.
# CALDERIX_SETUP says what the machine is set up for: "tests" (the default:
# the daemon, the tests and the benchmarks) or "daemon" (what the daemon's
# build and the daemon need; a new build tree then leaves the tests and
# benchmarks out, which need GoogleTest and Google Benchmark to configure).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
purpose="${CALDERIX_SETUP:-tests}"
found="$("$root/scripts/setup.sh" "$purpose")"
sqlite_dir="$(sed -n 1p <<<"$found")"
# For the tests, a statically linked busybox for the real-daemon tests' images.
busybox="$(sed -n 2p <<<"$found")"
# A tree that is configured already keeps its choice of tests and
# benchmarks: building the daemon into the tree of scripts/test.sh does not
# take them out of it.
scope=()
if [ "$purpose" = daemon ] && [ ! -f "$build/CMakeCache.txt" ]; then
  scope=(-DCALDERIX_TESTS=OFF -DCALDERIX_BENCH=OFF)
fi
# Compiles through ccache where it is installed (setup installs it). Paths are
# hashed relative to the clone, so another clone or worktree reuses the cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  wrap="/usr/bin/env;CCACHE_BASEDIR=$root;$(command -v ccache)"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$wrap" -DCMAKE_CXX_COMPILER_LAUNCHER="$wrap")
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CALDERIX_BUILD_TYPE:-RelWithDebInfo}" \
  -DCALDERIX_SQLITE_DIR="$sqlite_dir" ${busybox:+-DCALDERIX_TEST_BUSYBOX="$busybox"} \
  "${launcher[@]}" "${scope[@]}" "$@" >&2
cmake --build "$build" ${CALDERIX_BUILD_TARGET:+--target "$CALDERIX_BUILD_TARGET"} >&2
