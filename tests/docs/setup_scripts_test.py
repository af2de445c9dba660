#!/usr/bin/env python3
"""The set-up scripts against the hosts they may meet.

- What `scripts/setup.sh` would install for the README's two commands ("daemon"
  for `./scripts/run.sh`, "tests" for `./scripts/test.sh`) on hosts described
  by a dpkg package status and a root directory made here: a fresh host, one
  with Docker's own Engine packages, one with a dockerd installed by hand and
  one with Debian's busybox. The install is checked in apt's simulation
  against that status (`setup.sh --simulate`), so nothing is installed or
  removed on this machine; apt's lists are whatever this machine has, and a
  check that needs a package the lists do not know is skipped with its name.
- How the install treats system services (packages.sh sourced with its host
  root on a scratch directory and stand-ins for apt-get and systemctl): the
  Docker services the tests' packages bring are not started during the
  install and are left disabled, and an operator's policy-rc.d is left as it
  was.
- Where the tests that run a real Docker daemon find it: the dockerd of the
  host's installation, found on PATH, with the docker CLI beside it (a
  stand-in dockerd that records its start, run through the real test binary).
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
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
DOCKER_CE = (
    stanza("docker-ce", "5:28.0.0-1~debian.12~bookworm",
           Conflicts="docker (<< 1.5~), docker-engine, docker-engine-cs, docker.io, lxc-docker, "
                     "lxc-docker-virtual-package",
           Replaces="docker-engine") +
    stanza("docker-ce-cli", "5:28.0.0-1~debian.12~bookworm",
           Conflicts="docker (<< 1.5~), docker-engine, docker-engine-cs, docker.io, lxc-docker, "
                     "lxc-docker-virtual-package") +
    stanza("containerd.io", "1.7.25-1", Provides="containerd, runc", Conflicts="containerd, runc",
           Replaces="containerd, runc"))
BUSYBOX = stanza("busybox", "1:1.35.0-4+b3")

# name, dpkg status, files under the root (path: text), packages the tests'
# set-up must leave out there, and which of the host's packages a Debian
# package of the set-up would remove (package: what it removes).
HOSTS = [
    ("a fresh host", "", {}, set(), {}),
    ("a host with Docker's own packages", DOCKER_CE, {}, DEBIAN_ENGINE,
     {"docker.io": {"docker-ce", "docker-ce-cli", "containerd.io"}}),
    ("a host with a dockerd installed by hand", "", {"usr/bin/dockerd": "#!/bin/sh\nexit 1\n"}, DEBIAN_ENGINE, {}),
    ("a host with Debian's busybox", BUSYBOX, {}, set(), {}),
]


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


def setup_script(*args):
    return subprocess.run(["bash", os.path.join(ARGS.source, "scripts", "setup.sh"), *args],
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)


def apt_options(root):
    # The host's status instead of this machine's, and no package cache
    # written from it over this machine's.
    return ["-o", "Dir::State::status=" + os.path.join(root, "var", "lib", "dpkg", "status"),
            "-o", "Dir::Cache::pkgcache="]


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


def needs_apt(test):
    if not (shutil.which("apt-get") and shutil.which("apt-cache") and shutil.which("dpkg-query")):
        test.skipTest("apt is not installed here: the set-up is for Debian")


class PackagePlans(unittest.TestCase):
    """What each command would install, on each host, and apt's view of it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="calderix-setup-")
        cls.hosts = [(name, make_host(cls.scratch, status, files), left_out, removals)
                     for name, status, files, left_out, removals in HOSTS]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        needs_apt(self)

    def plan(self, purpose, root):
        done = setup_script("--plan", purpose, "--root", root)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.split()

    def test_each_command_plans_what_it_needs_and_leaves_out_what_the_host_has(self):
        for name, root, left_out, _ in self.hosts:
            with self.subTest(host=name):
                daemon = self.plan("daemon", root)
                tests = self.plan("tests", root)
                self.assertEqual(len(daemon), len(set(daemon)), daemon)
                self.assertEqual(len(tests), len(set(tests)), tests)
                # Building and running the daemon brings nothing of the tests.
                self.assertEqual(set(daemon) & TEST_ONLY, set(), daemon)
                self.assertLessEqual(DAEMON_NEEDS, set(daemon))
                self.assertLessEqual(set(daemon), set(tests))
                self.assertLessEqual(TEST_ONLY - left_out, set(tests))
                self.assertEqual(set(tests) & left_out, set(), tests)

    def test_the_readme_names_what_each_command_installs_on_a_fresh_host(self):
        with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as file:
            section = file.read().split("\n## Two commands\n", 1)[1].split("\n## ", 1)[0]
        # "- `./scripts/run.sh`, ...: `package`, ..." with its continuation lines.
        bullets = {}
        for bullet in re.findall(r"^- `(\./scripts/\w+\.sh)`(.*(?:\n  .*)*)", section, re.M):
            bullets[bullet[0]] = set(re.findall(r"`([a-z0-9][a-z0-9.+-]*)`", bullet[1]))
        self.assertEqual(set(bullets), {"./scripts/run.sh", "./scripts/test.sh"}, section)
        fresh = self.hosts[0][1]
        self.assertEqual(bullets["./scripts/run.sh"], set(self.plan("daemon", fresh)))
        self.assertEqual(bullets["./scripts/run.sh"] | bullets["./scripts/test.sh"], set(self.plan("tests", fresh)))

    def test_the_planned_install_removes_nothing_the_host_has(self):
        cases = [(name, root, left_out, purpose) for name, root, left_out, _ in self.hosts
                 for purpose in ("daemon", "tests")]
        # Each simulation resolves hundreds of packages on its own: they run
        # side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            simulated = list(pool.map(lambda case: setup_script("--simulate", case[3], "--root", case[1]), cases))
        for (name, root, left_out, purpose), done in zip(cases, simulated):
            with self.subTest(host=name, command=purpose):
                planned = self.plan(purpose, root)
                unknown = unknown_to_apt(done.stdout + done.stderr)
                if unknown:
                    self.skipTest("apt's lists here do not know " + " ".join(sorted(unknown)))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                report = apt_report(done.stdout)
                self.assertEqual(report["Remv"], set(), done.stdout)
                self.assertLessEqual(set(planned), report["Inst"])
                self.assertEqual(report["Inst"] & left_out, set())

    def test_the_hosts_hold_what_the_left_out_packages_would_remove(self):
        # Without this, a status that apt misreads would let every plan pass.
        for name, root, _, removals in self.hosts:
            for package, removed in removals.items():
                with self.subTest(host=name, package=package):
                    done = subprocess.run(["apt-get", "-s", *apt_options(root), "install", "--no-install-recommends",
                                           package], capture_output=True, text=True, timeout=600,
                                          stdin=subprocess.DEVNULL)
                    if unknown_to_apt(done.stdout + done.stderr):
                        self.skipTest(f"apt's lists here do not know {package}")
                    self.assertEqual(apt_report(done.stdout)["Remv"], removed, done.stdout + done.stderr)

    def test_a_plan_is_refused_for_an_unknown_purpose_or_root(self):
        for args in (["--plan", "everything"], ["--plan", "tests", "--root", "relative/dir"],
                     ["--plan", "tests", "--root", os.path.join(self.scratch, "absent")],
                     ["--simulate"], ["tests", "--root", self.scratch]):
            with self.subTest(args=args):
                done = setup_script(*args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")


# A stand-in apt-get: records each call, what the policy-rc.d in place says
# of some services when it installs, and puts the unit files named in
# STUB_NEW_UNITS where packages put theirs; exits with STUB_APT_STATUS.
STUB_APT = r"""#!/bin/sh
echo "apt-get $*" >> "$STUB_RECORD"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
policy="$STUB_ROOT/usr/sbin/policy-rc.d"
for unit in docker.service docker.socket containerd.service docker-registry.service docker ssh.service; do
  if [ -x "$policy" ]; then "$policy" --quiet "$unit" start >/dev/null 2>&1; echo "policy $unit $?"; fi
done >> "$STUB_RECORD"
mkdir -p "$STUB_ROOT/lib/systemd/system"
for unit in $STUB_NEW_UNITS; do echo "[Unit]" > "$STUB_ROOT/lib/systemd/system/$unit"; done
exit "${STUB_APT_STATUS:-0}"
"""
STUB_SYSTEMCTL = '#!/bin/sh\necho "systemctl $*" >> "$STUB_RECORD"\n'
STUB_SUDO = '#!/bin/sh\nexec "$@"\n'
OPERATORS_POLICY = "#!/bin/sh\n# the operator's own\nexit 101\n"


class ServiceHold(unittest.TestCase):
    """An install of the tests' packages starts none of their Docker services
    and leaves them disabled; it leaves an operator's policy-rc.d alone."""

    def new_host(self):
        """A scratch host root with an empty package status, and the stand-ins."""
        self.root = tempfile.mkdtemp(prefix="calderix-hold-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        for sub in ("var/lib/dpkg", "usr/sbin", "lib/systemd/system", "stubs"):
            os.makedirs(os.path.join(self.root, sub))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()
        for name, text in (("apt-get", STUB_APT), ("systemctl", STUB_SYSTEMCTL), ("sudo", STUB_SUDO)):
            path = os.path.join(self.root, "stubs", name)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
            os.chmod(path, 0o755)
        self.record = os.path.join(self.root, "record")
        open(self.record, "w").close()
        self.policy = os.path.join(self.root, "usr/sbin/policy-rc.d")

    def install(self, packages, new_units, apt_status=0):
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
                   STUB_APT_STATUS=str(apt_status))
        done = subprocess.run(["bash", "-c", script, "bash", os.path.join(ARGS.source, "scripts", "packages.sh"),
                               self.root, *packages], env=env, capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL)
        with open(self.record, encoding="utf-8") as file:
            return done, file.read().splitlines()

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
        # is, whether the stand-in dockerd is started, what the skip says
        cases = [
            ("Docker's packages: both in one bin", {"opt/engine/bin/dockerd": "dockerd", "opt/engine/bin/docker": "cli"},
             "opt/engine/bin", True, "recorded-start"),
            ("Debian's layout: dockerd in sbin, the CLI in bin",
             {"opt/engine/sbin/dockerd": "dockerd", "opt/engine/bin/docker": "cli"}, "opt/engine/sbin", True,
             "recorded-start"),
            ("no CLI beside the dockerd", {"opt/engine/sbin/dockerd": "dockerd"}, "opt/engine/sbin", False,
             "opt/engine/sbin/dockerd"),
        ]
        for name, layout, path_entry, started, said in cases:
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
                done = subprocess.run([ARGS.real_docker_tests, "--gtest_filter=" + one], env=env,
                                      capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
                output = done.stdout + done.stderr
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


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--real-docker-tests", help="the docker_real_tests executable, for DockerdLookup")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
