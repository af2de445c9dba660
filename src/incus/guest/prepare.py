# Source preparation, run as the developer inside a Workspace VM by
# "python3 -c <this text> <plan> <fetch location>". It makes sure the plan's
# checkout exists and prints one line, {"revision": <commit id or null>}. On
# any failure it exits with 1 and prints nothing, so that no URL, credential
# or Git diagnostic reaches the daemon. A checkout, once in place, is the
# developer's: it is never replaced and its files are never touched.
#
# A fresh checkout is cloned from the fetch location, the plan's URL as the
# daemon checked it and wrote it out again: git reads the stored text
# otherwise, perhaps as another host. The plan and the checkout's marker
# keep the stored text.
import json
import os
import re
import shutil
import signal
import subprocess
import sys

GIT_LIMIT = 300
REF_LIMIT = 10
MARKER = os.path.join(".git", "calderix-source.json")
STAGING = ".calderix-staging"
GIT_OPTIONS = ["-c", "core.hooksPath=/dev/null", "-c", "credential.helper=", "-c", "maintenance.auto=false",
               "-c", "gc.auto=0"]
OBJECT_ID = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")


class Failed(Exception):
    pass


def same(a, b):
    """JSON values compared as values, where true is not 1."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def git_environment():
    environment = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    environment.update({"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0",
                        "GIT_ALLOW_PROTOCOL": "https"})
    return environment


# The process group of the Git command running now. When the configure
# script gives up on this script it sends SIGTERM, and the command's group,
# which that signal does not reach, goes with it.
RUNNING = []


def stopped(signum, frame):
    for group in RUNNING:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    os._exit(1)


def run(argv, limit, cwd=None, read=False):
    """Runs a command with no input in a process group of its own, killed
    whole when the limit passes; fails unless it exits with 0."""
    process = subprocess.Popen(argv, cwd=cwd, env=git_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE if read else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    RUNNING.append(process.pid)
    try:
        output, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()
        raise Failed()
    finally:
        RUNNING.remove(process.pid)
    if process.returncode != 0:
        raise Failed()
    return output


def git(args, cwd=None):
    run(["git"] + GIT_OPTIONS + args, GIT_LIMIT, cwd)


def git_object(args, cwd):
    output = run(["git"] + GIT_OPTIONS + args, GIT_LIMIT, cwd, read=True).decode("ascii").strip()
    if not OBJECT_ID.fullmatch(output):
        raise Failed()
    return output


def recorded(destination, source, check_head):
    """The revision the checkout's marker records, when the marker names this
    source. Only a checkout just moved into place must still stand at that
    revision: afterwards HEAD is the developer's to move."""
    fd = os.open(os.path.join(destination, MARKER), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        marker = json.loads(f.read().decode("utf-8"))
    revision = marker["revision"]
    if not same(marker["source"], source) or not isinstance(revision, str) or not OBJECT_ID.fullmatch(revision):
        raise Failed()
    if check_head and git_object(["rev-parse", "--verify", "HEAD^{commit}"], destination) != revision:
        raise Failed()
    return revision


def remove_staging(staging):
    if os.path.islink(staging) or (os.path.lexists(staging) and not os.path.isdir(staging)):
        os.unlink(staging)
    elif os.path.isdir(staging):
        shutil.rmtree(staging)


def check_ref(kind, name):
    full = {"branch": "refs/heads/", "tag": "refs/tags/"}[kind] + name
    process = subprocess.run(["git", "check-ref-format", full], env=git_environment(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=REF_LIMIT)
    if process.returncode != 0:
        raise Failed()


def clone(destination, source, fetch):
    if not fetch:
        raise Failed()
    staging = destination + STAGING
    remove_staging(staging)
    kind, value = source["reference"]
    if kind in ("branch", "tag"):
        check_ref(kind, value)
    target = {"default": "refs/remotes/origin/HEAD", "branch": "refs/remotes/origin/" + value,
              "tag": "refs/tags/" + value, "commit": value}[kind]
    git(["clone", "--no-checkout", "--no-hardlinks", "--", fetch, staging])
    revision = git_object(["rev-parse", "--verify", "--end-of-options", target + "^{commit}"], staging)
    git(["checkout", "--detach", revision, "--"], staging)
    marker = os.path.join(staging, MARKER)
    with open(marker, "w", encoding="utf-8") as f:
        f.write(json.dumps({"revision": revision, "source": source}, sort_keys=True))
        f.flush()
        os.fsync(f.fileno())
    if os.path.lexists(destination):
        raise Failed()
    os.rename(staging, destination)
    try:
        fd = os.open(os.path.dirname(destination), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError:
        # The checkout is in place; a parent that cannot be flushed only
        # makes the rename less durable.
        pass
    return recorded(destination, source, check_head=True)


def prepare(plan, fetch):
    destination = plan["path"]
    parent = os.path.dirname(destination)
    if not isinstance(destination, str) or not os.path.isabs(destination):
        raise Failed()
    if os.path.islink(destination) or os.path.islink(parent):
        raise Failed()
    os.makedirs(parent, exist_ok=True)
    source = plan.get("source")
    if source is None:
        if not os.path.lexists(destination):
            os.mkdir(destination)
        if os.path.islink(destination) or not os.path.isdir(destination):
            raise Failed()
        return None
    if os.path.lexists(destination):
        return recorded(destination, source, check_head=False)
    return clone(destination, source, fetch)


def main():
    signal.signal(signal.SIGTERM, stopped)
    try:
        revision = prepare(json.loads(sys.argv[1]), sys.argv[2])
        line = json.dumps({"revision": revision}) + "\n"
    except BaseException:
        sys.exit(1)
    sys.stdout.write(line)
    sys.stdout.flush()


main()
