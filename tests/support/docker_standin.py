#!/usr/bin/env python3
"""A stand-in Docker Engine for the tests: HTTP/1.1 on a Unix socket.

It serves the Engine API of version 1.53 under "/v1.53" and keeps images,
networks, volumes and containers in memory the way an Engine does: it checks
what a create asks for, merges a container's configuration with its image's,
derives the mounts and networks of a container, follows the container
lifecycle and answers with the Engine's statuses and {"message": ...} error
bodies. It never runs anything: containers only change their recorded state.

Paths. "/v1.53/..." is served; another "/vX.Y/..." is refused with 400 (the
client version is too new, too old or not served here), a path without a
version and an unknown path with 404 "page not found". Request bodies may
come with Content-Length or chunked; a body given to a JSON route must be
declared "application/json". Answers of more than 2048 bytes come chunked,
as the Engine's do (setting "chunk_above").

Routes:
  GET    /images/{name}/json          by "sha256:" id, bare id, short id prefix,
                                      repository:tag ("name" = "name:latest",
                                      "docker.io/library/" dropped) or
                                      repository@digest; the name may hold "/"
  POST   /images/create?fromImage=&tag=   pull: a chunked stream of progress
                                      lines; registers the image (fresh Id, the
                                      tag in RepoTags, "repo@sha256:..." in
                                      RepoDigests) unless it is already there,
                                      when (pull_mode "ok") only its digest and
                                      "Image is up to date" follow
  POST   /networks/create             201 {"Id","Warning"}; 409 on a taken name
  GET    /networks/{name or id}
  POST   /volumes/create              201 with the volume (Labels as sent, null
                                      when not sent; Options null when
                                      empty); an existing name answers the
                                      existing volume
  GET    /volumes?filters=...         {"Volumes":[...],"Warnings":null}; filters
                                      "label" ("k" or "k=v"), "name", "driver",
                                      "dangling"
  GET    /volumes/{name}
  DELETE /volumes/{name}?force=       409 while a container (any state) uses
                                      it, 404 when missing (unless force), 204
  POST   /containers/create?name=     201 {"Id","Warnings":[]}; 404 missing
                                      image, 409 taken name, 404 missing
                                      network, 400 invalid settings; a volume
                                      mount of a missing volume creates it,
                                      an image VOLUME without a mount gets an
                                      anonymous volume
  GET    /containers/{name or id}/json
  POST   /containers/{name}/start     204; 304 when running
  POST   /containers/{name}/stop?t=   204; 304 when not running; a health
                                      kept by the container turns "unhealthy"
  POST   /containers/{name}/restart?t=   204, a new StartedAt
  DELETE /containers/{name}?v=&force=&link=   409 running without force;
                                      v removes its anonymous volumes
  GET    /containers/{name}/logs?stdout=&stderr=&tail=   the scripted log
  PUT    /containers/{name}/archive?path=   records the tar archive

A second Unix socket takes control commands, one JSON object per line, each
answered with one JSON line ({"ok": true, ...} or {"ok": false, "error": ...}):

  {"cmd": "log"}                   every request so far: method, path (as
                                   sent, without the query), query (raw),
                                   params (parsed, last value wins), headers
                                   (lower-case names), body (text, invalid
                                   UTF-8 replaced), body_b64, json (the body
                                   parsed, or null), time (monotonic s)
  {"cmd": "clear_log"}
  {"cmd": "state"}                 {"images": [...], "networks": {name: ...},
                                   "volumes": {name: ...}, "containers":
                                   {name: inspect view}, "archives": [...]}
  {"cmd": "add_image", "image": {...}}   adds an image (see below); answers
                                   {"id": Id}
  {"cmd": "put", "kind": k, "name": n, "value": v}   stores v as is under n
                                   (k: "image", "network", "volume",
                                   "container"); v null removes it
  {"cmd": "get", "kind": k, "name": n}   {"value": the object or null}
  {"cmd": "set_state", "container": n, "state": {...} or null}
                                   merges into the container's "State" (null
                                   removes "State"); a "Health" given here
                                   stays until set again (no health rule
                                   applies to the container any more)
  {"cmd": "logs", "container": n, "logs": ...}   the container's log: a list
                                   of frames [{"stream": 0|1|2, "data": text}
                                   or {"stream": .., "data_b64": ..}], or an
                                   object {"frames": [...]} or {"raw": text}
                                   with the options "broken" (true: the last
                                   frame is cut after its header and half its
                                   bytes, then the stream ends; "close": the
                                   connection is dropped there instead) and
                                   "delay" (s between frames). A container
                                   with Config.Tty gets the frames' bytes
                                   without headers; stdout=/stderr= pick the
                                   streams (stdin frames always pass); tail=N
                                   keeps the last N lines
  {"cmd": "set", ...}              settings, merged:
      "defaults_mode"  list/map fields of HostConfig that a create did not
                       send: "null" (default, as the Engine reports them),
                       "empty_list" (lists [], maps null), "empty_object"
                       (lists [], maps {})
      "pull_mode"      "ok" (default), "error_item" (progress, then an error
                       item; nothing registered), "status_500" (refused at
                       once), "slow" (pull_items items pull_interval_ms apart,
                       then success), "endless" (items for ever)
      "pull_interval_ms" (default 100), "pull_items" (default 10)
      "pull_images"    {reference: image}: what a pull registers for it
      "delay"          seconds to wait before every answer
      "health"         [{"image": ref, "container": name, "status":
                       "healthy"|"unhealthy"|"starting", "after": s}]: a
                       running container whose Config.Image (or image) or
                       name matches the first rule reports that health
                       status once it has run "after" seconds ("starting"
                       before), whether or not it has a health check
      "chunk_above"    answers longer than this are chunked (default 2048;
                       -1 never)
  {"cmd": "fault", "rule": {...}}  answers matching requests as the rule says
  {"cmd": "clear_faults"}

Images added with "add_image" may give "Id" (else "sha256:" + 64 hex made
up), "RepoTags", "RepoDigests", and either "Config" or the shortcuts
"Labels", "Env", "Cmd", "Entrypoint", "Volumes", "Healthcheck" (which go into
"Config"); "Labels" left out means null labels, as the Engine reports an
image without labels.

A fault rule matches on "method" (optional) and "path", a pattern (fnmatch:
"*" matches anything, "/" included) compared with the request path without
"/v1.53" (unless the pattern starts with "/v1.53/") and without the query;
"times" is how many requests it takes (default 1, -1 for ever). It answers
with "status" (default 200), "headers", and the body "body" (text), "json"
(encoded compactly) or "fill" (that many bytes of "a"); "chunked" streams
the body in chunks, "unframed" sends it without a length and closes,
"length" announces another length. "delay" waits before the head; a rule
with nothing to answer ("delay" alone) lets the request be served normally
after the wait. "body_delay" waits between the head and the body, "hang"
answers nothing until the client goes (or "hang" seconds when it is a
number), and "close" drops the connection unanswered.

The stand-in never touches the network: it only simulates.
"""

import argparse
import base64
import copy
import fnmatch
import hashlib
import io
import itertools
import json
import signal
import tarfile
import threading
import time
import urllib.parse

import standin_http

API_VERSION = "1.53"
MIN_VERSION = "1.24"
LOCK = threading.RLock()
COUNTER = itertools.count(1)
ZERO_TIME = "0001-01-01T00:00:00Z"
DEFAULT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# What a pull of these references registers unless "pull_images" says
# otherwise: their declared volumes and commands matter to the node.
KNOWN_IMAGES = {
    "postgres:18-alpine": {
        "Env": [DEFAULT_PATH, "LANG=en_US.utf8", "PG_MAJOR=18", "PGDATA=/var/lib/postgresql/18/docker"],
        "Cmd": ["postgres"], "Entrypoint": ["docker-entrypoint.sh"],
        "Volumes": {"/var/lib/postgresql": {}}, "StopSignal": "SIGINT",
    },
    "redis:8-alpine": {
        "Env": [DEFAULT_PATH, "REDIS_DOWNLOAD_URL=http://download.redis.io/releases/redis-8.0.0.tar.gz"],
        "Cmd": ["redis-server"], "Entrypoint": ["docker-entrypoint.sh"], "Volumes": {"/data": {}},
        "WorkingDir": "/data",
    },
    "moby/buildkit:v0.34.0": {
        "Env": [DEFAULT_PATH], "Entrypoint": ["buildkitd"], "Volumes": {"/var/lib/buildkit": {}},
    },
}

# HostConfig fields the Engine fills when a create leaves them out. The list
# and map fields below it follow the defaults mode.
HOST_DEFAULTS = {
    "ContainerIDFile": "", "LogConfig": {"Type": "json-file", "Config": {}}, "NetworkMode": "bridge",
    "RestartPolicy": {"Name": "no", "MaximumRetryCount": 0}, "AutoRemove": False, "VolumeDriver": "",
    "ConsoleSize": [0, 0], "CgroupnsMode": "private", "IpcMode": "private", "Cgroup": "", "OomScoreAdj": 0,
    "PidMode": "", "Privileged": False, "PublishAllPorts": False, "ReadonlyRootfs": False, "UTSMode": "",
    "UsernsMode": "", "ShmSize": 67108864, "Runtime": "runc", "Isolation": "", "CpuShares": 0, "Memory": 0,
    "NanoCpus": 0, "CgroupParent": "", "BlkioWeight": 0, "CpuPeriod": 0, "CpuQuota": 0, "CpuRealtimePeriod": 0,
    "CpuRealtimeRuntime": 0, "CpusetCpus": "", "CpusetMems": "", "MemoryReservation": 0, "MemorySwap": 0,
    "MemorySwappiness": None, "OomKillDisable": None, "PidsLimit": None, "CpuCount": 0, "CpuPercent": 0,
    "IOMaximumIOps": 0, "IOMaximumBandwidth": 0,
    "MaskedPaths": ["/proc/asound", "/proc/acpi", "/proc/interrupts", "/proc/kcore", "/proc/keys",
                    "/proc/latency_stats", "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug",
                    "/proc/scsi", "/sys/firmware", "/sys/devices/virtual/powercap"],
    "ReadonlyPaths": ["/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"],
}
HOST_LISTS = ["Binds", "VolumesFrom", "CapAdd", "CapDrop", "Dns", "DnsOptions", "DnsSearch", "ExtraHosts",
              "GroupAdd", "Links", "SecurityOpt", "Devices", "DeviceCgroupRules", "DeviceRequests", "Ulimits",
              "BlkioWeightDevice", "BlkioDeviceReadBps", "BlkioDeviceWriteBps", "BlkioDeviceReadIOps",
              "BlkioDeviceWriteIOps", "Mounts"]
HOST_MAPS = ["PortBindings", "Tmpfs", "StorageOpt", "Sysctls"]


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status, self.message = status, message


def encode(value):
    # Compact and in UTF-8, as the Engine's encoder writes.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8", "surrogateescape")


def hex_id(*parts):
    seed = "|".join(str(p) for p in parts) + "|%d|%d" % (next(COUNTER), time.monotonic_ns())
    return hashlib.sha256(seed.encode()).hexdigest()


def now_nano(previous=None):
    """The time as the Engine writes it (RFC 3339, nanoseconds, trailing zeros
    of the fraction dropped); strictly later than `previous` when given."""
    ns = time.time_ns()
    while True:
        seconds, frac = divmod(ns, 1_000_000_000)
        text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
        fraction = ("%09d" % frac).rstrip("0")
        text += ("." + fraction if fraction else "") + "Z"
        if text != previous:
            return text
        ns += 1


def now_seconds():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def parse_bool(params, key, default=False):
    if key not in params:
        return default
    value = params[key]
    if value in ("1", "t", "T", "true", "TRUE", "True"):
        return True
    if value in ("", "0", "f", "F", "false", "FALSE", "False"):
        return False
    raise ApiError(400, "strconv.ParseBool: parsing %s: invalid syntax" % json.dumps(value))


def parse_int(params, key):
    if key not in params or params[key] == "":
        return None
    try:
        return int(params[key])
    except ValueError:
        raise ApiError(400, "strconv.Atoi: parsing %s: invalid syntax" % json.dumps(params[key]))


def env_key(entry):
    return entry.split("=", 1)[0]


def split_reference(ref):
    """(repository, tag, digest) of a reference, names normalised the way the
    Engine shows them ("docker.io/library/x" is "x")."""
    digest = None
    if "@" in ref:
        ref, digest = ref.split("@", 1)
    tag = None
    slash = ref.rfind("/")
    colon = ref.rfind(":")
    if colon > slash:
        ref, tag = ref[:colon], ref[colon + 1:]
    for prefix in ("docker.io/library/", "index.docker.io/library/", "docker.io/", "index.docker.io/"):
        if ref.startswith(prefix):
            ref = ref[len(prefix):]
            break
    if tag is None and digest is None:
        tag = "latest"
    return ref, tag, digest


def valid_reference(ref):
    repo, tag, digest = split_reference(ref)
    if not repo or repo != repo.lower() or any(c in repo for c in " \t\n"):
        return False
    return True


class State:
    def __init__(self):
        self.log = []
        self.faults = []
        self.settings = {"defaults_mode": "null", "pull_mode": "ok", "pull_interval_ms": 100, "pull_items": 10,
                         "pull_images": {}, "delay": 0.0, "health": [], "chunk_above": 2048}
        self.images = []
        self.networks = {}
        self.volumes = {}
        self.containers = {}
        self.meta = {}  # per container name: what the inspect view does not show
        self.archives = []
        self.subnets = itertools.count(18)
        self.pids = itertools.count(4000)
        for name, driver in (("bridge", "bridge"), ("host", "host"), ("none", "null")):
            self.networks[name] = self.make_network({"Name": name, "Driver": driver}, 17)

    # Images -----------------------------------------------------------

    def add_image(self, spec):
        spec = copy.deepcopy(spec)
        config = spec.pop("Config", None)
        if config is None:
            config = {"Env": [DEFAULT_PATH], "Cmd": ["sh"], "Labels": None}
        for key in ("Labels", "Env", "Cmd", "Entrypoint", "Volumes", "Healthcheck", "WorkingDir", "User",
                    "ExposedPorts", "StopSignal"):
            if key in spec:
                config[key] = spec.pop(key)
        config.setdefault("Labels", None)
        image_id = spec.pop("Id", None) or "sha256:" + hex_id("image", json.dumps(spec, sort_keys=True))
        image = {
            "Id": image_id, "RepoTags": spec.pop("RepoTags", []), "RepoDigests": spec.pop("RepoDigests", []),
            "Parent": "", "Comment": "", "Created": now_nano(), "DockerVersion": "", "Author": "",
            "Config": config, "Architecture": "amd64", "Os": "linux", "Size": 1048576,
            "RootFS": {"Type": "layers", "Layers": ["sha256:" + hex_id("layer")]},
            "Metadata": {"LastTagTime": ZERO_TIME},
        }
        image.update(spec)
        # A tag belongs to one image: adding it elsewhere moves it.
        for other in self.images:
            other["RepoTags"] = [t for t in other.get("RepoTags") or [] if t not in image["RepoTags"]]
        self.images = [i for i in self.images if i.get("Id") != image_id]
        self.images.append(image)
        return image

    def find_image(self, ref):
        ref = urllib.parse.unquote(ref)
        bare = ref[len("sha256:"):] if ref.startswith("sha256:") else ref
        for image in self.images:
            if image.get("Id") in (ref, "sha256:" + bare):
                return image
        if valid_reference(ref) and not ref.startswith("sha256:"):
            repo, tag, digest = split_reference(ref)
            for image in self.images:
                if digest is not None:
                    if any(split_reference(d)[0] == repo and d.split("@", 1)[1] == digest
                           for d in image.get("RepoDigests") or [] if "@" in d):
                        return image
                else:
                    for t in image.get("RepoTags") or []:
                        r, tt, _ = split_reference(t)
                        if r == repo and tt == tag:
                            return image
        if bare and all(c in "0123456789abcdef" for c in bare):
            found = [i for i in self.images if str(i.get("Id", "")).split(":", 1)[-1].startswith(bare)]
            if len(found) == 1:
                return found[0]
        return None

    # Networks ---------------------------------------------------------

    def make_network(self, body, subnet=None):
        driver = body.get("Driver") or "bridge"
        if subnet is None and driver == "bridge":
            subnet = next(self.subnets)
        ipam = body.get("IPAM") or {"Driver": "default", "Options": None, "Config": None}
        if not ipam.get("Config") and driver == "bridge":
            ipam = dict(ipam, Config=[{"Subnet": "172.%d.0.0/16" % subnet, "Gateway": "172.%d.0.1" % subnet}])
        return {
            "Name": body["Name"], "Id": hex_id("network", body["Name"]), "Created": now_nano(),
            "Scope": body.get("Scope") or "local", "Driver": driver,
            "EnableIPv4": body.get("EnableIPv4", True), "EnableIPv6": bool(body.get("EnableIPv6", False)),
            "IPAM": ipam, "Internal": bool(body.get("Internal", False)),
            "Attachable": bool(body.get("Attachable", False)), "Ingress": bool(body.get("Ingress", False)),
            "ConfigFrom": body.get("ConfigFrom") or {"Network": ""}, "ConfigOnly": bool(body.get("ConfigOnly", False)),
            "Containers": {}, "Options": body.get("Options") or {}, "Labels": body.get("Labels") or {},
        }

    def find_network(self, ref):
        if ref in self.networks:
            return self.networks[ref]
        for network in self.networks.values():
            if network.get("Id") == ref:
                return network
        found = [n for n in self.networks.values() if ref and str(n.get("Id", "")).startswith(ref)]
        return found[0] if len(found) == 1 else None

    def network_view(self, network):
        view = copy.deepcopy(network)
        attached = dict(view.get("Containers") or {})
        for name, c in self.containers.items():
            state = c.get("State") or {}
            nets = ((c.get("NetworkSettings") or {}).get("Networks") or {})
            entry = nets.get(network.get("Name"))
            if state.get("Running") and entry is not None:
                attached[c.get("Id", name)] = {
                    "Name": name, "EndpointID": entry.get("EndpointID", ""), "MacAddress": entry.get("MacAddress", ""),
                    "IPv4Address": entry.get("IPAddress", "") + "/16" if entry.get("IPAddress") else "",
                    "IPv6Address": ""}
        view["Containers"] = attached
        return view

    # Volumes ----------------------------------------------------------

    def make_volume(self, name, driver="local", labels=None, options=None, anonymous=False):
        volume = {
            "CreatedAt": now_seconds(), "Driver": driver or "local", "Labels": labels,
            "Mountpoint": "/var/lib/docker/volumes/%s/_data" % name, "Name": name,
            "Options": options or None, "Scope": "local",
        }
        if anonymous:
            volume["Labels"] = {"com.docker.volume.anonymous": ""}
        self.volumes[name] = volume
        return volume

    def volume_users(self, name):
        users = []
        for c in self.containers.values():
            for m in c.get("Mounts") or []:
                if m.get("Type") == "volume" and m.get("Name") == name:
                    users.append(c.get("Id", ""))
                    break
        return users

    # Containers -------------------------------------------------------

    def find_container(self, ref):
        ref = urllib.parse.unquote(ref)
        for name, c in self.containers.items():
            if c.get("Id") == ref:
                return name, c
        name = ref[1:] if ref.startswith("/") else ref
        if name in self.containers:
            return name, self.containers[name]
        found = [(n, c) for n, c in self.containers.items() if ref and str(c.get("Id", "")).startswith(ref)]
        return found[0] if len(found) == 1 else (None, None)

    def container_view(self, name, c):
        view = copy.deepcopy(c)
        meta = self.meta.get(name, {})
        state = view.get("State")
        if isinstance(state, dict) and state.get("Running") and not meta.get("health_manual"):
            rule = self.health_rule(name, view)
            if rule is not None:
                ran = time.monotonic() - meta.get("started", time.monotonic())
                status = rule.get("status", "healthy") if ran >= float(rule.get("after", 0)) else "starting"
                health = state.get("Health") or {"Status": "starting", "FailingStreak": 0, "Log": []}
                health = dict(health, Status=status)
                if status == "unhealthy":
                    health["FailingStreak"] = max(1, int(health.get("FailingStreak") or 0))
                state["Health"] = health
        return view

    def health_rule(self, name, c):
        config = c.get("Config") or {}
        image_ref = config.get("Image")
        for rule in self.settings.get("health") or []:
            if "container" in rule and rule["container"] != name:
                continue
            if "image" in rule:
                if rule["image"] != image_ref:
                    wanted = self.find_image(rule["image"])
                    if wanted is None or wanted.get("Id") != c.get("Image"):
                        continue
            return rule
        return None


STATE = State()


def host_defaults():
    mode = STATE.settings.get("defaults_mode", "null")
    host = copy.deepcopy(HOST_DEFAULTS)
    for key in HOST_LISTS:
        if key != "Mounts" or mode != "null":
            host[key] = [] if mode in ("empty_list", "empty_object") else None
    for key in HOST_MAPS:
        host[key] = {} if mode == "empty_object" else None
    return host


def omit_empty_mount(mount):
    if not isinstance(mount, dict):
        return mount
    out = {}
    for key, value in mount.items():
        if isinstance(value, dict):
            # A sent options object stays, even when all of it is empty.
            out[key] = {k: v for k, v in value.items() if v is not False and v not in ("", None, [], {})}
        elif value is not False and value not in ("", None, []):
            out[key] = value
    return out


def check_host_config(host):
    memory = host.get("Memory") or 0
    swap = host.get("MemorySwap") or 0
    if not isinstance(memory, int) or not isinstance(swap, int):
        raise ApiError(400, "json: cannot unmarshal a memory limit that is not an integer")
    if 0 < memory < 6 * 1024 * 1024:
        raise ApiError(400, "Minimum memory limit allowed is 6MB")
    if memory > 0 and 0 < swap < memory:
        raise ApiError(400, "Minimum memoryswap limit should be larger than memory limit, see usage")
    period = host.get("CpuPeriod") or 0
    if period and not 1000 <= period <= 1000000:
        raise ApiError(400, "CPU cfs period can not be less than 1ms (i.e. 1000) or larger than 1s (i.e. 1000000)")
    quota = host.get("CpuQuota") or 0
    if quota and quota < 1000:
        raise ApiError(400, "CPU cfs quota can not be less than 1ms (i.e. 1000)")
    mode = host.get("NetworkMode")
    if mode is not None and not isinstance(mode, str):
        raise ApiError(400, "json: cannot unmarshal NetworkMode")
    for m in host.get("Mounts") or []:
        kind = m.get("Type", "")
        if kind not in ("bind", "volume", "tmpfs", "npipe", "cluster", "image"):
            raise ApiError(400, "invalid mount config: mount type unknown")
        if not m.get("Target"):
            raise ApiError(400, "invalid mount config for type \"%s\": field Target must not be empty" % kind)
        if kind == "bind" and not m.get("Source"):
            raise ApiError(400, "invalid mount config for type \"bind\": field Source must not be empty")
        if kind == "tmpfs" and m.get("Source"):
            raise ApiError(400, "invalid mount config for type \"tmpfs\": field Source must not be specified")


def check_health(health):
    for key in ("Interval", "Timeout", "StartPeriod", "StartInterval"):
        value = health.get(key) or 0
        if not isinstance(value, int) or value < 0 or 0 < value < 1000000:
            raise ApiError(400, "%s in Healthcheck cannot be less than 1ms" % key)
    if (health.get("Retries") or 0) < 0:
        raise ApiError(400, "Retries in Healthcheck cannot be negative")


def merged_config(body, image):
    """The container's Config: what the create sent, completed from the image
    (the Engine's merge: the create's entries win, the image adds the rest)."""
    image_config = image.get("Config") or {}
    config = {
        "Hostname": "", "Domainname": "", "User": "", "AttachStdin": False, "AttachStdout": False,
        "AttachStderr": False, "Tty": False, "OpenStdin": False, "StdinOnce": False, "Env": None, "Cmd": None,
        "Image": body.get("Image"), "Volumes": None, "WorkingDir": "", "Entrypoint": None, "OnBuild": None,
        "Labels": {},
    }
    for key, value in body.items():
        if key not in ("HostConfig", "NetworkingConfig"):
            config[key] = copy.deepcopy(value)
    env = list(body.get("Env") or [])
    keys = {env_key(e) for e in env}
    for entry in image_config.get("Env") or []:
        if env_key(entry) not in keys:
            env.append(entry)
    config["Env"] = env or None
    labels = dict(image_config.get("Labels") or {})
    labels.update(body.get("Labels") or {})
    config["Labels"] = labels
    volumes = dict(image_config.get("Volumes") or {})
    volumes.update(body.get("Volumes") or {})
    config["Volumes"] = volumes or None
    if not body.get("Cmd") and not body.get("Entrypoint"):
        config["Cmd"] = copy.deepcopy(image_config.get("Cmd"))
    if not body.get("Entrypoint"):
        config["Entrypoint"] = copy.deepcopy(image_config.get("Entrypoint"))
    for key in ("WorkingDir", "User", "StopSignal"):
        if not body.get(key) and image_config.get(key):
            config[key] = image_config[key]
    if body.get("Healthcheck") is None and image_config.get("Healthcheck") is not None:
        config["Healthcheck"] = copy.deepcopy(image_config["Healthcheck"])
    return config


def create_container(params, body):
    if not isinstance(body, dict) or not body:
        raise ApiError(400, "config cannot be empty in order to create a container")
    name = params.get("name", "")
    if name.startswith("/"):
        name = name[1:]
    if name and not (name[0].isascii() and name[0].isalnum()
                     and all(ch.isascii() and (ch.isalnum() or ch in "_.-") for ch in name) and len(name) > 1):
        raise ApiError(400, "Invalid container name (%s), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed" % name)
    ref = body.get("Image")
    if not isinstance(ref, str) or not ref:
        raise ApiError(400, "no image specified")
    host_sent = body.get("HostConfig") or {}
    if not isinstance(host_sent, dict):
        raise ApiError(400, "json: cannot unmarshal HostConfig")
    check_host_config(host_sent)
    if isinstance(body.get("Healthcheck"), dict):
        check_health(body["Healthcheck"])
    image = STATE.find_image(ref)
    if image is None:
        raise ApiError(404, "No such image: %s" % ref)
    if not name:
        name = "standin_%d" % next(COUNTER)
    if name in STATE.containers:
        raise ApiError(409, "Conflict. The container name \"/%s\" is already in use by container \"%s\". You have "
                            "to remove (or rename) that container to be able to reuse that name."
                       % (name, STATE.containers[name].get("Id", "")))
    mode = host_sent.get("NetworkMode") or "default"
    network = None
    if mode == "default":
        network = STATE.networks.get("bridge")
    elif not mode.startswith("container:"):
        network = STATE.find_network(mode)
        if network is None:
            raise ApiError(404, "network %s not found" % mode)
    for m in host_sent.get("Mounts") or []:
        if m.get("Type") == "volume" and m.get("Source") and m["Source"] not in STATE.volumes:
            if not all(ch.isascii() and (ch.isalnum() or ch in "_.-") for ch in m["Source"]):
                raise ApiError(400, "create %s: \"%s\" includes invalid characters for a local volume name, only "
                                    "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed" % (m["Source"], m["Source"]))

    container_id = hex_id("container", name)
    host = host_defaults()
    host.update(copy.deepcopy(host_sent))
    if "Mounts" in host_sent:
        # The Engine writes the mounts back with their empty fields left out
        # (a false ReadOnly, an empty Consistency) and no Mounts at all for
        # an empty list.
        echoed = [omit_empty_mount(m) for m in host_sent.get("Mounts") or []]
        if echoed:
            host["Mounts"] = echoed
        else:
            host.pop("Mounts", None)
    if host.get("NetworkMode") in (None, "", "default"):
        host["NetworkMode"] = "bridge"
    config = merged_config(body, image)
    config["Hostname"] = config.get("Hostname") or container_id[:12]

    # Mounts: the create's mounts and binds, then an anonymous volume for
    # each image volume that nothing covers, as the Engine does.
    mounts, anonymous = [], []
    for m in host_sent.get("Mounts") or []:
        kind = m.get("Type")
        read_only = bool(m.get("ReadOnly", False))
        if kind == "volume":
            source = m.get("Source") or ""
            if not source:
                source = hex_id("anonymous")
                anonymous.append(source)
                STATE.make_volume(source, anonymous=True)
            elif source not in STATE.volumes:
                driver = ((m.get("VolumeOptions") or {}).get("DriverConfig") or {}).get("Name") or "local"
                STATE.make_volume(source, driver=driver, labels=(m.get("VolumeOptions") or {}).get("Labels"))
            volume = STATE.volumes[source]
            mounts.append({"Type": "volume", "Name": source, "Source": volume.get("Mountpoint", ""),
                           "Destination": m["Target"], "Driver": volume.get("Driver", "local"), "Mode": "z",
                           "RW": not read_only, "Propagation": ""})
        elif kind == "bind":
            mounts.append({"Type": "bind", "Source": m["Source"], "Destination": m["Target"], "Mode": "",
                           "RW": not read_only, "Propagation": "rprivate"})
        else:
            mounts.append({"Type": kind, "Source": m.get("Source", ""), "Destination": m["Target"], "Mode": "",
                           "RW": not read_only, "Propagation": ""})
    for bind in host_sent.get("Binds") or []:
        parts = bind.split(":")
        if len(parts) < 2:
            raise ApiError(400, "invalid volume specification: '%s'" % bind)
        source, target = parts[0], parts[1]
        options = parts[2] if len(parts) > 2 else ""
        if source.startswith("/"):
            mounts.append({"Type": "bind", "Source": source, "Destination": target, "Mode": options,
                           "RW": "ro" not in options.split(","), "Propagation": "rprivate"})
        else:
            if source not in STATE.volumes:
                STATE.make_volume(source)
            mounts.append({"Type": "volume", "Name": source, "Source": STATE.volumes[source]["Mountpoint"],
                           "Destination": target, "Driver": "local", "Mode": options or "z",
                           "RW": "ro" not in options.split(","), "Propagation": ""})
    covered = {m["Destination"] for m in mounts}
    for path in sorted((config.get("Volumes") or {}).keys()):
        if path not in covered:
            source = hex_id("anonymous", path)
            anonymous.append(source)
            volume = STATE.make_volume(source, anonymous=True)
            mounts.append({"Type": "volume", "Name": source, "Source": volume["Mountpoint"], "Destination": path,
                           "Driver": "local", "Mode": "", "RW": True, "Propagation": ""})

    networks = {}
    if network is not None:
        key = network["Name"]
        networks[key] = {
            "IPAMConfig": None, "Links": None, "Aliases": None, "MacAddress": "", "DriverOpts": None,
            "GwPriority": 0, "NetworkID": network.get("Id", ""), "EndpointID": "", "Gateway": "", "IPAddress": "",
            "IPPrefixLen": 0, "IPv6Gateway": "", "GlobalIPv6Address": "", "GlobalIPv6PrefixLen": 0, "DNSNames": None,
        }
    entrypoint = config.get("Entrypoint") or []
    command = list(entrypoint) + list(config.get("Cmd") or [])
    container = {
        "Id": container_id, "Created": now_nano(), "Path": command[0] if command else "",
        "Args": command[1:], "State": {
            "Status": "created", "Running": False, "Paused": False, "Restarting": False, "OOMKilled": False,
            "Dead": False, "Pid": 0, "ExitCode": 0, "Error": "", "StartedAt": ZERO_TIME, "FinishedAt": ZERO_TIME},
        "Image": image["Id"], "ResolvConfPath": "/var/lib/docker/containers/%s/resolv.conf" % container_id,
        "HostnamePath": "/var/lib/docker/containers/%s/hostname" % container_id,
        "HostsPath": "/var/lib/docker/containers/%s/hosts" % container_id,
        "LogPath": "/var/lib/docker/containers/%s/%s-json.log" % (container_id, container_id),
        "Name": "/" + name, "RestartCount": 0, "Driver": "overlay2", "Platform": "linux", "MountLabel": "",
        "ProcessLabel": "", "AppArmorProfile": "docker-default", "ExecIDs": None, "HostConfig": host,
        "GraphDriver": {"Data": None, "Name": "overlay2"}, "Mounts": mounts, "Config": config,
        "NetworkSettings": {
            "Bridge": "", "SandboxID": "", "SandboxKey": "", "Ports": {}, "HairpinMode": False,
            "LinkLocalIPv6Address": "", "LinkLocalIPv6PrefixLen": 0, "SecondaryIPAddresses": None,
            "SecondaryIPv6Addresses": None, "EndpointID": "", "Gateway": "", "GlobalIPv6Address": "",
            "GlobalIPv6PrefixLen": 0, "IPAddress": "", "IPPrefixLen": 0, "IPv6Gateway": "", "MacAddress": "",
            "Networks": networks},
    }
    STATE.containers[name] = container
    STATE.meta[name] = {"anonymous": anonymous}
    return 201, {"Id": container_id, "Warnings": []}


def has_healthcheck(c):
    test = ((c.get("Config") or {}).get("Healthcheck") or {}).get("Test")
    return bool(test) and test != ["NONE"]


def start(name, c):
    state = c.get("State")
    if not isinstance(state, dict):
        state = c["State"] = {"Status": "created", "Running": False, "StartedAt": ZERO_TIME, "FinishedAt": ZERO_TIME}
    if state.get("Paused"):
        raise ApiError(409, "cannot start a paused container, try unpause instead")
    if state.get("Running"):
        return False
    meta = STATE.meta.setdefault(name, {})
    state.update({"Status": "running", "Running": True, "Paused": False, "Restarting": False, "OOMKilled": False,
                  "Dead": False, "Pid": next(STATE.pids), "ExitCode": 0, "Error": "",
                  "StartedAt": now_nano(state.get("StartedAt"))})
    state.setdefault("FinishedAt", ZERO_TIME)
    if has_healthcheck(c) and not meta.get("health_manual"):
        state["Health"] = {"Status": "starting", "FailingStreak": 0, "Log": []}
    meta["started"] = time.monotonic()
    index = len([x for x in STATE.containers.values() if (x.get("State") or {}).get("Running")]) + 1
    for net_name, entry in ((c.get("NetworkSettings") or {}).get("Networks") or {}).items():
        network = STATE.networks.get(net_name)
        if not isinstance(entry, dict) or network is None or network.get("Driver") != "bridge":
            continue
        subnet = ((network.get("IPAM") or {}).get("Config") or [{}])[0].get("Subnet", "172.18.0.0/16")
        prefix = subnet.split("/")[0].rsplit(".", 2)[0]
        entry.update({"EndpointID": hex_id("endpoint"), "Gateway": prefix + ".0.1",
                      "IPAddress": "%s.%d.%d" % (prefix, index // 250, index % 250 + 2), "IPPrefixLen": 16,
                      "MacAddress": "02:42:ac:11:%02x:%02x" % (index // 250, index % 250 + 2)})
    return True


def stop(name, c):
    state = c.get("State")
    if not isinstance(state, dict) or not state.get("Running"):
        return False
    meta = STATE.meta.get(name, {})
    state.update({"Status": "exited", "Running": False, "Paused": False, "Restarting": False, "Pid": 0,
                  "ExitCode": int(meta.get("exit_code", 0)), "FinishedAt": now_nano()})
    if isinstance(state.get("Health"), dict) and not meta.get("health_manual"):
        # The Engine reports the health of a container whose checks have
        # stopped as unhealthy, whatever the last probe said, until the next
        # start makes it "starting" again.
        state["Health"] = dict(state["Health"], Status="unhealthy")
    for entry in ((c.get("NetworkSettings") or {}).get("Networks") or {}).values():
        if isinstance(entry, dict):
            entry.update({"EndpointID": "", "Gateway": "", "IPAddress": "", "IPPrefixLen": 0, "MacAddress": ""})
    return True


class Api:
    """Routes one request (path without the version prefix); answers
    (status, body) where body is a JSON value, bytes, None, or a callable
    that streams."""

    def __init__(self, method, path, params, raw, headers):
        self.method, self.path, self.params, self.raw, self.headers = method, path, params, raw, headers

    def json_body(self):
        if not self.raw:
            return None
        content_type = self.headers.get("content-type", "")
        if content_type.split(";")[0].strip() != "application/json":
            raise ApiError(400, "unsupported Content-Type header (%s): must be 'application/json'" % content_type)
        try:
            return json.loads(self.raw)
        except ValueError as error:
            raise ApiError(400, "invalid JSON: %s" % error)

    def route(self):
        p, m = self.path, self.method
        if p.startswith("/images/") and p.endswith("/json") and len(p) > len("/images//json") and m == "GET":
            image = STATE.find_image(p[len("/images/"):-len("/json")])
            if image is None:
                raise ApiError(404, "No such image: %s" % urllib.parse.unquote(p[len("/images/"):-len("/json")]))
            return 200, copy.deepcopy(image)
        if p == "/images/create" and m == "POST":
            return self.pull()
        if p == "/networks/create" and m == "POST":
            return self.network_create()
        if p.startswith("/networks/") and p.count("/") == 2 and m == "GET":
            ref = urllib.parse.unquote(p[len("/networks/"):])
            network = STATE.find_network(ref)
            if network is None:
                raise ApiError(404, "network %s not found" % ref)
            return 200, STATE.network_view(network)
        if p == "/volumes" and m == "GET":
            return self.volume_list()
        if p == "/volumes/create" and m == "POST":
            return self.volume_create()
        if p.startswith("/volumes/") and p.count("/") == 2:
            name = urllib.parse.unquote(p[len("/volumes/"):])
            if m == "GET":
                if name not in STATE.volumes:
                    raise ApiError(404, "get %s: no such volume" % name)
                return 200, copy.deepcopy(STATE.volumes[name])
            if m == "DELETE":
                force = parse_bool(self.params, "force")
                if name not in STATE.volumes:
                    if force:
                        return 204, None
                    raise ApiError(404, "get %s: no such volume" % name)
                users = STATE.volume_users(name)
                if users:
                    raise ApiError(409, "remove %s: volume is in use - [%s]" % (name, ", ".join(users)))
                del STATE.volumes[name]
                return 204, None
        if p == "/containers/create" and m == "POST":
            return create_container(self.params, self.json_body())
        if p.startswith("/containers/"):
            parts = p[len("/containers/"):].split("/")
            if len(parts) in (1, 2) and parts[0]:
                return self.container(parts[0], parts[1] if len(parts) == 2 else None)
        raise ApiError(404, "page not found")

    def pull(self):
        from_image = self.params.get("fromImage", "")
        tag = self.params.get("tag", "")
        if not from_image:
            raise ApiError(400, "fromImage or fromSrc must be given")
        ref = from_image
        if tag:
            ref += ("@" if tag.startswith("sha256:") else ":") + tag
        if not valid_reference(ref):
            raise ApiError(400, "invalid reference format: repository name (%s) must be lowercase" % from_image)
        repo, tag, digest = split_reference(ref)
        shown = repo + ("@" + digest if digest else ":" + tag)
        mode = STATE.settings.get("pull_mode", "ok")
        if mode == "status_500":
            raise ApiError(500, "Get \"https://registry-1.docker.io/v2/\": context deadline exceeded")
        interval = float(STATE.settings.get("pull_interval_ms", 100)) / 1000.0
        count = int(STATE.settings.get("pull_items", 10)) if mode == "slow" else 3
        spec = copy.deepcopy((STATE.settings.get("pull_images") or {}).get(shown))
        layer = hex_id("layer")[:12]
        # An image that is already here is only confirmed: no layer moves.
        present = mode == "ok" and STATE.find_image(shown) is not None
        # Official images live under "library/" on the registry.
        source = repo if "/" in repo else "library/" + repo

        def stream(write):
            write({"status": "Pulling from " + source, "id": digest or tag})
            if present:
                with LOCK:
                    repo_digests = (STATE.find_image(shown) or {}).get("RepoDigests") or [""]
                write({"status": "Digest: " + repo_digests[0].split("@")[-1]})
                write({"status": "Status: Image is up to date for " + shown})
                return
            write({"status": "Pulling fs layer", "progressDetail": {}, "id": layer})
            n = 0
            while mode == "endless" or n < count:
                n += 1
                write({"status": "Downloading", "progressDetail": {"current": n * 1024, "total": (count + 1) * 1024},
                       "progress": "[%s>] %dkB" % ("=" * min(n, 50), n), "id": layer})
                if mode in ("slow", "endless"):
                    time.sleep(interval)
            if mode == "error_item":
                message = "failed to register layer: write /var/lib/docker/tmp: no space left on device"
                write({"errorDetail": {"message": message}, "error": message})
                return
            write({"status": "Pull complete", "progressDetail": {}, "id": layer})
            with LOCK:
                image = STATE.find_image(shown)
                if image is None:
                    config = spec.pop("Config", None) if isinstance(spec, dict) else None
                    image_spec = spec if isinstance(spec, dict) else {}
                    if config is None and not any(k in image_spec for k in ("Env", "Cmd", "Labels", "Volumes")):
                        config = copy.deepcopy(KNOWN_IMAGES.get(shown))
                    if config is not None:
                        image_spec["Config"] = dict({"Labels": None}, **config)
                    image_digest = digest or "sha256:" + hex_id("manifest", shown)
                    image_spec.setdefault("RepoTags", [] if digest else [shown])
                    image_spec.setdefault("RepoDigests", [repo + "@" + image_digest])
                    image = STATE.add_image(image_spec)
                    status = "Downloaded newer image for " + shown
                else:
                    status = "Image is up to date for " + shown
                repo_digests = image.get("RepoDigests") or [""]
            write({"status": "Digest: " + repo_digests[0].split("@")[-1]})
            write({"status": "Status: " + status})

        return 200, stream

    def network_create(self):
        body = self.json_body()
        if not isinstance(body, dict):
            raise ApiError(400, "network name must not be empty")
        name = body.get("Name")
        if not isinstance(name, str) or not name:
            raise ApiError(400, "network name must not be empty")
        if name in STATE.networks:
            raise ApiError(409, "network with name %s already exists" % name)
        network = STATE.make_network(body)
        STATE.networks[name] = network
        return 201, {"Id": network["Id"], "Warning": ""}

    def volume_create(self):
        body = self.json_body() or {}
        if not isinstance(body, dict):
            raise ApiError(400, "invalid JSON: not an object")
        name = body.get("Name") or hex_id("volume")
        if not all(ch.isascii() and (ch.isalnum() or ch in "_.-") for ch in name) or not name[0].isalnum():
            raise ApiError(400, "create %s: \"%s\" includes invalid characters for a local volume name, only "
                                "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed" % (name, name))
        driver = body.get("Driver") or "local"
        existing = STATE.volumes.get(name)
        if existing is not None:
            if existing.get("Driver") != driver:
                raise ApiError(409, "create %s: volume name must be unique" % name)
            return 201, copy.deepcopy(existing)
        return 201, copy.deepcopy(STATE.make_volume(name, driver, body.get("Labels"), body.get("DriverOpts")))

    def volume_list(self):
        filters = {}
        if self.params.get("filters"):
            try:
                filters = json.loads(self.params["filters"])
            except ValueError:
                raise ApiError(400, "invalid filter: %s" % self.params["filters"])
            if not isinstance(filters, dict):
                raise ApiError(400, "invalid filter")
        for key, values in filters.items():
            if key not in ("label", "name", "driver", "dangling"):
                raise ApiError(400, "invalid filter '%s'" % key)
            if isinstance(values, dict):  # the older form {"k=v": true}
                filters[key] = [k for k, v in values.items() if v]
            elif not isinstance(values, list):
                raise ApiError(400, "invalid filter '%s'" % key)
        out = []
        for volume in STATE.volumes.values():
            labels = volume.get("Labels") or {}
            ok = True
            for want in filters.get("label", []):
                k, eq, v = want.partition("=")
                if k not in labels or (eq and labels[k] != v):
                    ok = False
            if filters.get("name") and not any(n in volume.get("Name", "") for n in filters["name"]):
                ok = False
            if filters.get("driver") and volume.get("Driver") not in filters["driver"]:
                ok = False
            for d in filters.get("dangling", []):
                dangling = not STATE.volume_users(volume.get("Name"))
                if (d in ("true", "1")) != dangling:
                    ok = False
            if ok:
                out.append(copy.deepcopy(volume))
        return 200, {"Volumes": out, "Warnings": None}

    def container(self, ref, action):
        name, c = STATE.find_container(ref)
        m = self.method
        known = {(None, "DELETE"), ("json", "GET"), ("start", "POST"), ("stop", "POST"), ("restart", "POST"),
                 ("logs", "GET"), ("archive", "PUT")}
        if (action, m) not in known:
            raise ApiError(404, "page not found")
        if c is None:
            raise ApiError(404, "No such container: %s" % urllib.parse.unquote(ref))
        if action == "json":
            return 200, STATE.container_view(name, c)
        if action == "start":
            return (204, None) if start(name, c) else (304, None)
        if action in ("stop", "restart"):
            parse_int(self.params, "t")
            if action == "stop":
                return (204, None) if stop(name, c) else (304, None)
            stop(name, c)
            (c.get("State") or {}).update({"Paused": False})
            start(name, c)
            return 204, None
        if action is None:
            force = parse_bool(self.params, "force")
            remove_volumes = parse_bool(self.params, "v")
            if parse_bool(self.params, "link"):
                raise ApiError(400, "Conflict, cannot remove the default link name of the container")
            state = c.get("State") or {}
            if state.get("Running") and not force:
                raise ApiError(409, "cannot remove container \"/%s\": container is running: stop the container "
                                    "before removing or force remove" % name)
            del STATE.containers[name]
            meta = STATE.meta.pop(name, {})
            if remove_volumes:
                for volume in meta.get("anonymous", []):
                    if not STATE.volume_users(volume):
                        STATE.volumes.pop(volume, None)
            return 204, None
        if action == "logs":
            return self.logs(name, c)
        return self.archive(name, c)

    def logs(self, name, c):
        want_out = parse_bool(self.params, "stdout")
        want_err = parse_bool(self.params, "stderr")
        if not want_out and not want_err:
            raise ApiError(400, "Bad parameters: you must choose at least one stream")
        script = copy.deepcopy(STATE.meta.get(name, {}).get("logs")) or {}
        if isinstance(script, list):
            script = {"frames": script}
        tty = bool((c.get("Config") or {}).get("Tty"))
        frames = []
        if "raw" in script:
            frames.append((1, script["raw"].encode("utf-8", "surrogateescape")))
        for f in script.get("frames", []):
            data = base64.b64decode(f["data_b64"]) if "data_b64" in f else f.get("data", "").encode("utf-8")
            frames.append((int(f.get("stream", 1)), data))
        frames = [(s, d) for s, d in frames if s == 0 or (s == 1 and want_out) or (s == 2 and want_err) or s > 2]
        tail = self.params.get("tail", "all")
        if tail not in ("", "all"):
            try:
                keep = int(tail)
            except ValueError:
                keep = -1
            lines = [(s, line) for s, d in frames for line in d.splitlines(keepends=True)]
            if 0 <= keep < len(lines):
                frames = lines[len(lines) - keep:] if keep else []
        broken = script.get("broken")
        delay = float(script.get("delay", 0))
        content_type = "application/vnd.docker.raw-stream" if tty else "application/vnd.docker.multiplexed-stream"

        def stream(write):
            for i, (s, d) in enumerate(frames):
                last = i == len(frames) - 1
                piece = d if tty else bytes([s, 0, 0, 0]) + len(d).to_bytes(4, "big") + d
                if broken and last:
                    piece = piece[:len(piece) - max(1, len(d) - len(d) // 2)]
                    write(piece)
                    if broken == "close":
                        raise ConnectionAbortedError("broken on purpose")
                    return
                write(piece)
                if delay:
                    time.sleep(delay)

        return 200, (stream, content_type)

    def archive(self, name, c):
        path = self.params.get("path", "")
        if not path:
            raise ApiError(400, "bad parameter: path cannot be empty")
        entries = []
        try:
            with tarfile.open(fileobj=io.BytesIO(self.raw), mode="r:") as tar:
                for member in tar.getmembers():
                    entry = {"name": member.name, "mode": member.mode, "uid": member.uid, "gid": member.gid,
                             "size": member.size, "mtime": member.mtime, "type": member.type.decode("latin-1"),
                             "uname": member.uname, "gname": member.gname}
                    if member.isfile():
                        data = tar.extractfile(member).read()
                        entry["content"] = data.decode("utf-8", "replace")
                    entries.append(entry)
        except (tarfile.TarError, EOFError, ValueError) as error:
            raise ApiError(500, "Error processing tar file(exit status 1): %s" % error)
        STATE.archives.append({
            "container": name, "id": c.get("Id", ""), "path": path, "params": dict(self.params),
            "headers": dict(self.headers), "data": base64.b64encode(self.raw).decode(), "entries": entries,
            "running": bool((c.get("State") or {}).get("Running")),
        })
        return 200, None


def match_fault(method, full_path):
    prefix = "/v" + API_VERSION
    short = full_path[len(prefix):] if full_path.startswith(prefix + "/") else full_path
    return standin_http.take_rule(STATE.faults, method, lambda pattern: fnmatch.fnmatchcase(
        full_path if pattern.startswith(prefix + "/") else short, pattern))


ANSWERING = ("status", "json", "body", "fill", "raw", "close", "hang", "headers", "chunked", "unframed", "length")


class Handler(standin_http.QuietHandler):
    def handle_request(self):
        parsed = urllib.parse.urlsplit(self.path)
        try:
            raw = self.read_body()
        except ValueError:
            self.send_error(400, "malformed chunked body")
            return
        pairs = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        params = {}
        for k, v in pairs:
            params[k] = v
        headers = {k.lower(): v for k, v in self.headers.items()}
        try:
            body_json = json.loads(raw) if raw else None
        except ValueError:
            body_json = None
        version_prefix = "/v" + API_VERSION
        path = parsed.path
        rest = path[len(version_prefix):] if path.startswith(version_prefix + "/") else None
        with LOCK:
            STATE.log.append({
                "method": self.command, "path": path, "query": parsed.query, "params": params, "headers": headers,
                "body": raw.decode("utf-8", "replace"), "body_b64": base64.b64encode(raw).decode(),
                "json": body_json, "time": time.monotonic(),
            })
            rule = match_fault(self.command, path)
            rule = dict(rule) if rule is not None else None
            delay = float(STATE.settings.get("delay") or 0)
        if rule is not None and rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule is not None and any(k in rule for k in ANSWERING):
            self.answer_rule(rule)
            return
        if delay:
            time.sleep(delay)
        with LOCK:
            try:
                if rest is None:
                    status, answer = self.version_refusal(path)
                else:
                    status, answer = Api(self.command, rest, params, raw, headers).route()
            except ApiError as error:
                status, answer = error.status, {"message": error.message}
        self.reply(status, answer)

    def version_refusal(self, path):
        segment = path.split("/")[1] if path.count("/") >= 1 else ""
        if len(segment) > 1 and segment[0] == "v" and segment[1:].replace(".", "").isdigit() and "." in segment:
            asked = segment[1:]

            def key(v):
                return tuple(int(x) for x in v.split(".") if x.isdigit())
            if key(asked) > key(API_VERSION):
                message = "client version %s is too new. Maximum supported API version is %s" % (asked, API_VERSION)
            elif key(asked) < key(MIN_VERSION):
                message = ("client version %s is too old. Minimum supported API version is %s, please upgrade your "
                           "client to a newer version" % (asked, MIN_VERSION))
            else:
                message = "client version %s is not served here: this engine answers API version %s only" % (
                    asked, API_VERSION)
            return 400, {"message": message}
        return 404, {"message": "page not found"}

    def fixed_headers(self):
        self.send_header("Api-Version", API_VERSION)
        self.send_header("Docker-Experimental", "false")
        self.send_header("Ostype", "linux")
        self.send_header("Server", "Docker/28.5.0 (linux)")

    def common_headers(self, content_type):
        self.fixed_headers()
        if content_type:
            self.send_header("Content-Type", content_type)

    def reply(self, status, answer):
        try:
            if callable(answer) or isinstance(answer, tuple):
                stream, content_type = answer if isinstance(answer, tuple) else (answer, "application/json")
                self.send_response_only(status)
                self.common_headers(content_type)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()

                def write(item):
                    data = item if isinstance(item, bytes) else encode(item) + b"\r\n"
                    if data:
                        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                        self.wfile.flush()
                stream(write)
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                return
            self.send_response_only(status)
            if status in (204, 304):
                self.common_headers(None)
                self.end_headers()
                self.wfile.flush()
                return
            if answer is None:
                payload = b""
            else:
                payload = answer if isinstance(answer, bytes) else encode(answer) + b"\n"
            self.common_headers("application/json" if payload else None)
            limit = int(STATE.settings.get("chunk_above", 2048))
            if 0 <= limit < len(payload):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                standin_http.write_chunked(self.wfile, payload, 4096)
            else:
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_request


class Control(standin_http.ControlHandler):
    lock = LOCK
    state = STATE

    def other(self, c):
        with LOCK:
            cmd = c["cmd"]
            if cmd == "state":
                return {"ok": True, "images": STATE.images, "networks": {
                    k: STATE.network_view(v) for k, v in STATE.networks.items()}, "volumes": STATE.volumes,
                    "containers": {k: STATE.container_view(k, v) for k, v in STATE.containers.items()},
                    "archives": STATE.archives}
            elif cmd == "add_image":
                return {"ok": True, "id": STATE.add_image(c.get("image", {}))["Id"]}
            elif cmd == "put":
                return self.put(c["kind"], c["name"], c.get("value"))
            elif cmd == "get":
                return {"ok": True, "value": self.get(c["kind"], c["name"])}
            elif cmd == "set_state":
                name, container = STATE.find_container(c["container"])
                if container is None:
                    return {"ok": False, "error": "no container " + c["container"]}
                meta = STATE.meta.setdefault(name, {})
                if c.get("state") is None:
                    container.pop("State", None)
                else:
                    if not isinstance(container.get("State"), dict):
                        container["State"] = {}
                    if c["state"].get("Running") and not container["State"].get("Running"):
                        meta["started"] = time.monotonic()
                    container["State"].update(c["state"])
                    if "Health" in c["state"]:
                        meta["health_manual"] = True
                        if c["state"]["Health"] is None:
                            container["State"].pop("Health")
                    if "ExitCode" in c["state"]:
                        meta["exit_code"] = c["state"]["ExitCode"]
            elif cmd == "logs":
                name, container = STATE.find_container(c["container"])
                if container is None:
                    return {"ok": False, "error": "no container " + c["container"]}
                STATE.meta.setdefault(name, {})["logs"] = c.get("logs")
            elif cmd == "set":
                unknown = [k for k in c if k != "cmd" and k not in STATE.settings]
                if unknown:
                    return {"ok": False, "error": "unknown settings " + ", ".join(unknown)}
                STATE.settings.update({k: v for k, v in c.items() if k != "cmd"})
            else:
                return {"ok": False, "error": "unknown command " + cmd}
            return {"ok": True}

    def put(self, kind, name, value):
        if kind == "image":
            existing = STATE.find_image(name)
            if existing is not None:
                STATE.images.remove(existing)
            if value is not None:
                STATE.images.append(value)
        elif kind == "network":
            existing = STATE.find_network(name)
            STATE.networks.pop(existing["Name"] if existing else name, None)
            if value is not None:
                STATE.networks[name] = value
        elif kind == "volume":
            STATE.volumes.pop(name, None)
            if value is not None:
                STATE.volumes[name] = value
        elif kind == "container":
            key = name[1:] if name.startswith("/") else name
            STATE.containers.pop(key, None)
            STATE.meta.pop(key, None)
            if value is not None:
                STATE.containers[key] = value
                # A container stored as running counts as started now.
                STATE.meta[key] = {"started": time.monotonic()}
        else:
            return {"ok": False, "error": "unknown kind " + kind}
        return {"ok": True}

    def get(self, kind, name):
        if kind == "image":
            return STATE.find_image(name)
        if kind == "network":
            network = STATE.find_network(name)
            return STATE.network_view(network) if network else None
        if kind == "volume":
            return STATE.volumes.get(name)
        if kind == "container":
            key, container = STATE.find_container(name)
            return STATE.container_view(key, container) if container is not None else None
        raise ValueError("unknown kind " + kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    # SIGTERM keeps its default action: the stand-in ends at once, whatever
    # its threads are doing.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    standin_http.serve(args.socket, args.control, Handler, Control)


if __name__ == "__main__":
    main()
