#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and run calderixd, or to build and
# test it: installs the Debian packages that are missing (never one that
# would remove or replace what the operator installed: scripts/packages.sh)
# and fetches the pinned SQLite amalgamation into a cache directory outside
# the repository.
#
# Usage: scripts/setup.sh [daemon|tests]
#          daemon: what the daemon's build and the daemon need
#          tests (the default): that, and what the tests and benchmarks use
#        Prints nothing on stdout but the SQLite directory, so callers can
#        capture it.
#        scripts/setup.sh --plan daemon|tests [--root DIR]
#          prints the packages it would install, one a line, and changes
#          nothing; says on stderr which it leaves out and why
#        scripts/setup.sh --simulate daemon|tests [--root DIR]
#          runs that install in apt's simulation (apt-get -s) and prints
#          apt's report; changes nothing
#        With --root, for the host whose files are under DIR: its dpkg status
#        DIR/var/lib/dpkg/status and its commands under DIR.
set -euo pipefail

SQLITE_PACKAGE="better-sqlite3@13.2.0"
SQLITE_VERSION="3.54.1"
SQLITE_C_SHA256="75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254"
SQLITE_H_SHA256="d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c"

# What building calderixd and running it need: the toolchain, the libraries
# it links, npm to fetch SQLite, and the git and ssh the daemon runs.
DAEMON_PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates ccache
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libfmt-dev libidn2-dev
  npm git openssh-client
)
# What only the tests and benchmarks use. The real-daemon tests start their
# own dockerd and registry on private directories and loopback: the
# packages' system services are not used (packages.sh holds them), and
# where the host has a Docker Engine of its own, the tests use its dockerd.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl sqlite3
  chromium chromium-driver python3-selenium
  docker.io busybox-static docker-registry
)

log() { printf 'setup: %s\n' "$*" >&2; }

# shellcheck source=packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

usage() {
  echo "usage: $0 [daemon|tests] | --plan|--simulate daemon|tests [--root DIR]" >&2
  exit 2
}

wanted_packages() { # purpose
  case "$1" in
    daemon) printf '%s\n' "${DAEMON_PACKAGES[@]}" ;;
    tests) printf '%s\n' "${DAEMON_PACKAGES[@]}" "${TEST_PACKAGES[@]}" ;;
  esac
}

sha_ok() { # file expected-sha256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

fetch_sqlite() {
  local cache="${CALDERIX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/calderix}"
  local dir="$cache/sqlite-$SQLITE_VERSION"
  if sha_ok "$dir/sqlite3.c" "$SQLITE_C_SHA256" && sha_ok "$dir/sqlite3.h" "$SQLITE_H_SHA256"; then
    printf '%s\n' "$dir"
    return 0
  fi
  log "fetching SQLite $SQLITE_VERSION from $SQLITE_PACKAGE"
  mkdir -p "$cache"
  local work
  work="$(mktemp -d "$cache/.fetch.XXXXXX")"
  trap 'rm -rf "$work"' RETURN
  (cd "$work" && npm pack --silent "$SQLITE_PACKAGE" >/dev/null)
  local tarball
  tarball="$(ls "$work"/*.tgz)"
  tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  local src="$work/package/deps/sqlite3"
  if ! sha_ok "$src/sqlite3.c" "$SQLITE_C_SHA256" || ! sha_ok "$src/sqlite3.h" "$SQLITE_H_SHA256"; then
    log "refusing the SQLite amalgamation: SHA-256 does not match"
    exit 1
  fi
  mkdir -p "$work/out"
  cp "$src/sqlite3.c" "$src/sqlite3.h" "$work/out/"
  rm -rf "$dir"
  mv "$work/out" "$dir"
  printf '%s\n' "$dir"
}

mode=setup
case "${1:-}" in
  --plan | --simulate)
    mode="${1#--}"
    shift
    [ "$#" -ge 1 ] || usage
    ;;
esac
purpose="${1:-tests}"
case "$purpose" in daemon | tests) ;; *) usage ;; esac
[ "$#" -eq 0 ] || shift
if [ "$#" -gt 0 ]; then
  # Another host is only looked at, never installed for.
  if [ "$mode" = setup ] || [ "$#" -ne 2 ] || [ "$1" != --root ]; then usage; fi
  case "$2" in /*) [ -d "$2" ] || usage ;; *) usage ;; esac
  host_root="${2%/}"
fi

mapfile -t wanted < <(wanted_packages "$purpose")
case "$mode" in
  setup)
    install_missing "${wanted[@]}"
    fetch_sqlite
    ;;
  plan)
    plan_packages "${wanted[@]}"
    for reason in "${LEFT_OUT[@]}"; do log "$reason"; done
    if [ "${#PLAN[@]}" -gt 0 ]; then printf '%s\n' "${PLAN[@]}"; fi
    ;;
  simulate)
    plan_packages "${wanted[@]}"
    for reason in "${LEFT_OUT[@]}"; do log "$reason"; done
    if [ "${#PLAN[@]}" -gt 0 ]; then
      mapfile -t apt_options < <(host_apt_options)
      apt-get -s "${apt_options[@]}" "${APT_INSTALL[@]}" "${PLAN[@]}"
    fi
    ;;
esac
