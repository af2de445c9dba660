# Capability probes, run as the developer inside a Workspace VM by
# "runuser -u calderix -- python3 -c <this text> <phase> <probe plan>".
# The probe plan is {"path": checkout, "revision": commit or null,
# "source_required": bool}. Exit 0 when the phase passes and 1 on any
# failure; nothing is printed and no project code is run. The only changes
# made are the temporary files of the writability tests and of the compiler
# test, which are removed.
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

# Every absolute path below starts with ROOT, so that the script can be run
# against a directory tree standing in for a guest.
ROOT = ""
TOOL_LIMIT = 10
OUTPUT_LIMIT = 1024
# The account the probes must run as; root never passes.
ROOT_UID = 0
ACCOUNT = "calderix"
HOME = "/home/calderix"
SHELL = "/bin/bash"

PASSWD = ROOT + "/etc/passwd"
BASH = ROOT + "/bin/bash"
LIBRARIES = ROOT + "/usr/lib"
PROBE_BYTES = b"calderix-probe"
OBJECT_ID = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")
MULTIARCH = {"x86_64": "x86_64-linux-gnu", "aarch64": "aarch64-linux-gnu"}
LIBSTDCXX = "libstdc++.so.6"
LIBSTDCXX_SCAN = 16 * 1024 * 1024
LIBSTDCXX_NEEDED = b"GLIBCXX_3.4.25"
TLS_PROGRAM = b"#include <openssl/ssl.h>\nint main(void) { return OPENSSL_init_ssl(0, NULL) == 1 ? 0 : 1; }\n"


class Failed(Exception):
    pass


def require(condition):
    if not condition:
        raise Failed()


def environment():
    env = dict(os.environ)
    env.update({"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_TRACE2_EVENT": "0",
                "GIT_TRACE2": "0", "GIT_TRACE2_PERF": "0"})
    return env


def tool(argv, cwd=None, read=False):
    """Runs a tool with no input in a process group of its own, ended whole
    when the limit passes; fails unless it exits with 0. Its output when
    `read`, at most OUTPUT_LIMIT bytes."""
    deadline = time.monotonic() + TOOL_LIMIT
    try:
        process = subprocess.Popen(argv, cwd=cwd, env=environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE if read else subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        raise Failed()
    output = b""
    try:
        if read:
            fd = process.stdout.fileno()
            while True:
                left = deadline - time.monotonic()
                require(left > 0)
                ready, _, _ = select.select([fd], [], [], left)
                require(ready)
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                output += chunk
                require(len(output) <= OUTPUT_LIMIT)
        process.wait(timeout=max(deadline - time.monotonic(), 0))
    except subprocess.TimeoutExpired:
        raise Failed()
    finally:
        if process.returncode is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass
            process.wait()
        if process.stdout is not None:
            process.stdout.close()
    require(process.returncode == 0)
    return output


def account():
    """The running account is the developer: not root, and its entry names
    the developer's home and shell."""
    uid = os.geteuid()
    require(uid != ROOT_UID)
    with open(PASSWD, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if len(fields) == 7 and fields[2] == str(uid):
                require(fields[0] == ACCOUNT and fields[5] == HOME and fields[6] == SHELL)
                return
    raise Failed()


def writable(directory):
    """A file made in the directory keeps what was written to it."""
    fd, name = tempfile.mkstemp(prefix=".calderix-probe-", dir=directory)
    try:
        data = PROBE_BYTES
        while data:
            data = data[os.write(fd, data):]
        os.fsync(fd)
        os.lseek(fd, 0, os.SEEK_SET)
        require(os.read(fd, len(PROBE_BYTES) + 1) == PROBE_BYTES)
    finally:
        os.close(fd)
        os.unlink(name)


def version(text, parts):
    """The leading numbers of a version text, e.g. (4, 18) of "4.18.0-x"."""
    match = re.match(r"(\d+)\.(\d+)", text)
    require(match is not None)
    return tuple(int(match.group(i + 1)) for i in range(parts))


def filesystem(plan):
    path = plan["path"]
    home = ROOT + HOME
    require(not os.path.islink(path) and not os.path.islink(os.path.dirname(path)))
    writable(home)
    writable(path)
    require(os.stat(home).st_dev == os.stat(path).st_dev)


def git(plan):
    tool(["git", "--version"])
    if plan["source_required"]:
        # The checkout is the developer's once it is configured: any commit
        # they check out or make counts, as long as HEAD is one.
        head = tool(["git", "-c", "core.hooksPath=/dev/null", "rev-parse", "--verify", "HEAD^{commit}"],
                    cwd=plan["path"], read=True)
        require(OBJECT_ID.fullmatch(head.decode("ascii").strip()) is not None)


def development(plan):
    tool([BASH, "--noprofile", "--norc", "-c", 'test -n "${BASH_VERSION-}"'])
    tool(["make", "--version"])
    tool(["pkg-config", "--exists", "openssl"])
    with tempfile.TemporaryDirectory(prefix="calderix-probe-") as scratch:
        with open(os.path.join(scratch, "tls.c"), "wb") as f:
            f.write(TLS_PROGRAM)
        tool(["gcc", "tls.c", "-o", "tls", "-lssl", "-lcrypto"], cwd=scratch)
        tool([os.path.join(scratch, "tls")], cwd=scratch)


def agent(plan):
    writable(ROOT + HOME)
    for argv in (["python3", "--version"], ["node", "--version"], ["npm", "--version"], ["tmux", "-V"],
                 ["git", "--version"], ["curl", "--version"]):
        tool(argv)


def vscode(plan):
    require(version(os.uname().release, 2) >= (4, 18))
    require(version(os.confstr("CS_GNU_LIBC_VERSION").split()[-1], 2) >= (2, 28))
    ctypes.CDLL(LIBSTDCXX)
    multiarch = MULTIARCH.get(os.uname().machine)
    require(multiarch is not None and multiarch == getattr(sys.implementation, "_multiarch", None))
    library = os.path.join(LIBRARIES, multiarch, LIBSTDCXX)
    with open(library, "rb") as f:
        require(LIBSTDCXX_NEEDED in f.read(LIBSTDCXX_SCAN))
    for argv in ([BASH, "--version"], ["tar", "--version"], ["gzip", "--version"], ["curl", "--version"]):
        tool(argv)
    writable(ROOT + HOME)


def docker(plan):
    tool(["docker", "info", "--format", "{{.ServerVersion}}"])


PHASES = {"filesystem": filesystem, "git": git, "development": development, "agent": agent, "vscode": vscode,
          "docker": docker}


def probe_plan(text):
    plan = json.loads(text)
    require(isinstance(plan, dict))
    require(isinstance(plan.get("path"), str) and os.path.isabs(plan["path"]))
    require(isinstance(plan.get("source_required"), bool))
    require(plan.get("revision") is None or isinstance(plan["revision"], str))
    return plan


def main():
    try:
        require(len(sys.argv) == 3)
        phase = PHASES[sys.argv[1]]
        plan = probe_plan(sys.argv[2])
        account()
        phase(plan)
    except BaseException:
        os._exit(1)
    sys.exit(0)


main()
