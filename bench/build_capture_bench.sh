#!/usr/bin/env bash
# Source capture of the image builder against the same steps done by hand.
#
#   bench/build_capture_bench.sh [build-dir] [rounds]
#
# Makes a Git repository of 10,000 files and about 100 MB (pseudo-random
# bytes from a fixed seed, so every run sees the same tree and git cannot
# compress it away; three directory levels) in a temporary directory and
# commits it. Then, for each round (5 unless told otherwise), alternately:
#   ours:    calderix_build_capture_bench: the hardened git driver clones the
#            commit into a fresh directory and checks it out, ".git" is
#            removed, and the build-context walk checks the checkout against
#            a 512 MiB budget; the program times itself;
#   by hand: git clone --no-checkout --no-hardlinks, git checkout of the
#            commit and du -sb of the checkout, timed here. The driver clones
#            with --no-hardlinks too, so both copy the objects.
# Prints each round, the medians, their ratio (goal: at most 1.2) and the
# program's resident memory: before the walk, the walk's own peak, and the
# whole run's peak.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-5}"
bench="$build/bench/calderix_build_capture_bench"
[[ -x "$bench" ]] || { echo "no $bench: build first" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "rounds: a positive count" >&2; exit 2; }
command -v git >/dev/null || { echo "git is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

work="$(mktemp -d /tmp/calderix-capture-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
repo="$work/repository"

echo "generating the repository in $repo" >&2
python3 - "$repo" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261213)
files, total = 10000, 100 * 1000 * 1000
# Sizes vary around the mean and add up to exactly `total`.
sizes = [rng.randint(1, 2 * total // files) for _ in range(files)]
scale = total / sum(sizes)
sizes = [max(1, int(s * scale)) for s in sizes]
sizes[0] += total - sum(sizes)
os.makedirs(root)
with open(os.path.join(root, "Dockerfile"), "w") as f:
    f.write("FROM scratch\nCOPY . /app\n")
for i, size in enumerate(sizes):
    d = os.path.join(root, "src", f"m{i % 10}", f"p{i // 10 % 10}", f"q{i // 100 % 10}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
        f.write(rng.randbytes(size))
EOF
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=bench
export GIT_COMMITTER_EMAIL=bench@example.invalid GIT_AUTHOR_DATE="2026-01-01T00:00:00Z"
export GIT_COMMITTER_DATE="2026-01-01T00:00:00Z"
git -C "$repo" init -q -b main
# Packed once, like a repository a server hands out, and never again behind
# the rounds' backs: a background gc deleting loose objects makes a clone
# that copies them fail.
git -C "$repo" config gc.auto 0
git -C "$repo" add -A
git -C "$repo" commit -q -m "Benchmark tree"
git -C "$repo" gc -q
commit="$(git -C "$repo" rev-parse HEAD)"
echo "files: $(git -C "$repo" ls-files | wc -l), bytes: $(du -sb --exclude=.git "$repo" | cut -f1), commit $commit" >&2

now() { date +%s.%N; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours=() clone=() walk=() by_hand=() before=() walk_peak=() peak=()
printf '%-6s %10s %10s %10s %10s\n' round "ours s" "clone s" "walk s" "by hand s"
for ((r = 1; r <= rounds; r++)); do
  line="$("$bench" "$repo" "$commit" "$work/ours-$r")"
  rm -rf "$work/ours-$r"
  ours+=("$(field capture_s "$line")")
  clone+=("$(field clone_s "$line")")
  walk+=("$(field walk_s "$line")")
  before+=("$(field rss_before_walk_kib "$line")")
  walk_peak+=("$(field walk_peak_rss_kib "$line")")
  peak+=("$(field program_peak_rss_kib "$line")")

  dest="$work/by-hand-$r"
  t0="$(now)"
  git clone -q --no-checkout --no-hardlinks -- "$repo" "$dest"
  git -C "$dest" -c advice.detachedHead=false checkout -q "$commit"
  du -sb "$dest" >/dev/null
  t1="$(now)"
  rm -rf "$dest"
  by_hand+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
  printf '%-6s %10s %10s %10s %10s\n' "$r" "${ours[-1]}" "${clone[-1]}" "${walk[-1]}" "${by_hand[-1]}"
done

m_ours="$(printf '%s\n' "${ours[@]}" | median)"
m_hand="$(printf '%s\n' "${by_hand[@]}" | median)"
echo
echo "median ours:    $m_ours s (clone and checkout $(printf '%s\n' "${clone[@]}" | median) s, walk $(printf '%s\n' "${walk[@]}" | median) s)"
echo "median by hand: $m_hand s"
awk -v a="$m_ours" -v b="$m_hand" 'BEGIN { printf "ratio ours / by hand: %.3f (goal <= 1.2)\n", a / b }'
echo "resident memory of the program, KiB (median / max over rounds):"
for name in before walk_peak peak; do
  declare -n list="$name"
  printf '  %-28s %8s / %8s\n' "$(case $name in before) echo "before the walk";; walk_peak) echo "peak during the walk";;
    peak) echo "peak of the whole run";; esac)" "$(printf '%s\n' "${list[@]}" | median)" \
    "$(printf '%s\n' "${list[@]}" | sort -g | tail -1)"
done
