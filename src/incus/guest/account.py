# Account and SSH policy check, run as root inside a Workspace VM by
# "python3 -c <this text>" once the developer has logged in over SSH. Exit 0
# when the developer account is locked down as configured, the SSH server
# applies the managed policy to it, and no guest configuration is running or
# was interrupted; 1 otherwise. Nothing is printed and nothing is changed.
import os
import select
import signal
import subprocess
import sys
import time

# Every absolute path below starts with ROOT, so that the script can be run
# against a directory tree standing in for a guest.
ROOT = ""
TOOL_LIMIT = 10
OUTPUT_LIMIT = 65536
ACCOUNT = "calderix"
HOME = "/home/calderix"
SHELL = "/bin/bash"

PASSWD = ROOT + "/etc/passwd"
SHADOW = ROOT + "/etc/shadow"
PENDING = ROOT + "/var/lib/calderix/pending.json"
SSHD = ROOT + "/usr/sbin/sshd"
CONNECTION = "user=" + ACCOUNT + ",host=localhost,addr=127.0.0.1"
# What the SSH server must apply to the developer's connections.
POLICY = {"passwordauthentication": ("no",), "kbdinteractiveauthentication": ("no",), "permitrootlogin": ("no",),
          "pubkeyauthentication": ("yes",), "allowtcpforwarding": ("yes", "all")}


class Failed(Exception):
    pass


def require(condition):
    if not condition:
        raise Failed()


def entries(path, name):
    """The colon-separated fields of the file's lines for that name."""
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split(":") for line in f if line.split(":", 1)[0] == name]


def tool(argv):
    """The output of a tool run with no input in a process group of its
    own, ended whole when the limit passes; fails unless it exits with 0."""
    deadline = time.monotonic() + TOOL_LIMIT
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    output = b""
    try:
        fd = process.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            require(left > 0)
            ready, _, _ = select.select([fd], [], [], left)
            require(ready)
            chunk = os.read(fd, 65536)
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
        process.stdout.close()
    require(process.returncode == 0)
    return output.decode("utf-8")


def check():
    users = entries(PASSWD, ACCOUNT)
    require(len(users) == 1 and len(users[0]) == 7)
    _, _, uid, _, _, home, shell = users[0]
    require(uid.isdigit() and int(uid) != 0 and home == HOME and shell == SHELL)

    shadows = entries(SHADOW, ACCOUNT)
    require(len(shadows) == 1 and len(shadows[0]) >= 2)
    require(shadows[0][1].startswith(("!", "*")))

    require(not os.path.lexists(PENDING))

    settings = {}
    for line in tool([SSHD, "-T", "-C", CONNECTION]).splitlines():
        fields = line.split()
        if fields:
            settings.setdefault(fields[0].lower(), []).extend(fields[1:])
    for key, allowed in POLICY.items():
        require(len(settings.get(key, [])) == 1 and settings[key][0].lower() in allowed)
    require(ACCOUNT in settings.get("allowusers", []))


def main():
    try:
        require(len(sys.argv) == 1)
        check()
    except BaseException:
        os._exit(1)
    sys.exit(0)


main()
