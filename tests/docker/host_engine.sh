#!/usr/bin/env bash
# Runs the real-daemon tests as a host with its own Engine would: a containerd
# of the "host" serves /run/containerd/containerd.sock and holds things of its
# own in namespace "moby" (an image and a running container), a node Engine
# (the machine's dockerd on that containerd) runs a container on its docker0
# bridge, and a version gate that refuses Engine API versions below 1.44
# (tests/support/engine_gate.py) is the first dockerd on PATH. Everything
# happens in a mount, PID and network namespace of the script's own, standing
# for the host's, with a /run and a /tmp of its own, so that neither that
# containerd, nor a mount, nor a file left in /tmp, nor anything of the
# network reaches the machine.
#
# It checks that every test passes, and that what `ctr -n moby` lists
# (containers, tasks, leases, content, images, snapshots), the namespaces of
# that containerd and the host's network and files (forwarding settings,
# links, firewall rules, the tests' and the node Engine's cgroups, the tests'
# temporary directories, what /tmp holds outside the script's work
# directory) are, after the run and after a test killed with SIGKILL (its
# process group) while a health check's exec runs in its container and what
# it left is removed (as the next run does, with the given program), exactly
# what they were before; that the removal takes nothing of a test that still
# runs; that no process of the tests is left after the kill; and that the
# node Engine still runs containers on docker0 afterwards.
#
# Usage: tests/docker/host_engine.sh [--without-gate] [--busybox PATH] --remove-leftovers PATH DOCKER_REAL_TESTS
# Exits 77 (skipped) where it cannot run: not root, no unshare, setsid, containerd,
# ctr, runc or dockerd and its CLI, no statically linked busybox, no python3
# for the gate.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
gate_script="$here/../support/engine_gate.py"
busybox="${CALDERIX_TEST_BUSYBOX:-/bin/busybox}"
with_gate=1
tests=""
remove_leftovers=""
while [ $# -gt 0 ]; do
  case "$1" in
    --without-gate) with_gate=0; shift ;;
    --busybox) busybox="$2"; shift 2 ;;
    --remove-leftovers) remove_leftovers="$2"; shift 2 ;;
    *) tests="$1"; shift ;;
  esac
done

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

usage="usage: $0 [--without-gate] [--busybox PATH] --remove-leftovers PATH DOCKER_REAL_TESTS"
[ -n "$tests" ] && [ -n "$remove_leftovers" ] || fail "$usage"
[ -x "$tests" ] || fail "no test executable $tests"
[ -x "$remove_leftovers" ] || fail "no program $remove_leftovers"
[ "$(id -u)" = 0 ] || skip "the real-daemon tests and containerd need root"
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
for tool in unshare setsid containerd ctr runc dockerd python3 sha256sum ip findmnt; do
  command -v "$tool" >/dev/null || skip "no $tool here"
done
[ -x "$busybox" ] || skip "no busybox at $busybox"
if ldd "$busybox" >/dev/null 2>&1; then skip "$busybox is not statically linked"; fi
# The node Engine's CLI: the one of its installation, as the tests take it.
engine_dir="$(dirname "$(command -v dockerd)")"
docker_cli="$engine_dir/docker"
[ -x "$docker_cli" ] || docker_cli="$(dirname "$engine_dir")/bin/docker"
[ -x "$docker_cli" ] || skip "no docker CLI beside $(command -v dockerd)"

if [ -z "${HOST_ENGINE_WORK:-}" ]; then
  unshare --mount --pid --net --fork --kill-child --mount-proc --propagation private true 2>/dev/null ||
    skip "cannot make a mount, PID and network namespace here"
  # A run holds its work directory locked for as long as it runs: one that
  # nobody holds was left by a run killed before it could remove it.
  for left in /tmp/calderix-host-engine.*; do
    [ -d "$left" ] && [ ! -L "$left" ] && [ "$(stat -c %u "$left")" = 0 ] || continue
    flock -n "$left" true 2>/dev/null && rm -rf "$left"
  done
  work="$(mktemp -d /tmp/calderix-host-engine.XXXXXX)"
  exec {held}<"$work"
  flock -n "$held" || fail "cannot lock $work"
  # --kill-child: whatever the run leaves in its PID namespace ends with it.
  HOST_ENGINE_WORK="$work" unshare --mount --pid --net --fork --kill-child --mount-proc --propagation private \
    bash "${BASH_SOURCE[0]}" $([ "$with_gate" = 1 ] || echo --without-gate) --busybox "$busybox" \
    --remove-leftovers "$remove_leftovers" "$tests"
  status=$?
  rm -rf "$work"
  exit "$status"
fi

# --- inside the namespace -------------------------------------------------------
work="$HOST_ENGINE_WORK"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/host" "$work/node"
ip link set lo up || fail "cannot bring the namespace's loopback up"

# /run is the host's own: its containerd's socket and state, and the node
# Engine's runtime files.
mount -t tmpfs -o mode=0755 tmpfs /run || fail "cannot mount a tmpfs on /run"
# So is /tmp: what a test leaves in the host's /tmp shows in the comparison
# and never reaches the machine's, and what the machine's other programs (the
# other tests of a parallel ctest among them) do in the machine's /tmp does
# not show. The work directory, and whatever else of the run lies under the
# machine's /tmp, stays reachable at its path.
mkdir /run/calderix-host-tmp
mount -t tmpfs -o mode=1777 tmpfs /run/calderix-host-tmp || fail "cannot mount a tmpfs for /tmp"
kept=()
while read -r path; do
  for other in "${kept[@]}"; do
    case "$path/" in "$other"/*) continue 2 ;; esac
  done
  kept+=("$path")
done < <(for path in "$work" "$tests" "$remove_leftovers" "$busybox" "$gate_script"; do
  path="$(realpath "$path")"
  [ -d "$path" ] || path="$(dirname "$path")"
  case "$path/" in /tmp/*) echo "$path" ;; esac
done | sort -u)
for path in "${kept[@]}"; do
  mkdir -p "/run/calderix-host-tmp/${path#/tmp/}" &&
    mount --rbind "$path" "/run/calderix-host-tmp/${path#/tmp/}" || fail "cannot keep $path reachable"
done
mount --move /run/calderix-host-tmp /tmp || fail "cannot give the namespace a /tmp of its own"
rmdir /run/calderix-host-tmp
mkdir -m 0711 /run/containerd
cat > "$work/host/config.toml" <<EOF
version = 2
root = "$work/host/root"
state = "/run/containerd"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "/run/containerd/containerd.sock"
[plugins."io.containerd.internal.v1.opt"]
  path = "$work/host/opt"
EOF
containerd --config "$work/host/config.toml" > "$work/host/containerd.log" 2>&1 &
for _ in $(seq 600); do
  [ -S /run/containerd/containerd.sock ] && ctr version >/dev/null 2>&1 && break
  sleep 0.1
done
ctr version >/dev/null 2>&1 || fail "the host's containerd did not start: $(tail -5 "$work/host/containerd.log")"

# Something of the host's own in moby: an image holding busybox, and a
# container of it that runs throughout.
image="$work/image"
mkdir -p "$image/rootfs/bin" "$image/oci/blobs/sha256"
cp "$busybox" "$image/rootfs/bin/busybox"
blob() {  # stores stdin as a blob; prints its digest and size
  local file="$image/blob" digest
  cat > "$file"
  digest="$(sha256sum < "$file" | cut -d' ' -f1)"
  mv "$file" "$image/oci/blobs/sha256/$digest"
  echo "$digest $(stat -c %s "$image/oci/blobs/sha256/$digest")"
}
read -r layer layer_size < <(tar -C "$image/rootfs" -cf - bin | blob)
read -r config config_size < <(printf '%s' '{"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/busybox","sleep","86400"]},"rootfs":{"type":"layers","diff_ids":["sha256:'"$layer"'"]}}' | blob)
read -r manifest manifest_size < <(printf '%s' '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:'"$config"'","size":'"$config_size"'},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:'"$layer"'","size":'"$layer_size"'}]}' | blob)
printf '%s' '{"imageLayoutVersion":"1.0.0"}' > "$image/oci/oci-layout"
printf '%s' '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:'"$manifest"'","size":'"$manifest_size"',"annotations":{"io.containerd.image.name":"docker.io/host/sleeper:1","org.opencontainers.image.ref.name":"1"}}]}' > "$image/oci/index.json"
tar -C "$image/oci" -cf "$image/image.tar" oci-layout index.json blobs
ctr -n moby images import --snapshotter native "$image/image.tar" > /dev/null || fail "cannot import the host's image"
# Where this script makes cgroups of the machine's (for the containers of
# the host's containerd and of the node Engine): what was there before is
# left alone at the end.
cgroup_tops() { local h; for h in $(findmnt -rn -t cgroup,cgroup2 -o TARGET); do ls -d "$h"/moby "$h"/docker; done 2>/dev/null; }
cgroup_tops > "$work/cgroup-tops.txt"
node="$work/node"
node_docker() { "$docker_cli" --host "unix://$node/docker.sock" "$@"; }
node_engine=""
# Every way out: the host's and the node's containers go, and with them
# their cgroups, and the cgroups made for them.
teardown() {
  local top
  [ -n "$node_engine" ] && node_docker rm --force node-sleeper > /dev/null 2>&1
  [ -n "$node_engine" ] && kill -TERM "$node_engine" 2>/dev/null && wait "$node_engine" 2>/dev/null
  ctr -n moby tasks kill -s SIGKILL host-sleeper > /dev/null 2>&1
  for _ in $(seq 100); do
    ctr -n moby tasks delete host-sleeper > /dev/null 2>&1 && break
    ctr -n moby tasks ls -q 2>/dev/null | grep -qx host-sleeper || break
    sleep 0.1
  done
  ctr -n moby containers delete host-sleeper > /dev/null 2>&1
  for top in $(cgroup_tops | grep -vxF -f "$work/cgroup-tops.txt"); do
    find "$top" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
}
trap teardown EXIT
ctr -n moby run -d --snapshotter native docker.io/host/sleeper:1 host-sleeper > /dev/null ||
  fail "cannot run the host's container"

# The node Engine: the machine's dockerd on the host's containerd, with its
# default bridge docker0 and a container on it; it leaves forwarding off and
# makes no firewall rules (either would load kernel modules for the whole
# machine), so that a test daemon that turned either on would show.
printf '{"deprecated-key-path": "%s"}\n' "$node/key.json" > "$node/daemon.json"
dockerd --config-file="$node/daemon.json" --data-root="$node/data" --exec-root="$node/exec" \
  --pidfile="$node/dockerd.pid" --host="unix://$node/docker.sock" --containerd=/run/containerd/containerd.sock \
  --storage-driver=vfs --exec-opt=native.cgroupdriver=cgroupfs --ip-forward=false --iptables=false \
  > "$node/dockerd.log" 2>&1 &
node_engine=$!
for _ in $(seq 600); do
  node_docker version > /dev/null 2>&1 && break
  kill -0 "$node_engine" 2>/dev/null || break
  sleep 0.1
done
node_docker version > /dev/null 2>&1 || fail "the node Engine did not start: $(tail -5 "$node/dockerd.log")"
tar -C "$image/rootfs" -cf "$image/rootfs.tar" bin
node_docker import --change 'CMD ["/bin/busybox","sleep","86400"]' "$image/rootfs.tar" node/sleeper:1 > /dev/null ||
  fail "cannot import the node's image"
# (Its CLI warns that containers reach nothing beyond docker0.)
node_docker run --detach --name node-sleeper node/sleeper:1 > /dev/null 2> "$node/run.log" ||
  fail "cannot run the node's container: $(cat "$node/run.log")"
# The node's container still runs and reaches its gateway on docker0, and the
# node Engine can still run a container there.
node_works() {
  local gateway
  gateway="$(node_docker inspect --format '{{.State.Status}} {{.NetworkSettings.Networks.bridge.Gateway}}' node-sleeper)"
  [ "${gateway%% *}" = running ] || { echo "the node's container is not running: $gateway"; return 1; }
  node_docker exec node-sleeper /bin/busybox ping -c 1 -W 5 "${gateway#* }" > /dev/null ||
    { echo "the node's container does not reach its gateway ${gateway#* } on docker0"; return 1; }
  node_docker run --rm node/sleeper:1 /bin/busybox true 2> "$node/run.log" ||
    { echo "the node Engine cannot run a container: $(cat "$node/run.log")"; return 1; }
}
node_works || fail "the node Engine does not work from the start"

# What the host's containerd holds, each list in one order (ctr lists
# tasks in no fixed one).
ordered() { local head; IFS= read -r head && printf '%s\n' "$head"; sort; }  # the head line, then the rest sorted
holdings() {
  echo "namespaces:"; ctr namespaces ls -q | sort
  echo "containers:"; ctr -n moby containers ls | ordered
  echo "tasks:"; ctr -n moby tasks ls | ordered
  echo "leases:"; ctr -n moby leases ls | ordered
  echo "content:"; ctr -n moby content ls -q | sort
  echo "images:"; ctr -n moby images ls -q | sort
  for snapshotter in native overlayfs; do
    echo "snapshots ($snapshotter):"; ctr -n moby snapshots --snapshotter "$snapshotter" ls | ordered
  done
}
# The host's network and files as far as the tests could touch them.
host_state() {
  local file h
  echo "forwarding:"
  for file in /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv6/conf/all/forwarding \
    /proc/sys/net/ipv6/conf/default/forwarding; do
    [ -r "$file" ] && echo "  $file $(cat "$file")"
  done
  echo "links:"; ip -o link | sed 's/^/  /'
  echo "firewall:"
  if command -v iptables-save > /dev/null; then
    # Without the dated comments and the packet counters.
    for save in iptables-save ip6tables-save; do
      command -v "$save" > /dev/null && "$save" 2>&1 | grep -v '^#' | sed -E 's/\[[0-9]+:[0-9]+\]//; s/^/  /'
    done
  elif command -v nft > /dev/null; then
    nft list ruleset 2>&1 | sed 's/^/  /'
  fi
  echo "cgroups of the tests and of the node Engine:"
  for h in $(findmnt -rn -t cgroup,cgroup2 -o TARGET); do
    find "$h" -mindepth 1 -type d \( -path "$h/calderix-test-*" -o -path "$h/docker" -o -path "$h/docker/*" \) \
      2>/dev/null
  done | sort | sed 's/^/  /'
  echo "test directories:"; find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'calderix-test-*' | sort | sed 's/^/  /'
  # Not into the work directory (the tests' TMPDIR is there), which is
  # mounted from the machine's /tmp.
  echo "/tmp:"; find /tmp -xdev -mindepth 1 -printf '%y %p\n' | sort | sed 's/^/  /'
}
# Every process of the namespace but this shell, each as "PID command line";
# read without starting any process.
processes() {
  local dir pid args
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    [ "$pid" = "$$" ] && continue
    mapfile -d '' args 2>/dev/null < "$dir/cmdline" || continue
    [ "${#args[@]}" -gt 0 ] && echo "$pid ${args[*]}"
  done
}
same_as_before() {  # $1: what the comparison is after
  local what
  for what in holdings host_state; do
    "$what" > "$work/$what-after.txt" 2>&1
    if diff -u "$work/$what-before.txt" "$work/$what-after.txt" > "$work/diff.txt"; then
      echo "$what after $1: as before"
    else
      echo "$what after $1 differs from before:"
      sed 's/^/  /' "$work/diff.txt"
      ok=0
    fi
  done
}

# What the setting up left unreferenced (the import's index) the host's
# containerd collects now rather than at some point of the run.
ctr -n moby leases create --id settle > /dev/null && ctr -n moby leases delete --sync settle > /dev/null ||
  fail "cannot have the host's containerd collect its garbage"
holdings > "$work/holdings-before.txt" 2>&1
echo "the host's containerd holds:"
sed 's/^/  /' "$work/holdings-before.txt"
host_state > "$work/host_state-before.txt" 2>&1
echo "the host has:"
sed 's/^/  /' "$work/host_state-before.txt"

gate_dir="$work/gate"
run_path="$PATH"
if [ "$with_gate" = 1 ]; then
  mkdir -p "$gate_dir"
  ln -s "$(realpath "$gate_script")" "$gate_dir/dockerd"
  ln -s "$(realpath "$gate_script")" "$gate_dir/docker"
  run_path="$gate_dir:$PATH"
  echo "the first dockerd on PATH is a gate serving Engine API 1.44 to 1.52"
fi

ok=1
# The whole run.
started=$(date +%s)
PATH="$run_path" timeout --kill-after=30 1500 "$tests" > "$work/run.log" 2>&1
status=$?
echo "docker_real_tests: status $status after $(( $(date +%s) - started )) s"
grep -E '^\[  (PASSED|FAILED|SKIPPED) +\] [0-9]' "$work/run.log" | sed 's/^/  /'
grep -E 'no real Docker daemon here|serves no version' "$work/run.log" | sort | uniq -c | sed 's/^/  /' | head -5
if [ "$status" != 0 ] || grep -q '^\[  SKIPPED \]' "$work/run.log" || ! grep -q '^\[  PASSED  \]' "$work/run.log"; then
  echo "not every real-daemon test passed"
  ok=0
fi
same_as_before "the run"

# A test killed with SIGKILL, its whole process group at once, while a
# health check's exec runs in its managed Service's container: for the
# exec's first ~100 ms its shim holds a file with the exec's process spec,
# the service's password among it.
killed_case='Kinds/RealServiceLifecycle.ServiceGoesThroughReadyStopDeleteAndDataDeletion/Postgres'
shopt -s nullglob
# The process files of the execs that run now, in /tmp or in a test's
# directory.
exec_files() {
  exec_now=(/tmp/runc-process* "$TMPDIR"/calderix-test-*/runc-process* "$TMPDIR"/calderix-test-*/*/runc-process*)
}
# Pauses without starting a process, which would come later than the exec's
# end on a loaded machine.
mkfifo "$work/idle" && exec {idle}<>"$work/idle" || fail "cannot make a FIFO to wait on"
# Until an exec's process file is there; false when the test ends first.
await_exec() {
  local until=$((SECONDS + 300))
  while kill -0 "$victim" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do
    exec_files
    [ "${#exec_now[@]}" -gt 0 ] && return 0
    read -r -t 0.005 -u "$idle" _
  done
  return 1
}
# Kills the test and waits until none of its processes is left; false when
# some are still there after 30 s.
kill_victim() {
  kill -KILL -- "-$victim" 2>/dev/null || kill -KILL "$victim" 2>/dev/null
  wait "$victim" 2>/dev/null
  local killed left=""
  killed=$(date +%s%N)
  for _ in $(seq 300); do
    processes > "$work/processes-now.txt"
    left="$(grep -vxF -f "$work/processes-before.txt" "$work/processes-now.txt")"
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "processes of the killed test still there 30 s after the kill:"
    echo "$left" | sed 's/^/  /'
    return 1
  fi
  echo "after the kill: no process of the test is left ($(( ($(date +%s%N) - killed) / 1000000 )) ms after it)"
}
# Holds the running test still (STOP) or lets it go on (CONT): every process
# of the session it was started in, as what it starts keeps that session
# whatever process group it takes. Stopping is repeated until each one is
# stopped, as one may fork meanwhile or sleep where no signal reaches it.
signal_test() {  # $1: STOP or CONT
  local dir stat state sid pending
  for _ in $(seq 1000); do
    pending=0
    for dir in /proc/[0-9]*; do
      { read -r stat < "$dir/stat"; } 2>/dev/null || continue
      read -r state _ _ sid _ <<< "${stat##*) }"
      [ "$sid" = "$victim" ] || continue
      [ "$1" = STOP ] && [[ "$state" = [TtZX] ]] && continue
      kill "-$1" "${dir#/proc/}" 2>/dev/null && pending=1
    done
    if [ "$1" = CONT ] || [ "$pending" = 0 ]; then return 0; fi
    read -r -t 0.01 -u "$idle" _
  done
  echo "some process of the test did not stop:"; processes | sed 's/^/  /'
  return 1
}
processes > "$work/processes-before.txt"
removal_checked=0
caught=0
# An exec that ends between its file being seen and the kill leaves nothing
# to see: the case is run again.
for attempt in 1 2 3 4 5; do
  # In a process group of its own, which the kill takes whole.
  PATH="$run_path" setsid "$tests" --gtest_filter="$killed_case" > "$work/killed.log" 2>&1 {idle}<&- &
  victim=$!
  if ! await_exec; then
    echo "$killed_case ran no exec:"; tail -20 "$work/killed.log"
    kill_victim
    ok=0
    break
  fi
  if [ "$removal_checked" = 0 ]; then
    # What the running test holds, which a removal of leftovers must not take.
    # The test is held still meanwhile: on a loaded machine it would
    # otherwise go on to stop its container, whose cgroup goes with it.
    signal_test STOP || ok=0
    host_state | sed -n 's/^  \(.*calderix-test-.*\)/\1/p' > "$work/held.txt"
    "$remove_leftovers" > "$work/removal-live.log" 2>&1 ||
      { echo "the removal failed:"; cat "$work/removal-live.log"; ok=0; }
    taken="$(while read -r path; do [ -e "$path" ] || echo "$path"; done < "$work/held.txt")"
    signal_test CONT
    if ! kill -0 "$victim" 2>/dev/null; then
      : # it ended meanwhile, removing its own: no finding either way
    elif [ -n "$taken" ]; then
      echo "the removal took what a running test holds:"
      echo "$taken" | sed 's/^/  /'
      ok=0
      removal_checked=1
    else
      echo "while the test runs: the removal leaves its $(wc -l < "$work/held.txt") directories and cgroups alone"
      removal_checked=1
    fi
    await_exec
  fi
  kill_victim || ok=0
  exec_files
  if [ "${#exec_now[@]}" -gt 0 ]; then
    caught=1
    echo "killed while a health check's exec ran (attempt $attempt): its process file is left at"
    printf '  %s\n' "${exec_now[@]}"
    break
  fi
  echo "attempt $attempt: the exec ended before the kill; the case runs again"
  "$remove_leftovers" > "$work/removal.log" 2>&1 || { echo "the removal failed:"; cat "$work/removal.log"; ok=0; }
done
[ "$caught" = 1 ] || { echo "no attempt killed $killed_case while an exec ran"; ok=0; }
[ "$removal_checked" = 1 ] || { echo "the removal was never run while the test ran"; ok=0; }
# What it left, as the next run finds it, which removes it.
host_state > "$work/host_state-killed.txt" 2>&1
echo "the killed test left:"
diff "$work/host_state-before.txt" "$work/host_state-killed.txt" | sed -n 's/^[<>] */  /p'
"$remove_leftovers" > "$work/removal.log" 2>&1 || { echo "the removal failed:"; cat "$work/removal.log"; ok=0; }
same_as_before "the kill and the removal of its leftovers"
if node_works; then echo "the node Engine still runs containers on docker0"; else ok=0; fi

[ "$ok" = 1 ] && echo "PASS" && exit 0
echo "FAIL (logs in the run's output above; the test's log ends:)"
tail -40 "$work/run.log"
exit 1
