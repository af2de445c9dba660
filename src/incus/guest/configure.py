# Guest configuration, run as root inside a Workspace VM by
# "python3 -c <this text> <plan> <prepare script> <fetch location>". It
# proves the guest is this Workspace's, makes the SSH host key pair whole,
# has the prepare script check out the source (from the fetch location) as
# the developer, and records the completed configuration. Every step may be
# repeated: the same plan finds its record and succeeds without touching the
# developer's files; another plan is refused before either record is
# written. The exit code is the only result the daemon reads.
import fcntl
import json
import os
import secrets
import signal
import stat
import subprocess
import sys

# Every absolute path below starts with ROOT, so that the script can be run
# against a directory tree standing in for a guest.
ROOT = ""
PREPARE_LIMIT = 650
TOOL_LIMIT = 15
STOP_GRACE = 5

STATE = ROOT + "/var/lib/calderix"
BASE = STATE + "/base.json"
PENDING = STATE + "/pending.json"
CONFIGURATION = STATE + "/configuration.json"
LOCK = STATE + "/configure.lock"
SSH = ROOT + "/etc/ssh"
PRIVATE = SSH + "/ssh_host_ed25519_key"
PUBLIC = PRIVATE + ".pub"
SSH_KEYGEN = ROOT + "/usr/bin/ssh-keygen"
RUNUSER = ROOT + "/usr/sbin/runuser"
PYTHON = ROOT + "/usr/bin/python3"

IDENTITY_MISMATCH = 20
COMPLETED_CONFLICT = 21
PENDING_CONFLICT = 22
REVISION_CHANGED = 23
LOCKED = 24
PREPARE_FAILED = 25
PREPARE_OUTPUT = 26
PREPARE_TIMEOUT = 27
OTHER = 28
HOST_KEY = 29

OUTPUT_LIMIT = 1024


class Exit(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def same(a, b):
    """JSON values compared as values, where true is not 1."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def unique(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError("repeated member " + key)
        out[key] = value
    return out


def parse(text):
    return json.loads(text, object_pairs_hook=unique)


def read_json(path):
    """The parsed file, or None when it does not exist."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, "rb") as f:
        return parse(f.read().decode("utf-8"))


def flush_directory(path):
    # The rename is done; a directory that cannot be flushed only makes it
    # less durable, so it is reported and not failed.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError as error:
        print("cannot flush %s: %s" % (path, error), file=sys.stderr)


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def write_record(path, value):
    temporary = path[: -len(".json")] + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        write_all(fd, json.dumps(value, sort_keys=True).encode("utf-8"))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, path)
    flush_directory(os.path.dirname(path))


def signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except OSError:
        pass


def run(argv, limit, read=False):
    """Runs a tool with no input in a process group of its own, ended
    whole when the limit passes (asked first, so that the prepare script can
    end the Git command it runs in a group of its own); its exit code and
    its output when `read`. Raises subprocess.TimeoutExpired when the limit
    passes."""
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE if read else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        signal_group(process, signal.SIGTERM)
        try:
            process.wait(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            pass
        signal_group(process, signal.SIGKILL)
        process.wait()
        raise
    return process.returncode, output


def key_tool(argv, read=False):
    code, output = run(argv, TOOL_LIMIT, read)
    if code != 0:
        raise Exit(HOST_KEY)
    return output


def examine(path, owner):
    """The file's status, None when missing; only a regular file of ours."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(status.st_mode) or status.st_uid != owner:
        raise Exit(HOST_KEY)
    return status


def check_public(derived):
    fd = os.open(PUBLIC, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        fields = f.read().decode("utf-8").split()
    if fields[:2] != derived[:2]:
        raise Exit(HOST_KEY)


def write_public(text):
    temporary = PUBLIC + ".calderix-" + secrets.token_hex(8)
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        os.fchmod(fd, 0o644)
        write_all(fd, text)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, PUBLIC)
    flush_directory(SSH)


def host_key():
    status = os.lstat(SSH)
    if not stat.S_ISDIR(status.st_mode):
        raise Exit(HOST_KEY)
    owner = os.geteuid()
    private = examine(PRIVATE, owner)
    public = examine(PUBLIC, owner)
    if private is not None and private.st_size > 0:
        output = key_tool([SSH_KEYGEN, "-y", "-f", PRIVATE], read=True)
        derived = output.decode("utf-8").split()
        if len(derived) < 2 or derived[0] != "ssh-ed25519":
            raise Exit(HOST_KEY)
        if public is None or public.st_size == 0:
            if public is not None:
                os.unlink(PUBLIC)
            write_public(output)
        else:
            check_public(derived)
            key_tool([SSH_KEYGEN, "-lf", PUBLIC])
        os.chmod(PRIVATE, 0o600)
        os.chmod(PUBLIC, 0o644)
        return
    for path in (PRIVATE, PUBLIC):
        if os.path.lexists(path):
            os.unlink(path)
    key_tool([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", PRIVATE])
    os.chmod(PRIVATE, 0o600)
    os.chmod(PUBLIC, 0o644)
    key_tool([SSH_KEYGEN, "-lf", PUBLIC])


def prepare(plan, script, fetch):
    argv = [RUNUSER, "-u", "calderix", "--", PYTHON, "-c", script, json.dumps(plan, sort_keys=True), fetch]
    try:
        code, output = run(argv, PREPARE_LIMIT, read=True)
    except subprocess.TimeoutExpired:
        raise Exit(PREPARE_TIMEOUT)
    if code != 0:
        raise Exit(PREPARE_FAILED)
    if len(output) > OUTPUT_LIMIT:
        raise Exit(PREPARE_OUTPUT)
    result = parse(output.decode("utf-8"))
    return result["revision"]


def configure(plan_text, script, fetch):
    plan = parse(plan_text)
    lock = os.open(LOCK, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Exit(LOCKED)
    # The lock is held until the process ends.
    base = read_json(BASE)
    if base is None:
        raise Exit(OTHER)
    if not same(base, plan["base"]):
        raise Exit(IDENTITY_MISMATCH)
    try:
        host_key()
    except Exit:
        raise
    except Exception:
        raise Exit(HOST_KEY)
    completed = read_json(CONFIGURATION)
    if completed is not None and not same(completed["plan"], plan):
        raise Exit(COMPLETED_CONFLICT)
    pending = read_json(PENDING)
    if pending is not None and not same(pending, plan):
        raise Exit(PENDING_CONFLICT)
    write_record(PENDING, plan)
    revision = prepare(plan, script, fetch)
    if completed is not None and not same(completed.get("revision"), revision):
        raise Exit(REVISION_CHANGED)
    write_record(CONFIGURATION, {"plan": plan, "revision": revision})
    os.unlink(PENDING)
    flush_directory(STATE)


def main():
    try:
        configure(sys.argv[1], sys.argv[2], sys.argv[3])
    except Exit as done:
        sys.exit(done.code)
    except Exception:
        sys.exit(OTHER)
    sys.exit(0)


main()
