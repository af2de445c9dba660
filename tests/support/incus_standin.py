#!/usr/bin/env python3
"""A stand-in Incus daemon for the tests: HTTP/1.1 on a Unix socket.

It keeps storage pools, networks, projects, images with aliases, instances
and background operations in memory and answers with the envelope shapes and
status codes of the real daemon. A second Unix socket takes control commands,
one JSON object per line, each answered with one JSON line:

  {"cmd": "log"}                      every request so far
  {"cmd": "clear_log"}
  {"cmd": "set", ...}                 settings: operation_delay (s), exec_rules,
                                      operation_retention (s a finished
                                      operation is kept; default for ever)
  {"cmd": "fault", "rule": {...}}     answer a matching request as the rule says
  {"cmd": "release"}                  answer the requests that "hold" rules keep
  {"cmd": "operation", "script": {...}}  how the next background operation runs
  {"cmd": "state"}                    the stored objects
  {"cmd": "put", "kind": ..., "name": ..., "value": ...}  store an object as is
  {"cmd": "guest_file", "instance": ..., "path": ..., "content": ...}
  {"cmd": "sshd", "address": ...}     what the SSH server of the running guest
                                      with that address presents and accepts

Guests: an instance started for the first time gets the "write_files" of
its "cloud-init.user-data" (a "#cloud-config" line and JSON) in its guest
file map, which "/files" serves, and an Ed25519 host key from the real
ssh-keygen (its private key path is the instance's "host_key" in "state").
Its agent answers exec with 400 until "agent_delay" seconds after the start,
and to the first "agent_refusals" exec requests after the start;
"exec_rules" ([{"argv": prefix, "exit": n, "delay": s, "hang": true}], first
match wins, default exit 0) decide how a command ends. "/state" reports a
loopback, a global IPv4 and a link-local IPv6 address on an interface whose
hardware address is the instance's, in upper case. A guest configure run
that ends with 0 records "configuration.json" as the real script would.

A fault rule matches on "method" (optional) and "path" (the request path
without its query; a trailing "*" matches any rest) and applies "times" times
(default 1; -1 for ever). It answers with "status" (default 200), "headers",
and the body "body" (text), "json" (encoded compactly) or "fill" (that many
bytes of "a"); "chunked" streams the body without a length, "unframed"
sends it without a length or chunks and closes the connection, "length"
announces another length, "head_delay" waits before the head, "body_delay"
waits between head and body, and "close" drops the connection unanswered.
A rule with "hold" (a limit in seconds) keeps the request unanswered until
the control command "release" (or the limit), then answers it as if no rule
had matched; a new "hold" rule holds again.

An operation script may hold "path" (the operation text to hand out instead
of the real one), "codes" (the status codes that the polls see in turn before
the operation runs normally), "stuck" (never finishes), "fail" (finishes
with this code), "no_metadata" (a finished operation without metadata) and
"no_resources" (an unfinished operation that names nothing).

The stand-in never touches the network: it only simulates.
"""

import argparse
import copy
import hashlib
import json
import os
import signal
import subprocess
import threading
import time
import urllib.parse
import uuid

import standin_http

LOCK = threading.RLock()


class State:
    def __init__(self):
        self.log = []
        self.faults = []
        self.scripts = []
        self.settings = {"operation_delay": 0.0, "exec_rules": [], "agent_delay": 0.0}
        self.server = {
            "auth": "trusted",
            "api_extensions": ["virtual-machines", "cloud_init", "instances"],
            "environment": {"kernel_architecture": "x86_64", "server": "stand-in"},
        }
        self.pools = {}
        self.networks = {}
        self.projects = {"default": {"name": "default", "config": {}}}
        self.images = {}
        self.aliases = {}
        self.instances = {}
        self.operations = {}
        self.files = {}
        self.subnet = 10
        self.addresses = {}
        self.key_dir = None
        self.released = threading.Event()

    def tick(self):
        now = time.monotonic()
        retention = self.settings.get("operation_retention")
        if retention is not None:
            for op_id in [k for k, op in self.operations.items() if op.get("finished_at", now) + retention < now]:
                del self.operations[op_id]
        for op in self.operations.values():
            if op["status_code"] != 103 or op["script"].get("stuck") or op["script"].get("codes"):
                continue
            if now < op["finish_at"]:
                continue
            op["finished_at"] = now
            fail = op["script"].get("fail")
            if fail:
                op["status_code"], op["status"], op["err"] = fail, "Failure", "scripted failure"
            else:
                op["status_code"], op["status"] = 200, "Success"
                if op["effect"]:
                    result = op["effect"]()
                    if result is not None:
                        op["metadata"] = result
            if op["script"].get("no_metadata"):
                op.pop("metadata", None)


STATE = State()


def envelope_sync(metadata, status=200):
    return status, {"type": "sync", "status": "Success", "status_code": 200, "operation": "", "error_code": 0,
                    "error": "", "metadata": metadata}


def envelope_error(status, message):
    return status, {"type": "error", "status": "", "status_code": 0, "operation": "", "error_code": status,
                    "error": message, "metadata": None}


def operation_view(op):
    view = {k: copy.deepcopy(v) for k, v in op.items() if k not in ("effect", "script", "finish_at", "finished_at", "project")}
    return view


def new_operation(description, resources, effect, project):
    script = STATE.scripts.pop(0) if STATE.scripts else {}
    op_id = str(uuid.uuid4())
    op = {
        "id": op_id,
        "class": "task",
        "description": description,
        "status": "Running",
        "status_code": 103,
        "resources": resources,
        "metadata": None,
        "may_cancel": False,
        "err": "",
        "effect": effect,
        "script": script,
        "finish_at": time.monotonic() + float(STATE.settings.get("operation_delay", 0.0)),
        "project": project,
    }
    if script.get("no_resources"):
        op.pop("resources")
    STATE.operations[op_id] = op
    path = script.get("path", "/1.0/operations/" + op_id)
    return 202, {"type": "async", "status": "Operation created", "status_code": 100, "operation": path,
                 "error_code": 0, "error": "", "metadata": operation_view(op)}


def hwaddr_for(name):
    digest = hashlib.sha256(name.encode()).hexdigest()
    return "00:16:3e:" + ":".join(digest[i:i + 2] for i in range(0, 6, 2))


def owned_key(project, name):
    return project + "/" + name


def instance_network(inst):
    if "network" in inst:
        return inst["network"]
    hw = inst["config"].get("volatile.eth0.hwaddr", "")
    # Each guest keeps an address of its own, as a bridge's DHCP server
    # hands out: a test ssh finds the guest by its address.
    n = STATE.addresses.setdefault(inst.get("project", "default") + "/" + inst["name"], len(STATE.addresses))
    index = n % 250 + 2
    return {
        "lo": {"hwaddr": "", "addresses": [
            {"family": "inet", "address": "127.0.0.1", "netmask": "8", "scope": "local"},
            {"family": "inet6", "address": "::1", "netmask": "128", "scope": "local"}]},
        "enp5s0": {"hwaddr": hw.upper(), "addresses": [
            {"family": "inet", "address": "10.77.%d.%d" % (n // 250, index), "netmask": "24", "scope": "global"},
            {"family": "inet6", "address": "fe80::216:3eff:fe00:%x" % index, "netmask": "64", "scope": "link"}]},
    }


def boot_guest(key, inst):
    """The first boot of a guest: cloud-init's files land in the guest file
    map and the guest gets an Ed25519 host key made by the real ssh-keygen."""
    if inst.get("booted"):
        return
    inst["booted"] = True
    files = STATE.files.setdefault(key, {})
    user_data = inst["config"].get("cloud-init.user-data", "")
    header = "#cloud-config\n"
    if user_data.startswith(header):
        files["/var/lib/cloud/instance/user-data.txt"] = user_data
        try:
            document = json.loads(user_data[len(header):])
        except ValueError:
            document = {}
        for entry in document.get("write_files", []) if isinstance(document, dict) else []:
            if isinstance(entry, dict) and isinstance(entry.get("path"), str):
                files[entry["path"]] = entry.get("content", "")
    if STATE.key_dir and "/etc/ssh/ssh_host_ed25519_key.pub" not in files:
        base = os.path.join(STATE.key_dir, "host-" + hashlib.sha256(key.encode()).hexdigest()[:16])
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", base],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(base + ".pub") as pub:
            files["/etc/ssh/ssh_host_ed25519_key.pub"] = pub.read()
        inst["host_key"] = base


def record_configuration(key, command):
    """A guest configure run ("/usr/bin/python3" "-c" script plan prepare
    fetch) that succeeds leaves its completed configuration in the guest, as
    the real script does: the plan and the revision checked out, a stand-in
    commit id made from the source, or null without one."""
    if len(command) != 6 or command[:2] != ["/usr/bin/python3", "-c"]:
        return
    try:
        plan = json.loads(command[3])
    except ValueError:
        return
    if not isinstance(plan, dict) or set(plan) != {"base", "path", "request", "source"}:
        return
    source = plan["source"]
    revision = None if source is None else hashlib.sha1(json.dumps(source, sort_keys=True).encode()).hexdigest()
    STATE.files.setdefault(key, {})["/var/lib/calderix/configuration.json"] = json.dumps(
        {"plan": plan, "revision": revision}, sort_keys=True)


def sshd(address):
    """The guest SSH server that answers on the address: the host key it
    presents (the one made at boot, whatever the guest file map says) and the
    keys cloud-init authorised for each account."""
    for key, inst in STATE.instances.items():
        if inst.get("status_code") != 103:
            continue
        addresses = [a.get("address") for i in instance_network(inst).values() for a in i.get("addresses", [])]
        if address not in addresses:
            continue
        host_key = ""
        if inst.get("host_key"):
            with open(inst["host_key"] + ".pub") as pub:
                host_key = pub.read()
        accounts = {}
        user_data = inst["config"].get("cloud-init.user-data", "")
        try:
            document = json.loads(user_data.split("\n", 1)[1]) if user_data.startswith("#cloud-config\n") else {}
        except ValueError:
            document = {}
        for user in document.get("users", []) if isinstance(document, dict) else []:
            if isinstance(user, dict) and isinstance(user.get("name"), str):
                accounts[user["name"]] = list(user.get("ssh_authorized_keys", []))
        return {"ok": True, "instance": inst["name"], "host_key": host_key, "accounts": accounts}
    return {"ok": False, "error": "no running guest has the address " + address}


class Api:
    """Routes one request; answers (status, envelope or raw bytes, headers)."""

    def __init__(self, method, path, query, body):
        self.method, self.path, self.query, self.body = method, path, query, body
        self.project = query.get("project", ["default"])[0]

    def route(self):
        parts = [p for p in self.path.split("/") if p]
        if parts[:1] != ["1.0"]:
            return envelope_error(404, "not found")
        rest = parts[1:]
        if not rest:
            return envelope_sync(copy.deepcopy(STATE.server))
        head = rest[0]
        if head in ("storage-pools", "networks", "projects"):
            return self.simple(head, rest[1:])
        if head == "images":
            return self.images(rest[1:])
        if head == "instances":
            return self.instances(rest[1:])
        if head == "operations":
            return self.operations(rest[1:])
        return envelope_error(404, "not found")

    def simple(self, kind, rest):
        store = {"storage-pools": STATE.pools, "networks": STATE.networks, "projects": STATE.projects}[kind]
        if not rest:
            if self.method == "GET":
                return envelope_sync(["/1.0/%s/%s" % (kind, n) for n in sorted(store)])
            if self.method == "POST":
                name = self.body.get("name", "")
                if name in store:
                    return envelope_error(409, "already exists")
                obj = copy.deepcopy(self.body)
                obj.setdefault("config", {})
                if kind == "storage-pools":
                    obj["config"].setdefault("source", "/var/lib/incus/storage-pools/" + name)
                if kind == "networks":
                    obj["managed"] = True
                    if obj["config"].get("ipv4.address") == "auto":
                        obj["config"]["ipv4.address"] = "10.%d.%d.1/24" % (STATE.subnet // 256, STATE.subnet % 256)
                        STATE.subnet += 1
                store[name] = obj
                return envelope_sync(None, status=201)
            return envelope_error(405, "method not allowed")
        name = rest[0]
        if self.method == "GET":
            if name not in store:
                return envelope_error(404, "not found")
            return envelope_sync(copy.deepcopy(store[name]))
        return envelope_error(405, "method not allowed")

    def images(self, rest):
        if rest[:1] == ["aliases"] and len(rest) == 2:
            alias = STATE.aliases.get(owned_key(self.project, rest[1]))
            if self.method == "GET":
                return envelope_sync(copy.deepcopy(alias)) if alias else envelope_error(404, "not found")
            return envelope_error(405, "method not allowed")
        if not rest and self.method == "POST":
            body, project = self.body, self.project

            def pull():
                source = body.get("source", {})
                fp = hashlib.sha256(json.dumps(source, sort_keys=True).encode()).hexdigest()
                STATE.images[owned_key(project, fp)] = {"fingerprint": fp, "type": source.get("image_type", ""),
                                                        "architecture": "x86_64", "public": False}
                for a in body.get("aliases", []):
                    STATE.aliases[owned_key(project, a["name"])] = {
                        "name": a["name"], "description": a.get("description", ""), "target": fp,
                        "type": source.get("image_type", "")}
                return {"fingerprint": fp}

            return new_operation("Downloading image", {"images": []}, pull, project)
        if len(rest) == 1 and self.method == "GET":
            image = STATE.images.get(owned_key(self.project, rest[0]))
            return envelope_sync(copy.deepcopy(image)) if image else envelope_error(404, "not found")
        return envelope_error(404, "not found")

    def instances(self, rest):
        project = self.project
        if not rest:
            if self.method == "POST":
                name = self.body.get("name", "")
                key = owned_key(project, name)
                if key in STATE.instances:
                    return envelope_error(409, "Instance \"%s\" already exists" % name)
                body = copy.deepcopy(self.body)

                def create():
                    config = dict(body.get("config", {}))
                    config["volatile.eth0.hwaddr"] = hwaddr_for(name)
                    STATE.instances[key] = {
                        "name": name, "type": body.get("type", "container"), "project": project,
                        "status": "Stopped", "status_code": 102, "config": config,
                        "devices": body.get("devices", {}), "profiles": body.get("profiles", ["default"]),
                        "description": body.get("description", ""), "source": body.get("source", {}),
                        "ephemeral": bool(body.get("ephemeral", False)),
                    }
                    return None

                return new_operation("Creating instance", {"instances": ["/1.0/instances/" + name]}, create, project)
            if self.method == "GET":
                names = sorted(v["name"] for k, v in STATE.instances.items() if v["project"] == project)
                return envelope_sync(["/1.0/instances/" + n for n in names])
            return envelope_error(405, "method not allowed")
        name = rest[0]
        key = owned_key(project, name)
        inst = STATE.instances.get(key)
        if inst is None:
            return envelope_error(404, "Instance not found")
        resources = {"instances": ["/1.0/instances/%s?project=%s" % (name, project)]}
        sub = rest[1:]
        if not sub:
            if self.method == "GET":
                view = {k: copy.deepcopy(v) for k, v in inst.items()
                        if k not in ("network", "agent_at", "agent_refusals", "booted", "host_key")}
                return envelope_sync(view)
            if self.method == "DELETE":
                if inst["status_code"] != 102:
                    return envelope_error(400, "Instance is running")

                def delete():
                    STATE.instances.pop(key, None)
                    return None

                return new_operation("Deleting instance", resources, delete, project)
            return envelope_error(405, "method not allowed")
        if sub == ["state"]:
            if self.method == "GET":
                state = {"status": inst["status"], "status_code": inst["status_code"]}
                if inst["status_code"] == 103:
                    state["network"] = instance_network(inst)
                return envelope_sync(state)
            if self.method == "PUT":
                action = self.body.get("action")

                def power():
                    if action == "start":
                        inst["status"], inst["status_code"] = "Running", 103
                        inst["agent_at"] = time.monotonic() + float(STATE.settings.get("agent_delay", 0.0))
                        inst["agent_refusals"] = int(STATE.settings.get("agent_refusals", 0))
                        boot_guest(key, inst)
                    elif action == "stop":
                        inst["status"], inst["status_code"] = "Stopped", 102
                    return None

                return new_operation("Changing instance state", resources, power, project)
            return envelope_error(405, "method not allowed")
        if sub == ["exec"] and self.method == "POST":
            if inst["status_code"] != 103 or time.monotonic() < inst.get("agent_at", float("inf")):
                return envelope_error(400, "VM agent isn't currently running")
            if inst.get("agent_refusals", 0) > 0:
                inst["agent_refusals"] -= 1
                return envelope_error(400, "VM agent isn't currently running")
            command = self.body.get("command", [])
            rule = next((r for r in STATE.settings.get("exec_rules", [])
                         if command[:len(r.get("argv", []))] == r.get("argv", [])), {})
            script = {"stuck": True} if rule.get("hang") else {}
            if script:
                STATE.scripts.insert(0, script)
            def run():
                if rule.get("exit", 0) == 0:
                    record_configuration(key, command)
                return {"return": rule.get("exit", 0)}

            op = new_operation("Executing command", resources, run, project)
            if rule.get("delay"):
                STATE.operations[op[1]["metadata"]["id"]]["finish_at"] = time.monotonic() + rule["delay"]
            return op
        if sub == ["files"] and self.method == "GET":
            guest_path = self.query.get("path", [""])[0]
            content = STATE.files.get(key, {}).get(guest_path)
            if content is None:
                return envelope_error(404, "not found")
            return 200, content.encode("utf-8", "surrogateescape")
        return envelope_error(404, "not found")

    def operations(self, rest):
        if not rest and self.method == "GET":
            recursion = self.query.get("recursion", ["0"])[0] == "1"
            groups = {}
            for op in STATE.operations.values():
                group = {103: "running", 200: "success"}.get(op["status_code"], "failure")
                groups.setdefault(group, []).append(
                    operation_view(op) if recursion else "/1.0/operations/" + op["id"])
            return envelope_sync(groups)
        if len(rest) == 1 and self.method == "GET":
            op = STATE.operations.get(rest[0])
            if op is None:
                return envelope_error(404, "Operation not found")
            view = operation_view(op)
            codes = op["script"].get("codes")
            if codes:
                view["status_code"] = codes.pop(0)
            return envelope_sync(view)
        return envelope_error(404, "not found")


def path_matches(path, pattern):
    if pattern.endswith("*"):
        return path.startswith(pattern[:-1])
    return pattern == path


def match_fault(method, path):
    return standin_http.take_rule(STATE.faults, method, lambda pattern: path_matches(path, pattern))


class Handler(standin_http.QuietHandler):
    def handle_request(self):
        parsed = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("content-length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        with LOCK:
            STATE.log.append({
                "method": self.command, "path": parsed.path, "query": parsed.query, "target": self.path,
                "body": raw.decode("utf-8", "replace"), "json": body,
                "headers": {k.lower(): v for k, v in self.headers.items()}, "time": time.monotonic(),
            })
            rule = match_fault(self.command, parsed.path)
            hold = rule.get("hold") if rule is not None else None
            if hold is None:
                rule = self.routed(rule, parsed.path, query, body)
        if hold is not None:
            STATE.released.wait(hold)
            with LOCK:
                rule = self.routed(None, parsed.path, query, body)
        self.answer_rule(rule)

    def routed(self, rule, path, query, body):
        """The rule's answer, or the simulated daemon's when no rule matched."""
        if rule is None:
            STATE.tick()
            api = Api(self.command, path, query, body if isinstance(body, dict) else {})
            status, answer = api.route()
            rule = {"status": status}
            if isinstance(answer, bytes):
                rule["raw"] = answer
            else:
                rule["json"] = answer
        return dict(rule)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_request


class Control(standin_http.ControlHandler):
    lock = LOCK
    state = STATE

    def rule_added(self, rule):
        if "hold" in rule:
            STATE.released.clear()

    def other(self, c):
        with LOCK:
            cmd = c["cmd"]
            if cmd == "set":
                STATE.settings.update({k: v for k, v in c.items() if k != "cmd"})
            elif cmd == "server":
                STATE.server = c["value"]
            elif cmd == "release":
                STATE.released.set()
            elif cmd == "operation":
                STATE.scripts.append(c.get("script", {}))
            elif cmd == "state":
                STATE.tick()
                return {"ok": True, "pools": STATE.pools, "networks": STATE.networks, "projects": STATE.projects,
                        "images": STATE.images, "aliases": STATE.aliases, "instances": {
                            k: {kk: vv for kk, vv in v.items() if kk not in ("agent_at", "agent_refusals")}
                            for k, v in STATE.instances.items()},
                        "operations": {k: operation_view(v) for k, v in STATE.operations.items()}}
            elif cmd == "put":
                store = {"pool": STATE.pools, "network": STATE.networks, "project": STATE.projects,
                         "image": STATE.images, "alias": STATE.aliases, "instance": STATE.instances}[c["kind"]]
                if c.get("value") is None:
                    store.pop(c["name"], None)
                else:
                    store[c["name"]] = c["value"]
            elif cmd == "sshd":
                return sshd(c["address"])
            elif cmd == "guest_file":
                STATE.files.setdefault(owned_key(c.get("project", "default"), c["instance"]), {})[c["path"]] = \
                    c["content"]
            else:
                return {"ok": False, "error": "unknown command " + cmd}
            return {"ok": True}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--keys", help="directory for the guests' host keys")
    args = parser.parse_args()
    STATE.key_dir = args.keys
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    standin_http.serve(args.socket, args.control, Handler, Control)


if __name__ == "__main__":
    main()
