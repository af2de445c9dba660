#!/usr/bin/python3 -B
"""A version gate in front of the host's dockerd: it stands in for a newer
Engine than the one installed, one that serves only the API versions from
1.44 to 1.52, as Engines do that refuse 1.41 with "client version 1.41 is too
old". A file "api-range" beside the link it is started through ("1.44 1.52")
gives another range: the real-daemon tests start dockerd with an environment
of their own, so none of the caller's reaches it.

Installed as `dockerd` first on PATH (with a `docker` beside it, a link to
this same file), it is started by the real-daemon tests with dockerd's usual
arguments. It starts the next `dockerd` on PATH with the same arguments but
on a socket of its own (the asked one with ".engine" added), and once that
daemon answers it serves the gate on the socket that was asked for. It ends
when that daemon ends and passes SIGTERM on to it. As `docker`, it runs the
CLI of the next dockerd's installation against the daemon behind the gate:
what a test does with the CLI reaches the real daemon unchanged.

What the gate stands in for, of such an Engine:
- "GET /version" (with or without a version) answers the daemon's own
  answer with ApiVersion and MinAPIVersion those of the gate; every answer
  carries the gate's newest version as Api-Version.
- A request whose path names a version outside the range is refused with 400
  and the Engine's words ("client version V is too old. Minimum supported
  API version is MIN, ..." or "... is too new. Maximum supported API version
  is MAX"). A request without a version is of the newest.
- The rest is relayed to the daemon at the daemon's own version, its
  answers as the daemon gives them, except:
  - a container's log is labelled application/vnd.docker.multiplexed-stream
    when the container has no terminal and the request's version is 1.42 or
    newer, application/vnd.docker.raw-stream otherwise;
  - a health check's StartInterval, which the daemon behind does not know,
    is kept from the create request (of version 1.44 or newer) and shown in
    the container's inspection.
No hijacked connection (attach, exec) is relayed.
"""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from standin_http import QuietHandler, UnixServer  # noqa: E402

try:
    with open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "api-range"), encoding="utf-8") as f:
        MIN_API, MAX_API = f.read().split()
except FileNotFoundError:
    MIN_API, MAX_API = "1.44", "1.52"
SYSTEM_DIRECTORIES = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "upgrade", "api-version"}
MULTIPLEXED = "application/vnd.docker.multiplexed-stream"
RAW = "application/vnd.docker.raw-stream"
VERSIONED = re.compile(r"^/v(\d+\.\d+)(/.*)$")


def version(text):
    major, minor = text.split(".")
    return int(major), int(minor)


def behind(gate_socket):
    return gate_socket + ".engine"


def next_installation():
    """The dockerd after this file's own directory on PATH (else in a system
    directory) and the docker CLI of its installation: beside it, or in the
    bin directory next to its sbin."""
    own = os.path.dirname(os.path.abspath(sys.argv[0]))
    entries = [e for e in os.environ.get("PATH", "").split(":") if e.startswith("/")] + SYSTEM_DIRECTORIES
    for entry in entries:
        if os.path.abspath(entry) == own:
            continue
        dockerd = os.path.join(entry, "dockerd")
        if os.access(dockerd, os.X_OK):
            beside = [os.path.join(entry, "docker")]
            if os.path.basename(entry) == "sbin":
                beside.append(os.path.join(os.path.dirname(entry), "bin", "docker"))
            return dockerd, next((c for c in beside if os.access(c, os.X_OK)), None), own
    sys.exit("engine gate: no dockerd behind the gate on PATH")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("docker")
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


class Gate:
    engine_socket = None
    engine_api = None
    start_intervals = {}  # container ID -> the StartInterval it was created with
    lock = threading.Lock()


def engine_json(method, path, body=None):
    connection = UnixConnection(Gate.engine_socket)
    try:
        connection.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        answer = connection.getresponse()
        return answer.status, json.loads(answer.read() or b"null")
    finally:
        connection.close()


class GateHandler(QuietHandler):
    def do_request(self):
        target, _, query = self.path.partition("?")
        query = "?" + query if query else ""
        matched = VERSIONED.match(target)
        asked = matched.group(1) if matched else MAX_API
        path = matched.group(2) if matched else target
        if matched and version(asked) < version(MIN_API):
            return self.refuse(f"client version {asked} is too old. Minimum supported API version is {MIN_API}, "
                               "please upgrade your client to a newer version")
        if matched and version(asked) > version(MAX_API):
            return self.refuse(f"client version {asked} is too new. Maximum supported API version is {MAX_API}")
        if self.headers.get("upgrade") or "upgrade" in self.headers.get("connection", "").lower():
            return self.refuse("the gate relays no hijacked connection")
        if path == "/version":
            return self.version()
        upstream = target if target == "/_ping" else f"/v{Gate.engine_api}{path}"
        body = self.read_body()
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        connection = UnixConnection(Gate.engine_socket)
        try:
            connection.request(self.command, upstream + query, body=body if body or self.command in ("POST", "PUT")
                               else None, headers=headers)
            answer = connection.getresponse()
            creating = self.command == "POST" and path == "/containers/create"
            if creating or (self.command == "GET" and re.fullmatch(r"/containers/[^/]+/json", path)):
                return self.rewritten(answer, body, asked, creating)
            content_type = None
            logs = re.fullmatch(r"/containers/([^/]+)/logs", path)
            if logs and answer.status == 200:
                content_type = self.log_type(logs.group(1), asked)
            self.relay(answer, content_type)
        except OSError as error:
            self.answer(500, {"message": f"the gate cannot reach the Engine behind it: {error}"})
        finally:
            connection.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_request

    def refuse(self, message):
        self.read_body()
        self.answer(400, {"message": message})

    def answer(self, status, document, headers=()):
        payload = json.dumps(document, separators=(",", ":")).encode() + b"\n"
        self.send_response_only(status)
        for k, v in headers:
            if k.lower() not in HOP_BY_HOP | {"content-type"}:
                self.send_header(k, v)
        self.send_header("Api-Version", MAX_API)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def version(self):
        status, document = engine_json("GET", f"/v{Gate.engine_api}/version")
        if status == 200:
            document["ApiVersion"] = MAX_API
            document["MinAPIVersion"] = MIN_API
            for component in document.get("Components") or []:
                details = component.get("Details") or {}
                if "ApiVersion" in details:
                    details["ApiVersion"] = MAX_API
                    details["MinAPIVersion"] = MIN_API
        self.answer(status, document)

    def log_type(self, container, asked):
        status, inspected = engine_json("GET", f"/v{Gate.engine_api}/containers/{container}/json")
        tty = status == 200 and bool((inspected.get("Config") or {}).get("Tty"))
        return MULTIPLEXED if not tty and version(asked) >= (1, 42) else RAW

    def rewritten(self, answer, body, asked, creating):
        payload = answer.read()
        document = json.loads(payload or b"null") if answer.status in (200, 201) else None
        if creating and document and version(asked) >= (1, 44):
            interval = ((json.loads(body or b"{}").get("Healthcheck") or {}).get("StartInterval")) or 0
            if interval:
                with Gate.lock:
                    Gate.start_intervals[document["Id"]] = interval
        elif not creating and document:
            with Gate.lock:
                interval = Gate.start_intervals.get(document.get("Id"))
            health = (document.get("Config") or {}).get("Healthcheck")
            if interval and health is not None:
                health["StartInterval"] = interval
        if document is None:
            return self.relay_bytes(answer, payload)
        self.answer(answer.status, document, answer.getheaders())

    def relay_bytes(self, answer, payload):
        self.send_response_only(answer.status, answer.reason)
        for k, v in answer.getheaders():
            if k.lower() not in HOP_BY_HOP:
                self.send_header(k, v)
        self.send_header("Api-Version", MAX_API)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def relay(self, answer, content_type):
        """The answer as it comes, streamed ones chunk by chunk."""
        self.send_response_only(answer.status, answer.reason)
        for k, v in answer.getheaders():
            if k.lower() in HOP_BY_HOP or (content_type and k.lower() == "content-type"):
                continue
            self.send_header(k, v)
        self.send_header("Api-Version", MAX_API)
        if content_type:
            self.send_header("Content-Type", content_type)
        bodiless = self.command == "HEAD" or answer.status in (204, 304) or 100 <= answer.status < 200
        length = answer.getheader("Content-Length")
        if bodiless:
            if length is not None:
                self.send_header("Content-Length", length)
            self.end_headers()
            return
        if length is not None:
            self.send_header("Content-Length", length)
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        while True:
            piece = answer.read1(65536)
            if not piece:
                break
            self.wfile.write(piece if length is not None else b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.flush()
        if length is None:
            self.wfile.write(b"0\r\n\r\n")


def host_argument(args):
    """The index and socket path of the --host/-H unix:// argument."""
    for i, arg in enumerate(args):
        for prefix in ("--host=unix://", "-H=unix://"):
            if arg.startswith(prefix):
                return i, arg[len(prefix):], prefix
        if arg in ("--host", "-H") and i + 1 < len(args) and args[i + 1].startswith("unix://"):
            return i + 1, args[i + 1][len("unix://"):], "unix://"
    return None, None, None


def run_cli():
    dockerd, docker, _ = next_installation()
    if docker is None:
        sys.exit(f"engine gate: no docker CLI beside {dockerd}")
    args = sys.argv[1:]
    at, path, prefix = host_argument(args)
    if at is not None:
        args[at] = prefix + behind(path)
    os.execv(docker, [docker] + args)


def run_daemon():
    dockerd, _, own = next_installation()
    args = sys.argv[1:]
    at, path, prefix = host_argument(args)
    if at is None:
        sys.exit("engine gate: dockerd was started without --host=unix://…")
    args[at] = prefix + behind(path)
    Gate.engine_socket = behind(path)
    env = dict(os.environ)
    env["PATH"] = ":".join(e for e in env.get("PATH", "").split(":") if os.path.abspath(e or ".") != own)
    daemon = subprocess.Popen([dockerd] + args, env=env, stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *_: daemon.send_signal(signal.SIGTERM))
    signal.signal(signal.SIGINT, lambda *_: daemon.send_signal(signal.SIGINT))
    print(f"engine gate: API {MIN_API} to {MAX_API} in front of {dockerd}", file=sys.stderr, flush=True)

    # The gate listens once the daemon behind it answers, as a daemon's own
    # socket answers once it is up.
    while daemon.poll() is None:
        try:
            status, document = engine_json("GET", "/version")
            if status == 200:
                Gate.engine_api = document["ApiVersion"]
                break
        except (OSError, ValueError, http.client.HTTPException):
            pass
        time.sleep(0.05)
    if Gate.engine_api is not None:
        server = UnixServer(path, GateHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    code = daemon.wait()
    try:
        os.unlink(path)
    except OSError:
        pass
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    if os.path.basename(sys.argv[0]) == "docker":
        run_cli()
    else:
        run_daemon()
