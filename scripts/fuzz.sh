#!/usr/bin/env bash
# Fuzzes the daemon's readers of outside input with libFuzzer: builds the
# targets of fuzz/ with clang-19 under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (installing clang-19 and its
# runtime libraries with apt when they are missing), runs each target for the
# given time on a scratch copy of its seed corpus, and prints per target the
# executions, crashes and leaks. Exits 1 when any target crashed or leaked.
#
# Usage: scripts/fuzz.sh <seconds> [target...]
#   targets: json documents query request_head (default: all of them)
# Environment:
#   CALDERIX_FUZZ_JOBS    targets run at once, one core each (default 1, at most 3)
#   CALDERIX_FUZZ_RUNS    also stop a target after this many executions
#   CALDERIX_FUZZ_RSS_MB  memory limit of a target in MB (default 2048)
#   CALDERIX_FUZZ_MAX_LEN longest input tried (default libFuzzer's, 20000 for request_head)
#   CALDERIX_FUZZ_WORK    scratch directory (default: a new one under build-fuzz/runs)
# The inputs that crash or leak are kept in the scratch directory; the
# committed corpus is never written.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
all_targets=(json documents query request_head)

usage() {
  echo "usage: $0 <seconds> [${all_targets[*]}]..." >&2
  exit 2
}
[ "$#" -ge 1 ] || usage
seconds="$1"
shift
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $target "* ]] || usage
done
jobs="${CALDERIX_FUZZ_JOBS:-1}"
[[ "$jobs" =~ ^[1-3]$ ]] || { echo "CALDERIX_FUZZ_JOBS must be 1, 2 or 3" >&2; exit 2; }
runs="${CALDERIX_FUZZ_RUNS:-}"
[[ -z "$runs" || "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "CALDERIX_FUZZ_RUNS must be a count" >&2; exit 2; }
rss_mb="${CALDERIX_FUZZ_RSS_MB:-2048}"

log() { printf 'fuzz: %s\n' "$*" >&2; }

# shellcheck source=packages.sh
. "$root/scripts/packages.sh"

sqlite_dir="$("$root/scripts/setup.sh")"
install_missing clang-19 libclang-rt-19-dev

build="$root/build-fuzz"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Optimised, with debug information for the reports and with assertions on.
# Warnings are not errors here: libstdc++ 12 under clang warns in its own
# headers (a deprecated helper of std::stable_sort); the GCC build keeps
# the code's own warnings at zero.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCALDERIX_FUZZ=ON -DCALDERIX_WERROR=OFF -DCALDERIX_TESTS=OFF -DCALDERIX_BENCH=OFF \
  -DCALDERIX_SQLITE_DIR="$sqlite_dir" "${launcher[@]}" >&2
cmake --build "$build" --target calderix_fuzz_targets -j "${CALDERIX_FUZZ_BUILD_JOBS:-3}" >&2

work="${CALDERIX_FUZZ_WORK:-}"
if [ -z "$work" ]; then
  mkdir -p "$build/runs"
  work="$(mktemp -d "$build/runs/$(date -u +%Y%m%dT%H%M%SZ).XXXX")"
fi
mkdir -p "$work"
log "scratch directory: $work"

# Stack traces with file and line, where a symbolizer is installed.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
    break
  fi
done

# Runs one target; its log, grown corpus and findings stay under $work/<target>.
run_target() {
  local target="$1"
  local dir="$work/$target"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -r "$root/fuzz/corpus/$target/." "$dir/corpus/"
  local options=(-max_total_time="$seconds" -rss_limit_mb="$rss_mb" -timeout=10 -print_final_stats=1
                 -artifact_prefix="$dir/findings/")
  [ -n "$runs" ] && options+=(-runs="$runs")
  [ -f "$root/fuzz/dict/$target.dict" ] && options+=(-dict="$root/fuzz/dict/$target.dict")
  # The daemon reads at most 16384 bytes of head: longer inputs reach the
  # overflow.
  if [ -n "${CALDERIX_FUZZ_MAX_LEN:-}" ]; then
    options+=(-max_len="$CALDERIX_FUZZ_MAX_LEN")
  elif [ "$target" = request_head ]; then
    options+=(-max_len=20000)
  fi
  local start end
  start="$(date +%s)"
  "$build/fuzz/calderix_${target}_fuzz" "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1 || true
  end="$(date +%s)"
  echo $((end - start)) >"$dir/wall"
}

pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  log "running $target for ${seconds} s"
  run_target "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
printf '%-14s %14s %8s %6s %8s %9s\n' target executions crashes leaks "wall s" corpus
for target in "${targets[@]}"; do
  dir="$work/$target"
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)"
  crashes="$(find "$dir/findings" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  leaks="$(find "$dir/findings" -type f -name 'leak-*' | wc -l)"
  corpus="$(find "$dir/corpus" -type f | wc -l)"
  if [ -z "$executions" ]; then
    executions="?"
    # No final statistics: the target did not end normally.
    [ "$crashes" -eq 0 ] && [ "$leaks" -eq 0 ] && crashes=1
  fi
  printf '%-14s %14s %8s %6s %8s %9s\n' "$target" "$executions" "$crashes" "$leaks" "$(cat "$dir/wall")" "$corpus"
  if [ "$crashes" -ne 0 ] || [ "$leaks" -ne 0 ]; then
    failed=1
    log "$target: see $dir/log and $dir/findings"
  fi
done
exit "$failed"
