#!/usr/bin/python3
"""A stand-in docker CLI with its buildx plugin, for the tests of the image
builder. It is not started directly: the fixture (docker_cli_standin.cpp)
writes an executable "docker" launcher that bakes in the fixture's paths and
runs this file with them in SETTINGS, because the builder hands its children
an environment of PATH and LANG only.

Every run is logged first: one JSON line {"argv": [...] (after the program),
"env": {...}, "pid": n, "sleeper": pid or null, "context": [...] (build only:
the files of the context directory, relative, sorted)} appended to
SETTINGS["log"].

The command line must begin with the frame "--config" DIR "--host"
"unix://" SOCKET; anything else is refused with exit 125 (the CLI's usage
error). SOCKET must be the stand-in Engine's socket (else exit 1, as when the
daemon cannot be reached). DIR/config.json must list, in
"cliPluginsExtraDirs", a directory holding a regular file "docker-buildx";
otherwise "buildx" is not a docker command (exit 1).

Subcommands (after "buildx"):
  version                    prints "github.com/docker/buildx v0.30.1 0123456"
  create --name N --node N0 --driver docker-container --driver-opt K=V ...
         ENDPOINT            writes DIR/buildx/instances/N (directories 0700,
                             file 0600) as JSON: "Name", "Driver", "Nodes":
                             [{"Name", "Endpoint", "Platforms", "DriverOpts":
                             {K: V, ...}, "Flags", "Files"}], "Dynamic"; an
                             existing instance is refused (exit 1)
  inspect --bootstrap N      reads the instance file; creates the worker
                             container "buildx_buildkit_" + node name in the
                             Engine when it is missing (image, environment,
                             limits and the state volume mount taken from the
                             driver options), starts it when it is stopped
  build --builder N --load --progress=quiet --provenance=false --tag T
        --iidfile F --file DF [--label K=V ...] CONTEXT
                             refuses a context holding ".git" anywhere or a
                             missing DF; registers the image in the Engine
                             (RepoTags [T], the labels, the Dockerfile's VOLUME
                             paths) and writes its Id to F
The Engine is only spoken to through its control socket, so its request log
holds nothing but the builder's own requests.

Behaviour rules, per subcommand word ("version", "create", "inspect",
"build"): a one-shot rule is a file SETTINGS["rules"]/next/WORD.SEQ.json (the
lowest SEQ is claimed by renaming it, then used once), a standing rule is
SETTINGS["rules"]/mode/WORD.json; the one-shot rule wins. A rule is a JSON
object of:
  "sleeper": s     leave a background process holding standard output for s
                   seconds (its pid is logged)
  "delay": s       sleep s seconds before anything else happens
  "flood": n       write n bytes to standard output first
  "exit": code     write an error to standard error and exit with code,
                   doing nothing else
  "signal": n      end by signal n, doing nothing else
  version:  "version": text printed instead of the version line
  create:   "endpoint": the endpoint written instead of the given one,
            "image": the "image" driver option written instead (null drops it),
            "file_mode": permission bits of the instance file (e.g. 416 for
            0640), "symlink": true makes the instance file a symbolic link to
            the real file beside it
  inspect:  "create_worker": false leaves a missing worker missing,
            "worker": an object merged (one level deep, per top-level member)
            into the worker container created
  build:    "load": false registers no image, "labels": {K: V or null}
            merged into the image's labels, "iid": text written to the image
            ID file instead, with "{id}" replaced by the image's Id
"""

import fcntl
import json
import os
import signal
import sys
import time

# The shared stand-in module lies beside this file, which may be run through a
# link or a launcher; nothing is to be compiled and written next to it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import standin_http  # noqa: E402

VERSION_LINE = "github.com/docker/buildx v0.30.1 0123456\n"
DEFAULT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STATE_TARGET = "/var/lib/buildkit"
SETTINGS = globals().get("SETTINGS") or {}


class Failure(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


# The stand-in Engine ------------------------------------------------------

def engine(command):
    answer = standin_http.ask(SETTINGS["engine_control"], command)
    if not answer.get("ok"):
        raise Failure(1, "Error response from daemon: %s" % answer.get("error"))
    return answer


def engine_get(kind, name):
    return engine({"cmd": "get", "kind": kind, "name": name}).get("value")


# Rules and log ------------------------------------------------------------

def rule_for(word):
    root = SETTINGS.get("rules")
    if not root:
        return {}
    pending = os.path.join(root, "next")
    try:
        names = sorted(n for n in os.listdir(pending) if n.startswith(word + ".") and n.endswith(".json"))
    except FileNotFoundError:
        names = []
    for name in names:
        claimed = os.path.join(pending, ".used-%d-%s" % (os.getpid(), name))
        try:
            os.rename(os.path.join(pending, name), claimed)
        except FileNotFoundError:
            continue  # another run took it
        with open(claimed) as f:
            return json.load(f)
    try:
        with open(os.path.join(root, "mode", word + ".json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def log_run(entry):
    with open(SETTINGS["log"], "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(entry) + "\n")
        f.flush()


def context_files(directory):
    out = []
    for top, dirs, files in os.walk(directory):
        dirs.sort()
        for name in sorted(dirs + files):
            out.append(os.path.relpath(os.path.join(top, name), directory))
    return sorted(out)


# Command line -------------------------------------------------------------

def options(args, flags, valued, repeated=()):
    """(values, positionals): `flags` take no value, `valued` and `repeated`
    one (as the next argument or after "="). An unknown flag is a usage
    error."""
    values = {r: [] for r in repeated}
    positionals = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg.startswith("--"):
            name, eq, value = arg[2:].partition("=")
            if name in flags:
                values[name] = value if eq else True
            elif name in valued or name in repeated:
                if not eq:
                    i += 1
                    if i >= len(args):
                        raise Failure(125, "flag needs an argument: --" + name)
                    value = args[i]
                if name in repeated:
                    values[name].append(value)
                else:
                    values[name] = value
            else:
                raise Failure(125, "unknown flag: --" + name)
        else:
            positionals.append(arg)
        i += 1
    return values, positionals


def instance_path(config, name):
    return os.path.join(config, "buildx", "instances", name)


def read_instance(config, name):
    path = instance_path(config, name)
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        raise Failure(1, 'ERROR: no builder "%s" found' % name)


# Subcommands --------------------------------------------------------------

def version(rule):
    sys.stdout.write(rule.get("version", VERSION_LINE))


def create(config, args, rule):
    values, positionals = options(args, (), ("name", "node", "driver"), ("driver-opt",))
    if len(positionals) != 1:
        raise Failure(125, '"docker buildx create" requires at most 1 argument')
    name, node = values.get("name"), values.get("node")
    if not name or not node:
        raise Failure(1, "ERROR: a builder name and a node name are required here")
    if values.get("driver") != "docker-container":
        raise Failure(1, 'ERROR: failed to find driver "%s"' % values.get("driver"))
    driver_opts = {}
    for opt in values["driver-opt"]:
        key, eq, value = opt.partition("=")
        if not eq or not (key in ("image", "memory", "memory-swap", "cpu-period", "cpu-quota", "network")
                          or key.startswith("env.")):
            raise Failure(1, "ERROR: invalid driver option %s for docker-container driver" % key)
        driver_opts[key] = value
    path = instance_path(config, name)
    if os.path.lexists(path):
        raise Failure(1, 'ERROR: existing instance for "%s" but no append mode, specify the node name to make '
                         "changes for existing instances" % name)
    if "image" in rule:
        if rule["image"] is None:
            driver_opts.pop("image", None)
        else:
            driver_opts["image"] = rule["image"]
    instance = {
        "Name": name, "Driver": "docker-container",
        "Nodes": [{"Name": node, "Endpoint": rule.get("endpoint", positionals[0]), "Platforms": None,
                   "DriverOpts": driver_opts, "Flags": None, "Files": None}],
        "Dynamic": False,
    }
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    target = path + ".real" if rule.get("symlink") else path
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(instance, f)
    os.chmod(target, int(rule.get("file_mode", 0o600)))
    if rule.get("symlink"):
        os.symlink(os.path.basename(target), path)
    print(name)


def worker_view(name, opts, image_id):
    state_volume = name + "_state"
    env = [DEFAULT_PATH] + ["%s=%s" % (k[len("env."):], v) for k, v in sorted(opts.items()) if k.startswith("env.")]
    memory = int(opts.get("memory", "0") or 0)
    period = int(opts.get("cpu-period", "0") or 0)
    return {
        "Id": os.urandom(32).hex(), "Created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "Path": "buildkitd", "Args": ["--allow-insecure-entitlement=network.host"],
        "State": {"Status": "running", "Running": True, "Paused": False, "Restarting": False,
                  "OOMKilled": False, "Dead": False, "Pid": os.getpid(), "ExitCode": 0, "Error": "",
                  "StartedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                  "FinishedAt": "0001-01-01T00:00:00Z"},
        "Image": image_id, "Name": "/" + name, "RestartCount": 0, "Driver": "overlay2", "Platform": "linux",
        "HostConfig": {
            "NetworkMode": opts.get("network", "bridge"), "Privileged": True, "AutoRemove": False,
            "RestartPolicy": {"Name": "unless-stopped", "MaximumRetryCount": 0},
            "Memory": memory, "MemorySwap": int(opts.get("memory-swap", "0") or 0),
            "CpuPeriod": period, "CpuQuota": int(opts.get("cpu-quota", "0") or 0), "CpuShares": 0,
            "NanoCpus": 0, "Init": True,
            "Mounts": [{"Type": "volume", "Source": state_volume, "Target": STATE_TARGET}],
        },
        "Mounts": [{"Type": "volume", "Name": state_volume,
                    "Source": "/var/lib/docker/volumes/%s/_data" % state_volume, "Destination": STATE_TARGET,
                    "Driver": "local", "Mode": "z", "RW": True, "Propagation": ""}],
        "Config": {"Hostname": "buildkitd", "Env": env, "Cmd": None, "Image": opts.get("image", ""),
                   "Entrypoint": ["buildkitd"], "Labels": {}, "Volumes": {STATE_TARGET: {}}},
        "NetworkSettings": {"Networks": {}},
    }


def bootstrap(config, host, args, rule):
    values, positionals = options(args, ("bootstrap",), ())
    if len(positionals) != 1 or values.get("bootstrap") is not True:
        raise Failure(125, "usage: docker buildx inspect --bootstrap NAME")
    instance = read_instance(config, positionals[0])
    node = (instance.get("Nodes") or [{}])[0]
    if node.get("Endpoint") != host:
        raise Failure(1, "ERROR: Cannot connect to the Docker daemon at %s" % node.get("Endpoint"))
    opts = node.get("DriverOpts") or {}
    name = "buildx_buildkit_" + node.get("Name", "")
    existing = engine_get("container", name)
    if existing is None:
        if rule.get("create_worker", True):
            image = engine_get("image", opts.get("image", "moby/buildkit:buildx-stable-1"))
            if image is None:
                raise Failure(1, "ERROR: No such image: %s" % opts.get("image"))
            volume = name + "_state"
            if engine_get("volume", volume) is None:
                # The Engine creates a named volume a mount asks for.
                engine({"cmd": "put", "kind": "volume", "name": volume, "value": {
                    "CreatedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "Driver": "local",
                    "Labels": None, "Mountpoint": "/var/lib/docker/volumes/%s/_data" % volume, "Name": volume,
                    "Options": None, "Scope": "local"}})
            view = worker_view(name, opts, image["Id"])
            for key, value in (rule.get("worker") or {}).items():
                if isinstance(value, dict) and isinstance(view.get(key), dict):
                    view[key].update(value)
                else:
                    view[key] = value
            engine({"cmd": "put", "kind": "container", "name": name, "value": view})
    elif not (existing.get("State") or {}).get("Running"):
        engine({"cmd": "set_state", "container": name, "state": {"Status": "running", "Running": True}})
    print("Name:   %s\nDriver: docker-container\n\nNodes:\nName:      %s\nEndpoint:  %s\nStatus:    running"
          % (instance.get("Name"), node.get("Name"), node.get("Endpoint")))


def dockerfile_volumes(path):
    volumes = {}
    with open(path, errors="replace") as f:
        for line in f:
            words = line.strip().split(None, 1)
            if len(words) != 2 or words[0].upper() != "VOLUME":
                continue
            text = words[1].strip()
            paths = json.loads(text) if text.startswith("[") else text.split()
            for p in paths:
                volumes[p] = {}
    return volumes


def build(config, args, rule, context_listing):
    values, positionals = options(args, ("load",), ("builder", "progress", "provenance", "tag", "iidfile", "file"),
                                  ("label",))
    if len(positionals) != 1:
        raise Failure(125, '"docker buildx build" requires exactly 1 argument')
    for needed in ("builder", "tag", "iidfile", "file"):
        if not values.get(needed):
            raise Failure(1, "ERROR: --%s is required here" % needed)
    read_instance(config, values["builder"])
    context = positionals[0]
    if not os.path.isdir(context):
        raise Failure(1, "ERROR: unable to prepare context: path %r not found" % context)
    if any(part == ".git" for entry in context_listing for part in entry.split(os.sep)):
        raise Failure(1, "ERROR: the build context holds a .git directory")
    if not os.path.isfile(values["file"]):
        raise Failure(1, "ERROR: failed to read dockerfile: open %s: no such file or directory" % values["file"])
    labels = {}
    for label in values["label"]:
        key, _, value = label.partition("=")
        labels[key] = value
    for key, value in (rule.get("labels") or {}).items():
        if value is None:
            labels.pop(key, None)
        else:
            labels[key] = value
    image_id = "sha256:" + os.urandom(32).hex()
    if rule.get("load", True):
        image_id = engine({"cmd": "add_image", "image": {
            "RepoTags": [values["tag"]], "Labels": labels, "Volumes": dockerfile_volumes(values["file"]) or None,
            "Env": [DEFAULT_PATH], "Cmd": ["sh"]}})["id"]
    with open(values["iidfile"], "w") as f:
        f.write(rule["iid"].replace("{id}", image_id) if "iid" in rule else image_id)


# Main ---------------------------------------------------------------------

def plugin_available(config):
    try:
        with open(os.path.join(config, "config.json")) as f:
            dirs = json.load(f).get("cliPluginsExtraDirs") or []
    except (OSError, ValueError, AttributeError):
        return False
    return any(isinstance(d, str) and os.path.isfile(os.path.join(d, "docker-buildx")) for d in dirs)


def run(argv):
    entry = {"argv": argv, "env": dict(os.environ), "pid": os.getpid(), "sleeper": None}
    frame_ok = (len(argv) >= 4 and argv[0] == "--config" and argv[2] == "--host" and argv[3].startswith("unix://"))
    rest = argv[4:] if frame_ok else []
    word = rest[1] if len(rest) >= 2 and rest[0] == "buildx" else ""
    rule = rule_for(word) if word else {}
    if word == "build" and rest and os.path.isdir(rest[-1]):
        entry["context"] = context_files(rest[-1])
    if rule.get("sleeper"):
        pid = os.fork()
        if pid == 0:
            os.closerange(3, 256)
            time.sleep(float(rule["sleeper"]))
            os._exit(0)
        entry["sleeper"] = pid
    log_run(entry)
    if not frame_ok:
        raise Failure(125, "the stand-in docker CLI expects --config DIR --host unix://SOCKET first")
    config, host = argv[1], argv[3]
    if host != "unix://" + SETTINGS["engine_socket"]:
        raise Failure(1, "Cannot connect to the Docker daemon at %s. Is the docker daemon running?" % host)
    if rule.get("delay"):
        time.sleep(float(rule["delay"]))
    if rule.get("flood"):
        block = b"x" * 65536
        left = int(rule["flood"])
        while left > 0:
            left -= os.write(1, block[:min(left, len(block))])
    if "exit" in rule:
        raise Failure(int(rule["exit"]), "ERROR: the stand-in was told to fail")
    if "signal" in rule:
        sys.stdout.flush()
        os.kill(os.getpid(), int(rule["signal"]))
        time.sleep(10)
    if not rest or rest[0] != "buildx":
        raise Failure(1, "docker: %r is not a docker command here" % (rest[0] if rest else ""))
    if not plugin_available(config):
        raise Failure(1, "docker: 'buildx' is not a docker command.")
    if word == "version" and len(rest) == 2:
        version(rule)
    elif word == "create":
        create(config, rest[2:], rule)
    elif word == "inspect":
        bootstrap(config, host, rest[2:], rule)
    elif word == "build":
        build(config, rest[2:], rule, entry.get("context", []))
    else:
        raise Failure(125, "unknown buildx command %r" % word)


def main():
    try:
        run(sys.argv[1:])
    except Failure as failure:
        sys.stdout.flush()
        sys.stderr.write(failure.message + "\n")
        sys.exit(failure.code)
    sys.stdout.flush()
    sys.exit(0)


if __name__ == "__main__":
    main()
