# shellcheck shell=bash
# Package helpers of the set-up scripts, sourced by them; the caller defines
# log(). They never remove or replace what the operator installed: a package
# that something on the host stands for is left out, and so is one whose
# install apt's simulation shows would remove something or cannot go beside
# the host's packages; apt is told never to remove a package, and the system
# services of the tests' packages are neither started by the install nor
# left enabled.

# The root of the host whose packages and commands are looked at: empty for
# this machine. setup.sh --plan/--simulate --root set it to a directory that
# stands for another host (its dpkg status in var/lib/dpkg/status). Only the
# tests source this file with it set for an install, on a scratch directory
# and with a stand-in apt-get, to see where the policy-rc.d goes.
host_root=""

# What stands for a package where it is missing: an installed package
# (pkg:NAME) or a command (cmd:NAME, see host_command). Such a package is left
# out, since installing it would remove or replace what the operator has or
# put a second copy beside it, in ways apt's simulation cannot show: a
# dockerd or npm put there by hand, and Docker's own Engine, whose files
# docker.io's would overwrite (and whose containerd.io conflicts with its
# containerd) and beside which it would start a second Engine on
# /var/run/docker.sock; the tests use the host's own dockerd.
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
# and names what it would remove), nothing that was not asked for. Plans are
# tried in apt's simulation with APT_CHOICE, the same without the refusal,
# so that it shows what an install would remove.
APT_CHOICE=(install -y -q --no-install-recommends)
APT_INSTALL=("${APT_CHOICE[@]}" --no-remove)

# How many of apt's simulations run at once when each package of a refused
# plan is tried alone.
SIMULATIONS_AT_ONCE=4

# The line that marks a policy-rc.d as the set-up's own. While an install
# runs, its apt-get holds a lock (flock) on the file; a marked file that
# nothing holds was left by a set-up that was killed, and the next one
# removes it. A file without the line is the operator's and never touched.
POLICY_MARK="# calderix-setup: held services, for one apt-get install"
# What the set-up puts after the policy-rc.d's name for the temporary file
# that it writes the policy to and links into place: a set-up killed before
# that leaves it behind, and the next one knows it by this name (an
# operator's policy-rc.d.bak or any other file beside it is never touched)
# and removes it unless its set-up still holds it, as with the marked file.
POLICY_TEMP_SUFFIX=".calderix-setup.XXXXXX"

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
# stands for, and LEFT_OUT to why each of the others it lacks is left out;
# UPGRADES is empty until check_plan has tried the plan.
plan_packages() {
  local pkg why
  PLAN=()
  LEFT_OUT=()
  UPGRADES=()
  for pkg in "$@"; do
    if package_installed "$pkg"; then continue; fi
    if why="$(stood_in_by "$pkg")"; then
      LEFT_OUT+=("not installing $pkg: $why")
    else
      PLAN+=("$pkg")
    fi
  done
}

# Whether apt has package lists: a fresh machine has none until apt-get
# update, and apt then knows only the packages installed.
apt_has_lists() {
  # shellcheck disable=SC2016 # apt's format, not the shell's
  [ -n "$(apt-get indextargets --format '$(FILENAME)' 'Created-By: Packages' 2>/dev/null)" ]
}

# The apt-get options that make it read the host's package status, one a
# line; with a host root, no package cache is written from that status over
# this machine's.
host_apt_options() {
  if [ -n "$host_root" ]; then
    printf '%s\n' -o "Dir::State::status=$host_root/var/lib/dpkg/status" -o "Dir::Cache::pkgcache="
  fi
}

# apt's simulation of an install on the host (apt-get -s with the given
# arguments), its report and errors on stdout, in the words check_plan reads.
simulate() {
  local options
  mapfile -t options < <(host_apt_options)
  LC_ALL=C apt-get -s "${options[@]}" "$@" 2>&1
}

# The packages that apt's simulation removes, one a line.
removals() { sed -n 's/^Remv \([^ ]*\).*/\1/p'; }

# "PACKAGE HOST-PACKAGE" for each of the given packages and each installed
# package of the host between which a conflict is declared (Conflicts or
# Breaks, by either of them): the package's candidate in apt's lists
# against the host's status.
declared_conflicts() {
  local options
  mapfile -t options < <(host_apt_options)
  {
    dpkg-query --admindir="$host_root/var/lib/dpkg" -W \
      -f='host ${db:Status-Status} ${Package} ${Conflicts}, ${Breaks}\n' 2>/dev/null || true
    { apt-cache "${options[@]}" show --no-all-versions "$@" 2>/dev/null || true; } |
      awk '/^Package: / { name = $2 } /^(Conflicts|Breaks): / { sub(/^[^:]*: /, ""); print "new -", name, $0 }'
  } | awk -v asked="$*" '
    # The names of a relation list, without versions and architectures.
    function names(text, found,   count, parts, i, name) {
      count = split(text, parts, /[,|]/)
      for (i = 1; i <= count; i++) {
        name = parts[i]
        sub(/\(.*/, "", name); sub(/:.*/, "", name); gsub(/[ \t]/, "", name)
        if (name != "") found[name] = 1
      }
    }
    BEGIN { count = split(asked, list, " "); for (i = 1; i <= count; i++) wanted[list[i]] = 1 }
    { text = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ ?/, "", text) }
    $1 == "host" && $2 == "installed" { installed[$3] = 1; host[$3] = text }
    $1 == "new" { new[$3] = new[$3] ", " text }
    END {
      for (name in host) { split("", found); names(host[name], found); for (p in found) if (p in wanted) print p, name }
      for (p in new) { split("", found); names(new[p], found); for (name in found) if (name in installed) print p, name }
    }' | sort -u
}

# Why the package alone cannot be installed on the host without taking
# something from it, in words; nothing where it can, or where apt's lists
# do not know it (the whole plan then fails with apt's words). CONFLICTING
# holds the host's packages that declare a conflict with it.
clash() {
  local report removed
  if report="$(simulate "${APT_CHOICE[@]}" "$1")"; then
    removed="$(removals <<<"$report" | paste -sd' ')"
    if [ -n "$removed" ]; then printf 'its install would remove %s\n' "$removed"; fi
  elif apt-cache show --no-all-versions "$1" >/dev/null 2>&1; then
    # apt found no install that keeps what the host has (it neither
    # removes nor downgrades a package on its own).
    if [ -n "${CONFLICTING[$1]:-}" ]; then
      printf 'apt cannot install it beside %s, which conflicts with it\n' "${CONFLICTING[$1]# }"
    else
      printf "apt cannot install it beside the host's packages\n"
    fi
  fi
}

# "PACKAGE WHY" for each of the packages that clash with the host when
# installed alone; the simulations run side by side.
packages_that_clash() (
  results="$(mktemp -d)"
  trap 'rm -rf "$results"' EXIT
  running=0
  for pkg in "$@"; do
    clash "$pkg" >"$results/$pkg" &
    running=$((running + 1))
    if [ "$running" -ge "$SIMULATIONS_AT_ONCE" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  for pkg in "$@"; do
    if [ -s "$results/$pkg" ]; then printf '%s %s\n' "$pkg" "$(cat "$results/$pkg")"; fi
  done
)

# Tries PLAN in apt's simulation. A package that alone would remove
# something from the host, or that apt cannot install beside what the host
# has (conflicts that names do not show: Debian's npm beside node.js's own,
# docker.io beside podman-docker), is left out with why, and the rest tried
# again. The simulation leaves out the install's refusal of removals, which
# apt makes only once it has chosen (and then shows nothing of its choice),
# so that it names what would go.
# Each package that apt's report points at (one it names as broken, or one
# with a declared conflict with a package it would remove) is tried alone
# first; every package only where none of those clashes.
# Sets SIMULATION to apt's report of what is left and UPGRADES to the
# installed packages that apt upgrades for it ("NAME OLD NEW" each): the
# versions that the new packages need, from the release's updates. Fails,
# with apt's words, where apt refuses for another reason.
check_plan() {
  local report pkg why kept removed broken suspects
  local -A clashes
  declare -gA CONFLICTING
  UPGRADES=()
  SIMULATION=""
  while [ "${#PLAN[@]}" -gt 0 ]; do
    if report="$(simulate "${APT_CHOICE[@]}" "${PLAN[@]}")" && [ -z "$(removals <<<"$report")" ]; then
      # shellcheck disable=SC2034 # setup.sh --simulate prints it
      SIMULATION="$report"
      mapfile -t UPGRADES < <(sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\) .*/\1 \2 \3/p' <<<"$report")
      return 0
    fi
    removed=" $(removals <<<"$report" | paste -sd' ') "
    broken=" $(sed -n 's/^ \([^ :]*\)\(:[^ ]*\)\{0,1\} : .*/\1/p' <<<"$report" | paste -sd' ') "
    if [ "$removed$broken" = "    " ]; then
      # Neither a removal nor a dependency that cannot be met: a package
      # apt's lists do not know, or apt itself failed.
      log "apt cannot install ${PLAN[*]}:"
      printf '%s\n' "$report" >&2
      return 1
    fi
    CONFLICTING=()
    suspects=()
    while read -r pkg why; do
      CONFLICTING[$pkg]+=" $why"
      if [[ "$removed" == *" $why "* ]]; then suspects+=("$pkg"); fi
    done < <(declared_conflicts "${PLAN[@]}")
    for pkg in "${PLAN[@]}"; do
      if [[ "$broken" == *" $pkg "* ]]; then suspects+=("$pkg"); fi
    done
    clashes=()
    if [ "${#suspects[@]}" -gt 0 ]; then
      mapfile -t suspects < <(printf '%s\n' "${suspects[@]}" | sort -u)
      while read -r pkg why; do clashes[$pkg]="$why"; done < <(packages_that_clash "${suspects[@]}")
    fi
    if [ "${#clashes[@]}" -eq 0 ]; then
      while read -r pkg why; do clashes[$pkg]="$why"; done < <(packages_that_clash "${PLAN[@]}")
    fi
    if [ "${#clashes[@]}" -eq 0 ]; then
      log "apt cannot install ${PLAN[*]} as they are:"
      printf '%s\n' "$report" >&2
      return 1
    fi
    kept=()
    for pkg in "${PLAN[@]}"; do
      if [ -n "${clashes[$pkg]:-}" ]; then
        LEFT_OUT+=("not installing $pkg: ${clashes[$pkg]}")
      else
        kept+=("$pkg")
      fi
    done
    PLAN=("${kept[@]}")
  done
}

# Says on stderr what the checked plan leaves out and what apt upgrades.
say_plan() {
  local reason name old new
  for reason in "${LEFT_OUT[@]}"; do log "$reason"; done
  for reason in "${UPGRADES[@]}"; do
    read -r name old new <<<"$reason"
    log "upgrading $name $old to $new: a package it installs needs that version"
  done
}

unit_present() {
  local dir
  for dir in /lib/systemd/system /usr/lib/systemd/system /etc/systemd/system; do
    if [ -e "$host_root$dir/$1" ]; then return 0; fi
  done
  return 1
}

# Removes the file where no running set-up holds it and, given a line, only
# where the file has that line. Fails when it removed nothing. The check is
# made again as root on the open file, whose lock shows whether a set-up
# still uses it.
remove_unheld() { # file [line]
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  if [ -n "${2:-}" ]; then grep -qxF -- "$2" "$1" 2>/dev/null || return 1; fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_root bash -c 'exec 9<"$1" && { [ -z "$2" ] || grep -qxF -- "$2" <&9; } && flock -n 9 &&
    [ "$1" -ef /dev/fd/9 ] && rm -f "$1"' bash "$1" "${2:-}" 2>/dev/null
}

# Removes the host's policy-rc.d where it is the set-up's own and no
# running set-up holds it: one left by a set-up that was killed while apt
# ran, or ours once its install has ended. Fails when it removed nothing.
remove_unheld_policy() { remove_unheld "$host_root/usr/sbin/policy-rc.d" "$POLICY_MARK"; }

# Removes what killed set-ups left of their policy-rc.d, saying so: the
# marked file and the temporary files named as the set-up names them.
remove_left_policies() {
  local policy="$host_root/usr/sbin/policy-rc.d" file removed=()
  if remove_unheld_policy; then removed+=("$policy"); fi
  for file in "$policy"${POLICY_TEMP_SUFFIX//X/?}; do
    if remove_unheld "$file"; then removed+=("$file"); fi
  done
  for file in "${removed[@]}"; do log "removed $file, which a stopped set-up had left"; done
}

# The guard of install_packages: removes the policy-rc.d it made and
# disables the held units that the install brought, whatever way it ended.
# An apt-get that outlives the set-up keeps its policy-rc.d until it ends;
# the next set-up removes it then.
release_held_services() {
  local brought=() unit
  if [ "${#held[@]}" -gt 0 ] && ! remove_unheld_policy && grep -qxF -- "$POLICY_MARK" "$policy" 2>/dev/null; then
    log "leaving $policy to the install that still holds it; the set-up after it removes it"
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
  policy_text=""
  if [ "${#held[@]}" -gt 0 ]; then
    # Debian's maintainer scripts ask policy-rc.d before they start a
    # service (by unit or by init script name). One the operator has is
    # left as it is, and the units are disabled afterwards all the same;
    # ours names only the held units.
    names=()
    for unit in "${held[@]}"; do names+=("$unit" "${unit%.service}"); done
    policy_text="#!/bin/sh
$POLICY_MARK
# Made by calderix's set-up for the length of one apt-get install: the
# services its tests start themselves are not started; any other is.
[ \"\$1\" = --quiet ] && shift
case \" ${names[*]} \" in *\" \$1 \"*) exit 101 ;; esac
exit 0
"
  fi
  # One root process puts the policy-rc.d in place and becomes apt-get: the
  # file is locked before it is written and linked into place (only where
  # there is none, so that it never replaces one), and apt-get keeps the
  # lock for as long as it runs, so that no other set-up takes it for a
  # stale one. Until the lock, another set-up may have removed the new file
  # as a killed one's: it is ours only where it is still in place.
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_root bash -c 'policy="$1" suffix="$2" text="$3"
    shift 3
    if [ -n "$text" ]; then
      tmp="$(mktemp "$policy$suffix")" || exit 1
      if exec 9<"$tmp" && flock -n 9 && [ "$tmp" -ef /dev/fd/9 ] && printf "%s" "$text" >"$tmp" &&
        chmod 0755 "$tmp"; then
        ln "$tmp" "$policy" 2>/dev/null || exec 9<&-
      fi
      rm -f "$tmp"
    fi
    exec "$@"' bash "$policy" "$POLICY_TEMP_SUFFIX" "$policy_text" \
    env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" "${APT_INSTALL[@]}" "$@" >&2
)

# Installs with apt those of the given Debian packages that the host lacks
# and nothing stands for, as far as apt's simulation shows that their
# install removes nothing; says which it leaves out and why, and which
# installed packages apt upgrades for them. First removes a policy-rc.d that
# a killed set-up left behind.
install_missing() {
  local options
  remove_left_policies
  plan_packages "$@"
  if [ "${#PLAN[@]}" -eq 0 ]; then
    return 0
  fi
  # The lists are brought up to date only for an install: on a host where
  # what is missing is left out, a build does not wait for apt's archive.
  if ! check_plan 2>/dev/null || [ "${#PLAN[@]}" -gt 0 ]; then
    mapfile -t options < <(host_apt_options)
    as_root env DEBIAN_FRONTEND=noninteractive apt-get "${options[@]}" update -q >&2
    plan_packages "$@"
    check_plan
  fi
  say_plan
  if [ "${#PLAN[@]}" -eq 0 ]; then
    return 0
  fi
  log "installing: ${PLAN[*]}"
  install_packages "${PLAN[@]}"
}
