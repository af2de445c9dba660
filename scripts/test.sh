#!/usr/bin/env bash
# Sets the machine up for the tests, builds everything and runs every test.
# Usage: scripts/test.sh                      into build/
#        scripts/test.sh --sanitize address   under ASan and UBSan, into build-asan/
#        scripts/test.sh --sanitize thread    under TSan, into build-tsan/
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() {
  echo "usage: $0 [--sanitize address|thread]" >&2
  exit 2
}
case "$#:${1:-}:${2:-}" in
  0::)
    build="$root/build"
    # The tree may have been made by scripts/run.sh, without the tests.
    CALDERIX_SETUP=tests "$root/scripts/build.sh" "$build" -DCALDERIX_TESTS=ON -DCALDERIX_BENCH=ON
    ;;
  2:--sanitize:address | 2:--sanitize:thread)
    if [ "$2" = address ]; then build="$root/build-asan"; else build="$root/build-tsan"; fi
    CALDERIX_SETUP=tests "$root/scripts/build.sh" "$build" -DCALDERIX_SANITIZE="$2" -DCALDERIX_TESTS=ON \
      -DCALDERIX_BENCH=OFF
    # The first finding aborts its test process, which fails the test; an
    # abort cannot pass for the exit status 1 that some tests expect of a child.
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
    ;;
  *) usage ;;
esac
cd "$build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
