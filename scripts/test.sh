#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
"$root/scripts/build.sh" "$build"
cd "$build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
