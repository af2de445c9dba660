#!/usr/bin/env bash
# Runs the real-daemon tests as a host with its own Engine would: a containerd
# of the "host" serves /run/containerd/containerd.sock and holds things of its
# own in namespace "moby" (an image and a running container), and a version
# gate that refuses Engine API versions below 1.44 (tests/support/engine_gate.py)
# is the first dockerd on PATH. Everything happens in a mount and PID
# namespace of the script's own, so that neither that containerd nor a mount
# reaches the machine.
#
# It checks that every test passes, and that what `ctr -n moby` lists
# (containers, tasks, leases, content, images, snapshots) and the namespaces
# of that containerd are, after the run and after a test killed with SIGKILL
# while its container runs, exactly what they were before; and that no
# process of the tests is left after the kill.
#
# Usage: tests/docker/host_engine.sh [--without-gate] [--busybox PATH] DOCKER_REAL_TESTS
# Exits 77 (skipped) where it cannot run: not root, no unshare, containerd,
# ctr or runc, no statically linked busybox, no python3 for the gate.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
gate_script="$here/../support/engine_gate.py"
busybox="${CALDERIX_TEST_BUSYBOX:-/bin/busybox}"
with_gate=1
tests=""
while [ $# -gt 0 ]; do
  case "$1" in
    --without-gate) with_gate=0; shift ;;
    --busybox) busybox="$2"; shift 2 ;;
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

[ -n "$tests" ] || fail "usage: $0 [--without-gate] [--busybox PATH] DOCKER_REAL_TESTS"
[ -x "$tests" ] || fail "no test executable $tests"
[ "$(id -u)" = 0 ] || skip "the real-daemon tests and containerd need root"
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
for tool in unshare containerd ctr runc python3 sha256sum ip; do
  command -v "$tool" >/dev/null || skip "no $tool here"
done
[ -x "$busybox" ] || skip "no busybox at $busybox"
if ldd "$busybox" >/dev/null 2>&1; then skip "$busybox is not statically linked"; fi

if [ -z "${HOST_ENGINE_WORK:-}" ]; then
  unshare --mount --pid --fork --kill-child --mount-proc --propagation private true 2>/dev/null ||
    skip "cannot make a mount and PID namespace here"
  work="$(mktemp -d /tmp/calderix-host-engine.XXXXXX)"
  # --kill-child: whatever the run leaves in its PID namespace ends with it.
  HOST_ENGINE_WORK="$work" unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    bash "${BASH_SOURCE[0]}" $([ "$with_gate" = 1 ] || echo --without-gate) --busybox "$busybox" "$tests"
  status=$?
  rm -rf "$work"
  exit "$status"
fi

# --- inside the namespace -------------------------------------------------------
work="$HOST_ENGINE_WORK"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/host"

# The host's containerd on its usual socket. Where the machine has no
# /run/containerd the tmpfs goes over /run, so that nothing is made there.
if [ -d /run/containerd ]; then
  mount -t tmpfs -o mode=0711 tmpfs /run/containerd || fail "cannot mount a tmpfs on /run/containerd"
else
  mount -t tmpfs -o mode=0755 tmpfs /run || fail "cannot mount a tmpfs on /run"
  mkdir -m 0711 /run/containerd
fi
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
ctr -n moby run -d --snapshotter native docker.io/host/sleeper:1 host-sleeper > /dev/null ||
  fail "cannot run the host's container"

# What the host's containerd holds.
holdings() {
  echo "namespaces:"; ctr namespaces ls -q
  echo "containers:"; ctr -n moby containers ls
  echo "tasks:"; ctr -n moby tasks ls
  echo "leases:"; ctr -n moby leases ls
  echo "content:"; ctr -n moby content ls -q
  echo "images:"; ctr -n moby images ls -q
  for snapshotter in native overlayfs; do
    echo "snapshots ($snapshotter):"; ctr -n moby snapshots --snapshotter "$snapshotter" ls
  done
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
same_holdings() {  # $1: what the comparison is after
  holdings > "$work/after.txt" 2>&1
  if diff -u "$work/before.txt" "$work/after.txt" > "$work/diff.txt"; then
    echo "ctr -n moby after $1: as before"
    return 0
  fi
  echo "ctr -n moby after $1 differs from before:"
  cat "$work/diff.txt"
  return 1
}

holdings > "$work/before.txt" 2>&1
echo "the host's containerd holds:"
sed 's/^/  /' "$work/before.txt"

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
same_holdings "the run" || ok=0

# A test killed with SIGKILL while its container runs.
bridges() { ip -o link show type bridge 2>/dev/null | cut -d: -f2 | tr -d ' ' | sort; }
bridges > "$work/bridges-before.txt"
processes > "$work/processes-before.txt"
PATH="$run_path" "$tests" --gtest_filter=RealEngine.StopOutlastingTheDeadlineIsATimeoutAndTheDaemonStillStops \
  > "$work/killed.log" 2>&1 &
victim=$!  # the test process itself: what a time-out kills
running=0
for _ in $(seq 3000); do
  processes > "$work/processes-now.txt"
  if grep -q ' /bin/busybox sleep 3600$' "$work/processes-now.txt"; then running=1; break; fi
  kill -0 "$victim" 2>/dev/null || break
  sleep 0.1
done
[ "$running" = 1 ] || { echo "the test's container never ran:"; tail -20 "$work/killed.log"; ok=0; }
kill -KILL "$victim" 2>/dev/null
wait "$victim" 2>/dev/null
killed=$(date +%s%N)
left=""
for _ in $(seq 300); do
  processes > "$work/processes-now.txt"
  left="$(grep -vxF -f "$work/processes-before.txt" "$work/processes-now.txt")"
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "processes of the killed test still there 30 s after the kill:"
  echo "$left" | sed 's/^/  /'
  ok=0
else
  echo "after the kill: no process of the test is left ($(( ($(date +%s%N) - killed) / 1000000 )) ms after it)"
fi
same_holdings "the kill" || ok=0
# The daemon shares the host's network namespace (for a registry mirror on
# its loopback): the bridge of a network the killed test made stays there.
# Named here and deleted, since nothing else will.
for bridge in $(bridges | comm -13 "$work/bridges-before.txt" -); do
  echo "after the kill: the bridge $bridge of the killed test's network is left; deleting it"
  ip link delete "$bridge" || ok=0
done

ctr -n moby tasks kill -s SIGKILL host-sleeper > /dev/null 2>&1
for _ in $(seq 100); do
  ctr -n moby tasks delete host-sleeper > /dev/null 2>&1 && break
  sleep 0.1
done
ctr -n moby containers delete host-sleeper > /dev/null 2>&1
[ "$ok" = 1 ] && echo "PASS" && exit 0
echo "FAIL (logs in the run's output above; the test's log ends:)"
tail -40 "$work/run.log"
exit 1
