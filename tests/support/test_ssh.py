#!/usr/bin/env python3
"""A test ssh client for the Workspace login probe.

The tests put a directory first on PATH that holds this script under the name
"ssh" and, beside it, "ssh.json":

  {"control": <the stand-in Incus's control socket>,
   "log": <file that gets one JSON line per run>,
   "mode": "login" (default) | "hang" | "exit",
   "exit": <status for mode "exit">}

In mode "login" it behaves like an OpenSSH client that reaches the guest's
SSH server: the exact option list of the probe must be given, standard
input, output and error must be the null device, the known-hosts file must be
a single line pinning the address to one Ed25519 key in a directory only the
caller can enter, and the login succeeds (exit 0) only when the guest's
server presents that very host key and the identity's public key is one that
cloud-init authorised for the account. Every refusal exits with 255, as ssh
does. What the guests present and accept comes from the stand-in Incus.
"""

import json
import os
import stat
import subprocess
import sys
import time

# The shared stand-in module lies beside this file, which may be run through a
# link or a launcher; nothing is to be compiled and written next to it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import standin_http  # noqa: E402

OPTIONS = ["-F", "/dev/null", "-T", "-n", "-oBatchMode=yes", "-oIdentitiesOnly=yes", "-oIdentityAgent=none",
           "-oStrictHostKeyChecking=yes", "-oGlobalKnownHostsFile=/dev/null", "-oConnectTimeout=10",
           "-oConnectionAttempts=1", "-oServerAliveInterval=5", "-oServerAliveCountMax=1",
           "-oClearAllForwardings=yes", "-oForwardAgent=no", "-oControlMaster=no", "-oControlPath=none",
           "-oProxyCommand=none", "-oProxyJump=none"]
REMOTE = 'test "$(id -un)" = calderix && test -w /home/calderix'
ACCOUNT = "calderix"


class Refused(Exception):
    pass


def canonical(text):
    fields = text.split()
    if len(fields) < 2 or fields[0] != "ssh-ed25519":
        raise Refused("not an Ed25519 key: %r" % text)
    return fields[0] + " " + fields[1]


def null_streams():
    null = os.stat("/dev/null")
    for fd in (0, 1, 2):
        st = os.fstat(fd)
        if not stat.S_ISCHR(st.st_mode) or st.st_rdev != null.st_rdev:
            raise Refused("descriptor %d is not the null device" % fd)


def parse(argv):
    if len(argv) != len(OPTIONS) + 5 or argv[:len(OPTIONS)] != OPTIONS:
        raise Refused("unexpected options: %r" % (argv,))
    known_hosts_option, dash_i, identity, destination, remote = argv[len(OPTIONS):]
    prefix = "-oUserKnownHostsFile="
    if not known_hosts_option.startswith(prefix) or dash_i != "-i" or remote != REMOTE:
        raise Refused("unexpected arguments: %r" % (argv[len(OPTIONS):],))
    user, _, address = destination.partition("@")
    if user != ACCOUNT or not address:
        raise Refused("unexpected destination %r" % destination)
    return known_hosts_option[len(prefix):], identity, address


def pinned_key(known_hosts, address):
    directory = os.path.dirname(known_hosts)
    st = os.lstat(directory)
    if not stat.S_ISDIR(st.st_mode) or stat.S_IMODE(st.st_mode) & 0o077 or st.st_uid != os.geteuid():
        raise Refused("known-hosts directory is not private")
    if os.path.basename(known_hosts) != "known_hosts":
        raise Refused("known-hosts file is not named known_hosts")
    with open(known_hosts) as f:
        text = f.read()
    lines = text.split("\n")
    if len(lines) != 2 or lines[1] != "":
        raise Refused("known-hosts file is not one line: %r" % text)
    host, _, key = lines[0].partition(" ")
    if host != address or canonical(key) != key:
        raise Refused("known-hosts line is not the address and a canonical key: %r" % lines[0])
    return key, text


def main():
    here = os.path.dirname(sys.argv[0])
    with open(os.path.join(here, "ssh.json")) as f:
        config = json.load(f)
    entry = {"argv": sys.argv[1:], "time": time.time(), "pid": os.getpid()}
    status = 255
    try:
        null_streams()
        known_hosts, identity, address = parse(sys.argv[1:])
        entry["known_hosts"] = known_hosts
        key, entry["known_hosts_text"] = pinned_key(known_hosts, address)
        mode = config.get("mode", "login")
        if mode == "hang":
            entry["verdict"] = "hang"
            log(config, entry)
            time.sleep(3600)
        if mode == "exit":
            status = int(config["exit"])
            raise Refused("told to exit with %d" % status)
        server = standin_http.ask(config["control"], {"cmd": "sshd", "address": address})
        if not server.get("ok"):
            raise Refused("connection refused: %s" % server.get("error"))
        if canonical(server["host_key"]) != key:
            raise Refused("host key verification failed")
        derived = subprocess.run(["ssh-keygen", "-y", "-f", identity], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=10)
        if derived.returncode != 0:
            raise Refused("identity unreadable")
        authorised = [canonical(k) for k in server["accounts"].get(ACCOUNT, [])]
        if canonical(derived.stdout) not in authorised:
            raise Refused("permission denied (publickey)")
        entry["verdict"] = "login"
        status = 0
    except Refused as refused:
        entry["verdict"] = str(refused)
    except Exception as error:  # the test sees what went wrong
        entry["verdict"] = "error: %r" % (error,)
    log(config, entry)
    sys.exit(status)


def log(config, entry):
    with open(config["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


main()
