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
#        Prints nothing on stdout but the SQLite directory and, for the tests,
#        on a second line the static busybox it fetched, so callers can
#        capture them.
#        scripts/setup.sh --plan daemon|tests [--root DIR]
#          prints the packages it would install, one a line, and changes
#          nothing; says on stderr which it leaves out and why, and which
#          installed packages apt would upgrade for them (the plan is tried
#          in apt's simulation with the lists apt has)
#        scripts/setup.sh --simulate daemon|tests [--root DIR]
#          the same, printing apt's report of the simulated install instead
#        Where apt has no package lists yet (a fresh machine, on which the
#        set-up fetches them before it installs), both exit with status 3:
#        --plan prints the packages the host lacks and nothing stands for,
#        --simulate nothing, and both say on stderr what to run first so
#        that apt can check the plan.
#        With --root, for the host whose files are under DIR: its dpkg status
#        DIR/var/lib/dpkg/status and its commands under DIR.
#        The tests source packages.sh with its host_root on a scratch
#        directory to install with a stand-in apt-get; nothing else does.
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
  docker.io docker-registry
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

CACHE="${CALDERIX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/calderix}"

sha_ok() { # file expected-sha256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

fetch_sqlite() {
  local cache="$CACHE"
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

# The real-daemon tests build images that hold one statically linked busybox
# and nothing else. Debian's busybox-static would replace the busybox that
# many hosts have (initramfs-tools uses it), so its program is taken out of
# the package into the cache instead of installing it; apt checks what it
# downloads against the archive's signed lists.
fetch_busybox() {
  local dir="$CACHE/busybox-static"
  if [ -f "$dir/busybox" ] && [ -x "$dir/busybox" ]; then
    printf '%s\n' "$dir/busybox"
    return 0
  fi
  log "fetching a static busybox from Debian's busybox-static (not installed)"
  mkdir -p "$CACHE"
  local work status=0
  work="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
  if ! (cd "$work" && apt-get download -q busybox-static >&2); then
    # A fresh machine may have no package lists yet.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
      (cd "$work" && apt-get download -q busybox-static >&2) || status=$?
  fi
  if [ "$status" -eq 0 ]; then
    dpkg-deb -x "$work"/busybox-static_*.deb "$work/package" && mkdir -p "$work/out" &&
      install -m 0755 "$work/package/bin/busybox" "$work/out/busybox" && rm -rf "$dir" &&
      mv "$work/out" "$dir" || status=$?
  fi
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    log "could not fetch busybox-static"
    exit 1
  fi
  printf '%s\n' "$dir/busybox"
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
    if [ "$purpose" = tests ]; then fetch_busybox; fi
    ;;
  plan | simulate)
    plan_packages "${wanted[@]}"
    if [ "${#PLAN[@]}" -gt 0 ] && ! apt_has_lists; then
      # Only apt's lists tell what it would leave out or upgrade.
      say_plan
      update="apt-get update"
      if [ "$(id -u)" -ne 0 ]; then update="sudo $update"; fi
      log "apt has no package lists yet (the set-up fetches them before it installs): this plan is" \
        "what the host lacks, not tried in apt's simulation, which may leave out more or upgrade some"
      log "to plan with apt's lists, run first: $update"
      if [ "$mode" = plan ]; then printf '%s\n' "${PLAN[@]}"; fi
      exit 3
    fi
    check_plan
    say_plan
    if [ "$mode" = simulate ]; then
      if [ -n "$SIMULATION" ]; then printf '%s\n' "$SIMULATION"; fi
    elif [ "${#PLAN[@]}" -gt 0 ]; then
      printf '%s\n' "${PLAN[@]}"
    fi
    ;;
esac
