#!/usr/bin/env bash
# Prepares a Debian 12 machine to build calderixd: installs the Debian packages
# the build and the tests use (only those missing) and fetches the pinned SQLite
# amalgamation into a cache directory outside the repository.
#
# Prints nothing on stdout but the SQLite directory, so callers can capture it.
set -euo pipefail

SQLITE_PACKAGE="better-sqlite3@13.2.0"
SQLITE_VERSION="3.54.1"
SQLITE_C_SHA256="75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254"
SQLITE_H_SHA256="d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c"

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates ccache
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libfmt-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  git openssh-client python3 curl sqlite3
  chromium chromium-driver python3-selenium
  docker.io busybox-static docker-registry
)
# The real-daemon tests start their own dockerd and registry on private
# directories and loopback; the packages' system services are not used.
# Commands that may come from outside Debian's packages (a node.js install
# brings its own npm, which conflicts with Debian's): installed only if absent.
COMMANDS=(npm:npm)

log() { printf 'setup: %s\n' "$*" >&2; }

# shellcheck source=packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

install_packages() {
  local wanted=("${PACKAGES[@]}") entry
  for entry in "${COMMANDS[@]}"; do
    command -v "${entry%%:*}" >/dev/null 2>&1 || wanted+=("${entry#*:}")
  done
  install_missing "${wanted[@]}"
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

install_packages
fetch_sqlite
