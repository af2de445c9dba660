#!/usr/bin/env bash
# Runs a command under the network churn that the suite's dockerd tests cause,
# to check that browser.ui is immune to it: in a network namespace of its own
# that stands for the host (so that the machine's real network is never
# touched), a loop adds an address to lo and removes it again, another makes
# and deletes a bridge with a veth pair in it, as dockerd does for a network,
# and six busy loops keep the CPUs loaded. Every helper process is ended by its
# PID when the command ends; the namespace goes with the last of them.
#
# Usage (as root, or where user namespaces are allowed):
#   tests/browser/address_churn.sh ctest --test-dir build -R '^browser\.ui$' \
#     --repeat until-fail:20 --output-on-failure
# The command's exit status is the script's.
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
  (($# > 0)) || { echo "usage: $0 command [argument...]" >&2; exit 2; }
  as_root=()
  ((EUID == 0)) || as_root=(--map-root-user)
  exec unshare --net "${as_root[@]}" "$0" --inside "$@"
fi
shift

ip link set lo up
tally="$(mktemp -d)"
helpers=()
finish() {
  local status=$?
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  # One character per change made, so that the output shows the churn ran.
  echo "address changes: $(($(wc -c <"$tally/addresses") * 2))," \
    "bridges with a veth pair made and deleted: $(wc -c <"$tally/links")" >&2
  rm -rf "$tally"
  exit "$status"
}
trap finish EXIT
: >"$tally/addresses"
: >"$tally/links"

(while :; do
  ip address add 10.254.0.1/32 dev lo
  ip address del 10.254.0.1/32 dev lo
  printf . >>"$tally/addresses"
done) &
helpers+=($!)
(while :; do
  ip link add churn-br type bridge
  ip link add churn-v0 type veth peer name churn-v1
  ip link set churn-v0 master churn-br
  ip link set churn-br up
  ip link set churn-v0 up
  ip link del churn-v0
  ip link del churn-br
  printf . >>"$tally/links"
done) &
helpers+=($!)
for _ in 1 2 3 4 5 6; do
  sh -c 'while :; do :; done' &
  helpers+=($!)
done

"$@"
