# shellcheck shell=bash
# Package helpers of the set-up scripts, sourced by them; the caller defines
# log(). They never remove or replace what the operator installed: a package
# that something on the host stands for is left out, apt is told never to
# remove a package, and the system services of the tests' packages are
# neither started by the install nor left enabled.

# The root of the host whose packages and commands are looked at: empty for
# this machine. setup.sh --plan/--simulate --root set it to a directory that
# stands for another host (its dpkg status in var/lib/dpkg/status).
host_root=""

# What stands for a package where it is missing: an installed package
# (pkg:NAME) or a command (cmd:NAME, see host_command). Such a package is left
# out, since installing it would remove or replace what the operator has or
# put a second copy beside it: Debian's docker.io conflicts with Docker's own
# packages (its containerd with containerd.io) and would start a second
# Engine on /var/run/docker.sock, so the tests use the host's own dockerd; a
# node.js install brings its own npm, which conflicts with Debian's.
STANDS_IN=(
  "npm cmd:npm"
  "docker.io pkg:docker-ce pkg:docker-ce-cli pkg:docker-ce-rootless-extras pkg:containerd.io cmd:dockerd"
)

# The system services of packages the tests use as programs only: they start
# their own dockerd and registry on private directories and loopback. An
# install that brings these units neither starts them nor leaves them
# enabled; a unit that was there before the install is left as it was.
HELD_SERVICES=(
  "docker.io docker.service docker.socket containerd.service"
  "docker-registry docker-registry.service"
)

# The apt-get arguments of every install: never a removal (apt then stops
# and names what it would remove), nothing that was not asked for.
APT_INSTALL=(install -y -q --no-install-recommends --no-remove)

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else log "need root to run: $*"; exit 1
  fi
}

# Whether the host has the package installed (held or not).
package_installed() {
  dpkg-query --admindir="$host_root/var/lib/dpkg" -W -f='${db:Status-Status}\n' "$1" 2>/dev/null |
    grep -qx installed
}

# The path of a command on the host: in an absolute directory of PATH or in
# a system directory a user's PATH may lack; fails when there is none.
host_command() {
  local dir IFS=:
  for dir in $PATH /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    case "$dir" in /*) ;; *) continue ;; esac
    if [ -f "$host_root$dir/$1" ] && [ -x "$host_root$dir/$1" ]; then
      printf '%s\n' "$dir/$1"
      return 0
    fi
  done
  return 1
}

# What stands for the package on the host, in words; fails when nothing does.
stood_in_by() {
  local entry words what path
  for entry in "${STANDS_IN[@]}"; do
    read -r -a words <<<"$entry"
    [ "${words[0]}" = "$1" ] || continue
    for what in "${words[@]:1}"; do
      case "$what" in
        pkg:*)
          if package_installed "${what#pkg:}"; then
            printf '%s is installed\n' "${what#pkg:}"
            return 0
          fi
          ;;
        cmd:*)
          if path="$(host_command "${what#cmd:}")"; then
            printf '%s is there\n' "$path"
            return 0
          fi
          ;;
      esac
    done
  done
  return 1
}

# Sets PLAN to the packages of the list that the host lacks and nothing
# stands for, and LEFT_OUT to why each of the others it lacks is left out.
plan_packages() {
  local pkg why
  PLAN=()
  LEFT_OUT=()
  for pkg in "$@"; do
    if package_installed "$pkg"; then continue; fi
    if why="$(stood_in_by "$pkg")"; then
      LEFT_OUT+=("not installing $pkg: $why")
    else
      PLAN+=("$pkg")
    fi
  done
}

# The apt-get options that make it read the host's package status, one a
# line; with a host root, no package cache is written from that status over
# this machine's.
host_apt_options() {
  if [ -n "$host_root" ]; then
    printf '%s\n' -o "Dir::State::status=$host_root/var/lib/dpkg/status" -o "Dir::Cache::pkgcache="
  fi
}

unit_present() {
  local dir
  for dir in /lib/systemd/system /usr/lib/systemd/system /etc/systemd/system; do
    if [ -e "$host_root$dir/$1" ]; then return 0; fi
  done
  return 1
}

# The guard of install_packages: removes the policy-rc.d it made and
# disables the held units that the install brought, whatever way it ended.
release_held_services() {
  local brought=() unit
  if [ "$made_policy" = 1 ]; then
    as_root rm -f "$policy" || log "could not remove $policy"
  fi
  for unit in "${held[@]}"; do
    if unit_present "$unit"; then brought+=("$unit"); fi
  done
  if [ "${#brought[@]}" -eq 0 ] || ! command -v systemctl >/dev/null 2>&1; then
    return 0
  fi
  log "leaving disabled: ${brought[*]} (the tests start their own)"
  if [ -z "$host_root" ] && [ -d /run/systemd/system ]; then
    as_root systemctl disable --now --quiet "${brought[@]}" || log "could not disable ${brought[*]}"
  else
    as_root systemctl ${host_root:+"--root=$host_root"} disable --quiet "${brought[@]}" ||
      log "could not disable ${brought[*]}"
  fi
}

# Installs the packages with apt, holding those units of HELD_SERVICES that
# they bring and the host does not have yet. A subshell, so that its traps
# and variables are its own.
install_packages() (
  policy="$host_root/usr/sbin/policy-rc.d"
  held=()
  made_policy=0
  mapfile -t apt_options < <(host_apt_options)
  for entry in "${HELD_SERVICES[@]}"; do
    read -r -a words <<<"$entry"
    for pkg in "$@"; do
      [ "$pkg" = "${words[0]}" ] || continue
      for unit in "${words[@]:1}"; do
        if ! unit_present "$unit"; then held+=("$unit"); fi
      done
    done
  done
  trap release_held_services EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ "${#held[@]}" -gt 0 ]; then
    # Debian's maintainer scripts ask policy-rc.d before they start a
    # service (by unit or by init script name). One the operator has is
    # left as it is, and the units are disabled afterwards all the same;
    # ours is linked into place only where there is none, so that it never
    # replaces one, and names only the held units.
    names=()
    for unit in "${held[@]}"; do names+=("$unit" "${unit%.service}"); done
    policy_text="#!/bin/sh
# Made by calderix's set-up for the length of one apt-get install: the
# services its tests start themselves are not started; any other is.
[ \"\$1\" = --quiet ] && shift
case \" ${names[*]} \" in *\" \$1 \"*) exit 101 ;; esac
exit 0
"
    # shellcheck disable=SC2016 # expanded by the inner shell
    if printf '%s' "$policy_text" | as_root sh -c 'tmp="$(mktemp "$1.XXXXXX")" || exit 1
        cat >"$tmp" && chmod 0755 "$tmp" && ln "$tmp" "$1" 2>/dev/null
        status=$?
        rm -f "$tmp"
        exit $status' sh "$policy"; then
      made_policy=1
    fi
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update -q >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" "${APT_INSTALL[@]}" "$@" >&2
)

# Installs with apt those of the given Debian packages that the host lacks
# and nothing stands for; says which it leaves out and why.
install_missing() {
  local reason
  plan_packages "$@"
  if [ "${#PLAN[@]}" -eq 0 ]; then
    return 0
  fi
  for reason in "${LEFT_OUT[@]}"; do log "$reason"; done
  log "installing: ${PLAN[*]}"
  install_packages "${PLAN[@]}"
}
