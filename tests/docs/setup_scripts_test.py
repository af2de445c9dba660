#!/usr/bin/env python3
"""The set-up scripts against the hosts they may meet.

- What `scripts/setup.sh` would install for the README's two commands ("daemon"
  for `./scripts/run.sh`, "tests" for `./scripts/test.sh`) on hosts described
  by a dpkg package status and a root directory made here: a fresh host, one
  with Docker's own Engine packages, one with containerd.io alone, one with a
  dockerd installed by hand, one with podman's docker, one with Debian's
  busybox, one with node.js's own npm, and one whose libraries are as its
  release first shipped them. A host's packages from Debian's archive are
  written with their real records and everything they depend on, as apt
  would have installed them, so that apt sees their conflicts. The install
  is checked in apt's simulation against that status (`setup.sh --plan` and
  `--simulate`), so nothing is installed or removed on this machine; apt's
  lists are whatever this machine has, and a check that needs a package the
  lists do not know is skipped with its name; one check gives apt an empty
  lists directory, as on a fresh machine, where the plan says to fetch them.
- How the install treats system services (packages.sh sourced with its host
  root on a scratch directory and stand-ins for apt-get and systemctl): the
  Docker services the tests' packages bring are not started during the
  install and are left disabled, an operator's policy-rc.d is left as it
  was, and one that a killed set-up left behind, or the temporary file it
  writes the policy to before linking it into place, is removed by the next
  set-up unless a set-up still holds it.
- Where the tests that run a real Docker daemon find it: the dockerd of the
  host's installation, found on PATH, with the docker CLI beside it (a
  stand-in dockerd that records its start, run through the real test binary),
  and that they skip, saying why, where there is only a docker command.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

ARGS = None

# What building and running the daemon needs (a compiler, CMake and Ninja, the
# libraries its CMake configuration looks for, npm to fetch SQLite, and the
# git and ssh the daemon itself runs), and what only the tests and benchmarks
# use.
DAEMON_NEEDS = {"build-essential", "cmake", "ninja-build", "pkg-config", "libboost1.81-dev",
                "libboost-json1.81-dev", "libssl-dev", "libfmt-dev", "libidn2-dev", "npm", "git",
                "openssh-client"}
TEST_ONLY = {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "chromium", "chromium-driver",
             "python3-selenium", "docker.io", "docker-registry"}
# Debian's Docker Engine and what it brings, none of which may come where the
# host has an Engine of its own.
DEBIAN_ENGINE = {"docker.io", "containerd", "runc"}


def stanza(package, version, **fields):
    """One installed package of a dpkg status file."""
    lines = [f"Package: {package}", "Status: install ok installed", "Priority: optional", "Section: admin",
             "Maintainer: Nobody <nobody@example.invalid>", "Architecture: amd64", f"Version: {version}"]
    lines += [f"{name}: {value}" for name, value in fields.items()]
    lines.append(f"Description: {package} as the host has it")
    return "\n".join(lines) + "\n\n"


# Docker's own packages as they declare themselves: the Engine and its CLI
# conflict with Debian's docker.io, and containerd.io stands for (and
# conflicts with) Debian's containerd and runc.
CONTAINERD_IO = stanza("containerd.io", "1.7.25-1", Provides="containerd, runc", Conflicts="containerd, runc",
                       Replaces="containerd, runc")
DOCKER_CE = (
    stanza("docker-ce", "5:28.0.0-1~debian.12~bookworm",
           Conflicts="docker (<< 1.5~), docker-engine, docker-engine-cs, docker.io, lxc-docker, "
                     "lxc-docker-virtual-package",
           Replaces="docker-engine") +
    stanza("docker-ce-cli", "5:28.0.0-1~debian.12~bookworm",
           Conflicts="docker (<< 1.5~), docker-engine, docker-engine-cs, docker.io, lxc-docker, "
                     "lxc-docker-virtual-package") +
    CONTAINERD_IO)
# node.js from its own repository, as its package records itself: it brings
# its own npm, and conflicts with Debian's.
NODEJS = stanza("nodejs", "20.20.2-1nodesource1+repack1",
                Depends="libc6 (>= 2.28), libgcc1 (>= 1:3.4), libstdc++6 (>= 5.2), python3, ca-certificates",
                Provides="nodejs-dev, nodejs-doc, nodejs-legacy, npm",
                Conflicts="nodejs-dev, nodejs-doc, nodejs-legacy, npm",
                Replaces="nodejs-dev (<= 0.8.22), nodejs-legacy, npm (<= 1.2.14)")


def host(name, archive=(), own="", files=None, older=None, left_out=frozenset(), said=None, removes=None,
         refused=frozenset(), upgrades=frozenset()):
    """A host of the table: the Debian packages it has (from the archive's
    records, with what they depend on; `older` gives some an older version
    than the archive's), records of packages from elsewhere, files under its
    root; what the tests' set-up leaves out there and what it says of each
    (package: why); what a package's install alone would remove there
    (package: the host's packages) and which packages apt cannot install
    there at all; and which of the host's packages the install upgrades."""
    return {"name": name, "archive": archive, "own": own, "files": files or {}, "older": older or {},
            "left_out": left_out, "said": said or {}, "removes": removes or {}, "refused": refused,
            "upgrades": upgrades}


HOSTS = [
    host("a fresh host"),
    host("a host with Docker's own packages", own=DOCKER_CE, left_out=DEBIAN_ENGINE,
         said={"docker.io": "docker-ce is installed"},
         removes={"docker.io": {"docker-ce", "docker-ce-cli", "containerd.io"}}),
    host("a host with containerd.io alone", own=CONTAINERD_IO, left_out=DEBIAN_ENGINE,
         said={"docker.io": "containerd.io is installed"}, removes={"docker.io": {"containerd.io"}}),
    host("a host with a dockerd installed by hand", files={"usr/bin/dockerd": "#!/bin/sh\nexit 1\n"},
         left_out=DEBIAN_ENGINE, said={"docker.io": "/usr/bin/dockerd is there"}),
    # Its docker command is no Docker Engine: the real-daemon tests skip
    # there (DockerdLookup).
    host("a host with podman's docker", archive=("podman-docker",), left_out=DEBIAN_ENGINE,
         said={"docker.io": "its install would remove podman-docker"}, removes={"docker.io": {"podman-docker"}}),
    host("a host with Debian's busybox", archive=("busybox",)),
    # Debian's npm needs Debian's nodejs, which apt would not put in place
    # of a newer one: it finds no install at all.
    host("a host with node.js's own npm", archive=("libc6", "libgcc-s1", "libstdc++6", "python3", "ca-certificates"),
         own=NODEJS, left_out={"npm"}, said={"npm": "apt cannot install it beside nodejs, which conflicts with it"},
         refused={"npm"}),
    # As Debian 12 first shipped them: the development packages need their
    # libraries at the version of the release's updates.
    host("a host not updated since its release", archive=("libc6", "libssl3"),
         older={"libc6": "2.36-9", "libssl3": "3.0.9-1"}, upgrades={"libc6", "libssl3"}),
]


# The fields of an archive's package index that a dpkg status has not.
ARCHIVE_ONLY = {"Filename", "Size", "MD5sum", "SHA1", "SHA256", "SHA512", "Description-md5"}


def archive_records(packages, older):
    """The status records of the packages and of what apt would install with
    them on a fresh host, as the archive has them; fails with the packages
    that apt's lists here do not know."""
    with tempfile.NamedTemporaryFile() as empty:
        done = subprocess.run(["apt-get", "-s", *apt_options_for(empty.name), "install", "--no-install-recommends",
                               *packages], capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    unknown = unknown_to_apt(done.stdout + done.stderr)
    if unknown:
        raise LookupError("apt's lists here do not know " + " ".join(sorted(unknown)))
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    versions = re.findall(r"^Inst (\S+) \((\S+) ", done.stdout, re.M)
    shown = subprocess.run(["apt-cache", "show", *(f"{name}={version}" for name, version in versions)],
                           capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL, check=True)
    records = []
    for record in shown.stdout.strip().split("\n\n"):
        # Fields with their continuation lines; dpkg keeps those of the
        # archive's index (where the file is, its size and sums) out of its
        # status.
        fields = re.findall(r"^(\S+?): ?(.*(?:\n[ \t].*)*)", record, re.M)
        fields = [(field, older.get(fields[0][1], value) if field == "Version" else value)
                  for field, value in fields if field not in ARCHIVE_ONLY]
        fields.insert(1, ("Status", "install ok installed"))
        records.append("".join(f"{field}: {value}\n" for field, value in fields) + "\n")
    return "".join(records)


def make_host(parent, status, files):
    root = tempfile.mkdtemp(dir=parent)
    os.makedirs(os.path.join(root, "var", "lib", "dpkg"))
    with open(os.path.join(root, "var", "lib", "dpkg", "status"), "w", encoding="utf-8") as file:
        file.write(status)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(full, 0o755)
    return root


def installed_in(root):
    with open(os.path.join(root, "var", "lib", "dpkg", "status"), encoding="utf-8") as file:
        return dict(re.findall(r"^Package: (\S+)\n(?:.+\n)*?Version: (\S+)$", file.read(), re.M))


def setup_script(*args, env=None):
    return subprocess.run(["bash", os.path.join(ARGS.source, "scripts", "setup.sh"), *args],
                          capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL, env=env)


def apt_options_for(status):
    # The host's status instead of this machine's, and no package cache
    # written from it over this machine's.
    return ["-o", "Dir::State::status=" + status, "-o", "Dir::Cache::pkgcache="]


def apt_options(root):
    return apt_options_for(os.path.join(root, "var", "lib", "dpkg", "status"))


def unknown_to_apt(text):
    """The packages apt said it cannot install since its lists lack them."""
    return set(re.findall(r"^E: Unable to locate package (\S+)$", text, re.M) +
               re.findall(r"^E: Package '([^']+)' has no installation candidate$", text, re.M))


def apt_report(text):
    """apt-get -s's lines: {"Inst": {package, ...}, "Remv": {...}}."""
    report = {"Inst": set(), "Remv": set(), "Conf": set()}
    for line in text.splitlines():
        match = re.match(r"(Inst|Remv|Conf) (\S+)", line)
        if match:
            report[match.group(1)].add(match.group(2))
    return report


def apt_upgrades(text):
    """What apt-get -s upgrades: {package: (installed version, new version)}."""
    return {name: (old, new) for name, old, new in re.findall(r"^Inst (\S+) \[(\S+)\] \((\S+) ", text, re.M)}


def needs_apt():
    if not (shutil.which("apt-get") and shutil.which("apt-cache") and shutil.which("dpkg-query")):
        raise unittest.SkipTest("apt is not installed here: the set-up is for Debian")


class PackagePlans(unittest.TestCase):
    """What each command would install, on each host, and apt's view of it."""

    @classmethod
    def setUpClass(cls):
        needs_apt()
        cls.scratch = tempfile.mkdtemp(prefix="calderix-setup-")
        cls.hosts = []
        for entry in HOSTS:
            try:
                status = archive_records(entry["archive"], entry["older"]) if entry["archive"] else ""
            except LookupError as unknown:
                cls.hosts.append(dict(entry, root=None, unknown=str(unknown)))
                continue
            cls.hosts.append(dict(entry, root=make_host(cls.scratch, status + entry["own"], entry["files"])))
        # Each run tries hundreds of packages in apt's simulation, and a
        # refused plan each of its packages alone: they run side by side.
        runs = [(entry["name"], purpose, mode) for entry in cls.hosts if entry["root"]
                for purpose in ("daemon", "tests") for mode in ("--plan", "--simulate")]
        roots = {entry["name"]: entry["root"] for entry in cls.hosts}
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            done = pool.map(lambda run: setup_script(run[2], run[1], "--root", roots[run[0]]), runs)
            cls.runs = dict(zip(runs, done))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def cases(self):
        """Each host of the table with each command."""
        return [(entry, purpose) for entry in self.hosts for purpose in ("daemon", "tests")]

    def need_host(self, entry):
        if not entry["root"]:
            self.skipTest(entry["unknown"])

    def run_of(self, entry, purpose, mode):
        done = self.runs[(entry["name"], purpose, mode)]
        unknown = unknown_to_apt(done.stdout + done.stderr)
        if unknown:
            self.skipTest("apt's lists here do not know " + " ".join(sorted(unknown)))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def plan(self, entry, purpose):
        return self.run_of(entry, purpose, "--plan").stdout.split()

    def test_each_command_plans_what_it_needs_and_leaves_out_what_the_host_has(self):
        for entry in self.hosts:
            with self.subTest(host=entry["name"]):
                self.need_host(entry)
                daemon = self.plan(entry, "daemon")
                tests = self.plan(entry, "tests")
                there = set(installed_in(entry["root"])) | entry["left_out"]
                self.assertEqual(len(daemon), len(set(daemon)), daemon)
                self.assertEqual(len(tests), len(set(tests)), tests)
                # Building and running the daemon brings nothing of the tests.
                self.assertEqual(set(daemon) & TEST_ONLY, set(), daemon)
                self.assertLessEqual(DAEMON_NEEDS - there, set(daemon))
                self.assertLessEqual(set(daemon), set(tests))
                self.assertLessEqual(TEST_ONLY - there, set(tests))
                self.assertEqual(set(tests) & entry["left_out"], set(), tests)

    def test_a_package_left_out_is_named_with_why(self):
        for entry, purpose in self.cases():
            with self.subTest(host=entry["name"], command=purpose):
                self.need_host(entry)
                said = self.run_of(entry, purpose, "--plan").stderr.splitlines()
                for package, why in entry["said"].items():
                    if purpose == "tests" or package in DAEMON_NEEDS:
                        self.assertIn(f"setup: not installing {package}: {why}", said)

    def test_the_readme_names_what_each_command_installs_on_a_fresh_host(self):
        with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as file:
            section = file.read().split("\n## Two commands\n", 1)[1].split("\n## ", 1)[0]
        # "- `./scripts/run.sh`, ...: `package`, ..." with its continuation lines.
        bullets = {}
        for bullet in re.findall(r"^- `(\./scripts/\w+\.sh)`(.*(?:\n  .*)*)", section, re.M):
            bullets[bullet[0]] = set(re.findall(r"`([a-z0-9][a-z0-9.+-]*)`", bullet[1]))
        self.assertEqual(set(bullets), {"./scripts/run.sh", "./scripts/test.sh"}, section)
        fresh = self.hosts[0]
        self.assertEqual(fresh["name"], "a fresh host")
        self.assertEqual(bullets["./scripts/run.sh"], set(self.plan(fresh, "daemon")))
        self.assertEqual(bullets["./scripts/run.sh"] | bullets["./scripts/test.sh"], set(self.plan(fresh, "tests")))

    def test_the_planned_install_removes_nothing_the_host_has(self):
        for entry, purpose in self.cases():
            with self.subTest(host=entry["name"], command=purpose):
                self.need_host(entry)
                planned = self.plan(entry, purpose)
                simulated = self.run_of(entry, purpose, "--simulate").stdout
                report = apt_report(simulated)
                self.assertEqual(report["Remv"], set(), simulated)
                self.assertLessEqual(set(planned), report["Inst"])
                self.assertEqual(report["Inst"] & entry["left_out"], set())

    def test_the_plan_says_what_apt_upgrades_with_it(self):
        said_pattern = re.compile(r"^setup: upgrading (\S+) (\S+) to (\S+): ", re.M)
        for entry, purpose in self.cases():
            with self.subTest(host=entry["name"], command=purpose):
                self.need_host(entry)
                upgrades = apt_upgrades(self.run_of(entry, purpose, "--simulate").stdout)
                said = {name: (old, new) for name, old, new in
                        said_pattern.findall(self.run_of(entry, purpose, "--plan").stderr)}
                self.assertEqual(said, upgrades)
                versions = installed_in(entry["root"])
                for name, (old, _) in said.items():
                    self.assertEqual(old, versions[name])
                # The host's libraries are older than those the new packages need.
                self.assertLessEqual(entry["upgrades"], set(said))

    def test_the_hosts_are_as_apt_and_dpkg_see_them(self):
        # Without this, a status that apt or dpkg misreads would let every
        # plan pass: dpkg reads it, the host has all that its packages depend
        # on, and their conflicts are the ones the table says.
        def alone(root, package):
            done = subprocess.run(["apt-get", "-s", *apt_options(root), "install", "--no-install-recommends", package],
                                  capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
            if unknown_to_apt(done.stdout + done.stderr):
                self.skipTest(f"apt's lists here do not know {package}")
            return done

        for entry in self.hosts:
            with self.subTest(host=entry["name"]):
                self.need_host(entry)
                admin = os.path.join(entry["root"], "var", "lib", "dpkg")
                listed = subprocess.run(["dpkg-query", "--admindir=" + admin, "-W",
                                         "-f=${db:Status-Status} ${Package} ${Version}\n"],
                                        capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
                self.assertEqual(listed.stderr, "")
                expected = {f"installed {name} {version}" for name, version in installed_in(entry["root"]).items()}
                self.assertEqual(expected, set(listed.stdout.splitlines()))
                checked = subprocess.run(["apt-get", "-s", *apt_options(entry["root"]), "check"],
                                         capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                for package, removed in entry["removes"].items():
                    done = alone(entry["root"], package)
                    self.assertEqual(apt_report(done.stdout)["Remv"], removed, done.stdout + done.stderr)
                for package in entry["refused"]:
                    done = alone(entry["root"], package)
                    self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_without_apt_lists_the_plan_is_what_the_host_lacks_and_says_to_fetch_them(self):
        # A fresh machine has no package lists until apt-get update: apt here
        # is given an empty lists directory of its own (and no caches, so
        # that this machine's are not rebuilt from it). The hosts whose
        # status needs no archive records can be written without lists.
        lists = tempfile.mkdtemp(dir=self.scratch)
        config = os.path.join(self.scratch, "without-lists.conf")
        with open(config, "w", encoding="utf-8") as file:
            file.write(f'Dir::State::Lists "{lists}";\nDir::Cache::srcpkgcache "";\nDir::Cache::pkgcache "";\n')
        env = dict(os.environ, APT_CONFIG=config)
        update = "apt-get update" if os.geteuid() == 0 else "sudo apt-get update"
        for entry, purpose in self.cases():
            if entry["archive"]:
                continue
            with self.subTest(host=entry["name"], command=purpose):
                self.need_host(entry)
                # With lists, apt leaves nothing more out on these hosts.
                planned = self.plan(entry, purpose)
                for mode in ("--plan", "--simulate"):
                    done = setup_script(mode, purpose, "--root", entry["root"], env=env)
                    self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                    said = done.stderr.splitlines()
                    self.assertIn(f"setup: to plan with apt's lists, run first: {update}", said)
                    for package, why in entry["said"].items():
                        if purpose == "tests" or package in DAEMON_NEEDS:
                            self.assertIn(f"setup: not installing {package}: {why}", said)
                    # No apt report without lists; the plan as far as the
                    # host tells.
                    self.assertEqual(done.stdout.split(), planned if mode == "--plan" else [], done.stderr)
                self.assertEqual(os.listdir(lists), [], "the plan fetched lists")

    def test_a_plan_is_refused_for_an_unknown_purpose_or_root(self):
        for args in (["--plan", "everything"], ["--plan", "tests", "--root", "relative/dir"],
                     ["--plan", "tests", "--root", os.path.join(self.scratch, "absent")],
                     ["--simulate"], ["tests", "--root", self.scratch]):
            with self.subTest(args=args):
                done = setup_script(*args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")


# A stand-in apt-get. Its simulation (-s) prints STUB_SIMULATION and exits
# with STUB_SIMULATION_STATUS. Its
# install records each call and what the policy-rc.d in place says of some
# services; with STUB_HANG_AT=install, it then says so and waits to be killed;
# else it puts the unit files named in STUB_NEW_UNITS where packages put
# theirs and exits with STUB_APT_STATUS.
STUB_APT = r"""#!/bin/sh
case " $* " in *" -s "*) printf '%s\n' "$STUB_SIMULATION"; exit "${STUB_SIMULATION_STATUS:-0}" ;; esac
echo "apt-get $*" >> "$STUB_RECORD"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
policy="$STUB_ROOT/usr/sbin/policy-rc.d"
for unit in docker.service docker.socket containerd.service docker-registry.service docker ssh.service; do
  if [ -x "$policy" ]; then "$policy" --quiet "$unit" start >/dev/null 2>&1; echo "policy $unit $?"; fi
done >> "$STUB_RECORD"
if [ "${STUB_HANG_AT:-}" = install ]; then
  echo "hanging" >> "$STUB_RECORD"
  sleep 3600
fi
mkdir -p "$STUB_ROOT/lib/systemd/system"
for unit in $STUB_NEW_UNITS; do echo "[Unit]" > "$STUB_ROOT/lib/systemd/system/$unit"; done
exit "${STUB_APT_STATUS:-0}"
"""
# A stand-in ln, the step that puts the set-up's policy-rc.d in place: with
# STUB_HANG_AT=link, it says so and waits to be killed before it links.
STUB_LN = r"""#!/bin/sh
if [ "${STUB_HANG_AT:-}" = link ]; then
  echo "hanging" >> "$STUB_RECORD"
  sleep 3600
fi
exec /bin/ln "$@"
"""
STUB_SYSTEMCTL = '#!/bin/sh\necho "systemctl $*" >> "$STUB_RECORD"\n'
STUB_SUDO = '#!/bin/sh\nexec "$@"\n'
OPERATORS_POLICY = "#!/bin/sh\n# the operator's own\nexit 101\n"


class ServiceHold(unittest.TestCase):
    """An install of the tests' packages starts none of their Docker services
    and leaves them disabled; it leaves an operator's policy-rc.d alone, and
    one that a killed set-up left is removed by the next set-up unless an
    install still holds it."""

    def new_host(self):
        """A scratch host root with an empty package status, and the stand-ins."""
        self.root = tempfile.mkdtemp(prefix="calderix-hold-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        for sub in ("var/lib/dpkg", "usr/sbin", "lib/systemd/system", "stubs"):
            os.makedirs(os.path.join(self.root, sub))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()
        for name, text in (("apt-get", STUB_APT), ("ln", STUB_LN), ("systemctl", STUB_SYSTEMCTL),
                           ("sudo", STUB_SUDO)):
            path = os.path.join(self.root, "stubs", name)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
            os.chmod(path, 0o755)
        self.record = os.path.join(self.root, "record")
        open(self.record, "w").close()
        self.policy = os.path.join(self.root, "usr/sbin/policy-rc.d")

    def setup_command(self, packages, new_units=(), apt_status=0, simulation="", hang_at="", simulation_status=0):
        """The set-up's install of the packages on the scratch host, and its
        environment: (argv, env)."""
        script = textwrap.dedent("""\
            set -euo pipefail
            log() { printf 'setup: %s\\n' "$*" >&2; }
            . "$1"
            host_root="$2"
            shift 2
            install_missing "$@"
            """)
        env = dict(os.environ, PATH=os.path.join(self.root, "stubs") + ":" + os.environ["PATH"],
                   STUB_RECORD=self.record, STUB_ROOT=self.root, STUB_NEW_UNITS=" ".join(new_units),
                   STUB_APT_STATUS=str(apt_status), STUB_SIMULATION=simulation,
                   STUB_SIMULATION_STATUS=str(simulation_status), STUB_HANG_AT=hang_at)
        return ["bash", "-c", script, "bash", os.path.join(ARGS.source, "scripts", "packages.sh"), self.root,
                *packages], env

    def records(self):
        with open(self.record, encoding="utf-8") as file:
            return file.read().splitlines()

    def install(self, packages, new_units, apt_status=0, simulation="", simulation_status=0):
        argv, env = self.setup_command(packages, new_units, apt_status, simulation,
                                       simulation_status=simulation_status)
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        return done, self.records()

    def hanging_install(self, packages, new_units, at="install"):
        """A set-up in a session of its own that stops where it links its
        policy-rc.d into place (at="link") or in its apt-get install, which
        then does not end; returns once it is there. Killed at the end of the
        test."""
        argv, env = self.setup_command(packages, new_units, hang_at=at)
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.end_session, process)
        # The set-up's own steps are quick, but the machine may be loaded:
        # the bound only makes sure the wait ends.
        bound = time.monotonic() + 300
        while "hanging" not in self.records():
            self.assertIsNone(process.poll(), "the set-up ended before its install")
            self.assertLess(time.monotonic(), bound, f"the set-up never came to its {at}")
            time.sleep(0.02)
        return process

    @staticmethod
    def end_session(process):
        """Kills the set-up and all it started, as the end of its session
        would, and waits for it."""
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=600)

    def test_the_docker_services_are_held_and_an_operators_policy_is_kept(self):
        docker_units = ["docker.service", "docker.socket", "containerd.service", "docker-registry.service"]
        # case, the operator's policy-rc.d, units there before, apt-get's status
        cases = [
            ("no policy of the operator's", None, [], 0),
            ("the operator's policy", OPERATORS_POLICY, [], 0),
            ("an install that fails", None, [], 100),
            ("containerd there before", None, ["containerd.service"], 0),
        ]
        for name, operators, before, apt_status in cases:
            with self.subTest(name):
                self.new_host()
                if operators is not None:
                    with open(self.policy, "w", encoding="utf-8") as file:
                        file.write(operators)
                    os.chmod(self.policy, 0o750)
                for unit in before:
                    open(os.path.join(self.root, "lib/systemd/system", unit), "w").close()
                done, record = self.install(["docker.io", "docker-registry", "git"], docker_units, apt_status)
                self.assertEqual(done.returncode != 0, apt_status != 0, done.stderr)
                install = [line for line in record if line.startswith("apt-get ") and " install " in line]
                self.assertEqual(len(install), 1, record)
                self.assertIn("--no-remove", install[0].split())
                verdicts = dict(line.split()[1:] for line in record if line.startswith("policy "))
                if operators is None:
                    # Ours while apt ran: the Docker services this install
                    # brings are held; one the host had, and any other, not.
                    held = {unit: "0" if unit in before else "101" for unit in docker_units}
                    self.assertEqual(verdicts, {**held, "docker": "101", "ssh.service": "0"}, record)
                    self.assertFalse(os.path.lexists(self.policy), "the set-up's policy-rc.d was left behind")
                else:
                    self.assertEqual(set(verdicts.values()), {"101"}, record)
                    with open(self.policy, encoding="utf-8") as file:
                        self.assertEqual(file.read(), operators)
                    self.assertEqual(stat.S_IMODE(os.stat(self.policy).st_mode), 0o750)
                disabled = [line.split() for line in record if line.startswith("systemctl ")]
                self.assertEqual(len(disabled), 1, record)
                self.assertIn("disable", disabled[0])
                named = {word for word in disabled[0] if word.endswith((".service", ".socket"))}
                self.assertEqual(named, set(docker_units) - set(before), record)

    def test_an_install_without_held_services_leaves_policy_and_units_alone(self):
        self.new_host()
        done, record = self.install(["git", "cmake"], [])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse([line for line in record if line.startswith(("policy ", "systemctl "))], record)
        self.assertFalse(os.path.lexists(self.policy))


    def test_a_policy_left_by_a_killed_set_up_goes_with_the_next_one_unless_it_is_held(self):
        docker_units = ["docker.service", "docker.socket", "containerd.service"]
        # what the next set-up finds at the policy-rc.d, what it installs,
        # and whether the file is gone afterwards
        cases = [(found, packages, found == "left by a killed set-up")
                 for found in ("left by a killed set-up", "held by a set-up that still installs", "the operator's own")
                 for packages in (["git"], ["docker.io", "git"])]
        for found, packages, gone in cases:
            with self.subTest(found=found, installs=packages):
                self.new_host()
                if found == "the operator's own":
                    with open(self.policy, "w", encoding="utf-8") as file:
                        file.write(OPERATORS_POLICY)
                    os.chmod(self.policy, 0o750)
                else:
                    first = self.hanging_install(["docker.io"], docker_units)
                    if found == "left by a killed set-up":
                        self.end_session(first)
                self.assertTrue(os.path.isfile(self.policy))
                with open(self.policy, encoding="utf-8") as file:
                    before = file.read()
                mode = stat.S_IMODE(os.stat(self.policy).st_mode)
                open(self.record, "w").close()
                done, record = self.install(packages, docker_units)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len([line for line in record if " install " in line]), 1, record)
                if gone:
                    self.assertFalse(os.path.lexists(self.policy), done.stderr)
                    self.assertIn(f"setup: removed {self.policy}, which a stopped set-up had left",
                                  done.stderr.splitlines())
                else:
                    with open(self.policy, encoding="utf-8") as file:
                        self.assertEqual(file.read(), before)
                    self.assertEqual(stat.S_IMODE(os.stat(self.policy).st_mode), mode)
                if "docker.io" in packages:
                    # The services stayed held through the install all the same.
                    verdicts = dict(line.split()[1:] for line in record if line.startswith("policy "))
                    self.assertEqual(verdicts["docker.service"], "101", record)

    def test_a_temporary_policy_of_a_set_up_killed_before_its_link_goes_with_the_next_one_unless_held(self):
        docker_units = ["docker.service", "docker.socket", "containerd.service"]
        # The operator's files beside the policy-rc.d, named as a backup and
        # as any mktemp makes them: never the set-up's.
        operators = {"policy-rc.d.bak": OPERATORS_POLICY, "policy-rc.d.Ab12Cd": OPERATORS_POLICY}
        # how the first set-up ends before it links its policy-rc.d, and what
        # the next one installs
        cases = [(killed, packages) for killed in (True, False) for packages in (["git"], ["docker.io", "git"])]
        for killed, packages in cases:
            with self.subTest(first="killed" if killed else "still running", installs=packages):
                self.new_host()
                sbin = os.path.join(self.root, "usr/sbin")
                for name, text in operators.items():
                    with open(os.path.join(sbin, name), "w", encoding="utf-8") as file:
                        file.write(text)
                    os.chmod(os.path.join(sbin, name), 0o640)
                first = self.hanging_install(["docker.io"], docker_units, at="link")
                temporary = set(os.listdir(sbin)) - set(operators)
                self.assertEqual(len(temporary), 1, temporary)
                self.assertNotIn("policy-rc.d", temporary)
                if killed:
                    self.end_session(first)
                open(self.record, "w").close()
                done, record = self.install(packages, docker_units)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len([line for line in record if " install " in line]), 1, record)
                if killed:
                    self.assertEqual(set(os.listdir(sbin)), set(operators), done.stderr)
                    self.assertIn(f"setup: removed {os.path.join(sbin, *temporary)}, which a stopped set-up had left",
                                  done.stderr.splitlines())
                else:
                    self.assertEqual(set(os.listdir(sbin)), set(operators) | temporary, done.stderr)
                for name, text in operators.items():
                    with open(os.path.join(sbin, name), encoding="utf-8") as file:
                        self.assertEqual(file.read(), text)
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(sbin, name)).st_mode), 0o640)
                if "docker.io" in packages:
                    # The next set-up's own policy held the services all the same.
                    verdicts = dict(line.split()[1:] for line in record if line.startswith("policy "))
                    self.assertEqual(verdicts["docker.service"], "101", record)

    def test_an_install_says_first_what_apt_upgrades_for_it(self):
        self.new_host()
        simulation = ("Inst libc6 [2.36-9] (2.36-9+deb12u15 Debian-Security:12/stable-security [amd64])\n"
                      "Inst libc6-dev (2.36-9+deb12u15 Debian-Security:12/stable-security [amd64])\n"
                      "Inst git (1:2.39.5-0+deb12u2 Debian:12.12/stable [amd64])\n"
                      "Conf libc6 (2.36-9+deb12u15 Debian-Security:12/stable-security [amd64])")
        done, record = self.install(["git", "build-essential"], [], simulation=simulation)
        self.assertEqual(done.returncode, 0, done.stderr)
        said = done.stderr.splitlines()
        upgrades = [line for line in said if line.startswith("setup: upgrading ")]
        self.assertEqual(len(upgrades), 1, said)
        self.assertRegex(upgrades[0], r"^setup: upgrading libc6 2\.36-9 to 2\.36-9\+deb12u15: ")
        self.assertLess(said.index(upgrades[0]), said.index("setup: installing: git build-essential"), said)
        self.assertEqual(len([line for line in record if " install " in line]), 1, record)

    def test_an_install_that_apt_refuses_for_another_reason_stops_before_it_starts(self):
        # Only a package that clashes with the host is left out: one that
        # apt's lists do not know stops the set-up with apt's words.
        self.new_host()
        refusal = "E: Unable to locate package libgtest-dev"
        done, record = self.install(["git", "libgtest-dev"], [], simulation=refusal, simulation_status=100)
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertIn(refusal, done.stderr.splitlines())
        self.assertFalse([line for line in record if " install " in line], record)


class DockerdLookup(unittest.TestCase):
    """The real-daemon tests start the host's dockerd and its own CLI."""

    def test_the_real_daemon_tests_start_the_dockerd_found_on_path_with_the_cli_beside_it(self):
        self.assertIsNotNone(ARGS.real_docker_tests, "--real-docker-tests names the test binary")
        if os.geteuid() != 0:
            self.skipTest("the real-daemon tests need root")
        listed = subprocess.run([ARGS.real_docker_tests, "--gtest_list_tests", "--gtest_filter=RealEngine.*"],
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        names = [line.strip() for line in listed.stdout.splitlines() if line.startswith("  ")]
        self.assertTrue(names, listed.stdout + listed.stderr)
        one = "RealEngine." + names[0].split()[0]
        # layout (path under the scratch root: kind), where the PATH entry
        # is, whether the stand-in dockerd is started, what the skip says,
        # whether the dockerd of this machine's system directories is hidden
        cases = [
            ("Docker's packages: both in one bin",
             {"opt/engine/bin/dockerd": "dockerd", "opt/engine/bin/docker": "cli"}, "opt/engine/bin", True,
             "recorded-start", False),
            ("Debian's layout: dockerd in sbin, the CLI in bin",
             {"opt/engine/sbin/dockerd": "dockerd", "opt/engine/bin/docker": "cli"}, "opt/engine/sbin", True,
             "recorded-start", False),
            ("no CLI beside the dockerd", {"opt/engine/sbin/dockerd": "dockerd"}, "opt/engine/sbin", False,
             "opt/engine/sbin/dockerd", False),
            # podman-docker's docker command, and no Docker Engine anywhere.
            ("a docker command without a dockerd", {"usr/bin/docker": "cli"}, "usr/bin", False,
             "no dockerd on PATH or in a system directory", True),
        ]
        for name, layout, path_entry, started, said, hide_system in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp(prefix="calderix-dockerd-")
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                starts = os.path.join(root, "starts")
                for path, kind in layout.items():
                    full = os.path.join(root, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    with open(full, "w", encoding="utf-8") as file:
                        if kind == "dockerd":
                            file.write(f'#!/bin/sh\necho "$0" >> {starts}\necho recorded-start\nexit 3\n')
                        else:
                            file.write("#!/bin/sh\nexit 1\n")
                    os.chmod(full, 0o755)
                env = dict(os.environ, PATH=os.path.join(root, path_entry) + ":" + os.environ.get("PATH", ""))
                argv = [ARGS.real_docker_tests, "--gtest_filter=" + one]
                if hide_system:
                    argv = self.without_system_dockerd(argv)
                done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600,
                                      stdin=subprocess.DEVNULL)
                output = done.stdout + done.stderr
                if "unshare failed" in output:
                    self.skipTest("no mount namespace of its own here to hide this machine's dockerd")
                reason = re.search(r"no real Docker daemon here: (.*)", output)
                if reason and "dockerd" not in reason.group(1) and "docker CLI" not in reason.group(1):
                    self.skipTest("the real-daemon tests cannot run here: " + reason.group(1))
                self.assertIsNotNone(reason, output)
                self.assertIn(said, reason.group(1), output)
                if started:
                    with open(starts, encoding="utf-8") as file:
                        self.assertEqual(file.read().split(), [os.path.join(root, path_entry, "dockerd")])
                else:
                    self.assertFalse(os.path.exists(starts), "a dockerd without a CLI beside it was started")

    @staticmethod
    def without_system_dockerd(argv):
        """The command, run in a mount namespace of its own in which each
        dockerd of the system directories is covered by /dev/null (which
        nobody may execute); this machine's files stay as they are."""
        system = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")
        found = sorted({os.path.realpath(os.path.join(directory, "dockerd")) for directory in system
                        if os.path.exists(os.path.join(directory, "dockerd"))})
        if not found:
            return argv
        cover = 'while [ "$1" != -- ]; do mount --bind /dev/null "$1" || exit 1; shift; done; shift; exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", cover, "sh", *found, "--", *argv]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--real-docker-tests", help="the docker_real_tests executable, for DockerdLookup")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
