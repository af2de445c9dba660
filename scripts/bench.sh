#!/usr/bin/env bash
# Sets the machine up, builds an optimised tree in build-release/ and runs the
# store benchmark on the disk that holds the given directory (default: /var/tmp).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CALDERIX_BUILD_TYPE=Release "$root/scripts/build.sh" "$root/build-release" -DCALDERIX_TESTS=OFF
"$root/build-release/bench/calderix_store_bench" "${1:-/var/tmp/calderix-store-bench}"
