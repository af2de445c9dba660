"""What the stand-in daemons share: the servers on Unix sockets, the control
socket's line protocol, fault rules and the answers they make.

A fault rule is a JSON object. It matches on "method" (optional) and "path"
(how the path is compared is the stand-in's own) and applies "times" times
(default 1; -1 for ever). It answers with "status" (default 200), "headers",
and the body "raw" (text or bytes, as is), "body" (text), "json" (encoded
compactly) or "fill" (that many bytes of "a"); "chunked" streams the body in
chunks, "unframed" sends it without a length or chunks and closes the
connection, "length" announces another length, "head_delay" waits before the
head, "body_delay" waits between head and body, "hang" answers nothing until
the client goes (or "hang" seconds when it is a number), and "close" drops
the connection unanswered.

The scripts import this module from their own directory; they are run with
-B so that nothing is written beside them.
"""

import json
import os
import select
import socket
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler


def take_rule(rules, method, matches):
    """The first live rule for the request, one of its turns used; None when
    no rule applies. `matches(pattern)` says whether the path matches."""
    for rule in rules:
        if rule.get("method") and rule["method"] != method:
            continue
        if not matches(rule.get("path", "*")):
            continue
        times = rule.get("times", 1)
        if times == 0:
            continue
        if times > 0:
            rule["times"] = times - 1
        return rule
    return None


def write_chunked(wfile, payload, step):
    for i in range(0, len(payload), step):
        piece = payload[i:i + step]
        wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
    wfile.write(b"0\r\n\r\n")


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 on a Unix socket, without a log on standard error."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def address_string(self):
        return "unix"

    def read_body(self):
        """The request body, by its length or its chunks; ValueError when the
        chunks are malformed."""
        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline(65537)
        length = int(self.headers.get("content-length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def fixed_headers(self):
        """Headers every answer of the stand-in carries."""

    def answer_rule(self, rule):
        """Answers as the rule says."""
        if rule.get("head_delay"):
            time.sleep(float(rule["head_delay"]))
        if rule.get("close"):
            self.close_connection = True
            return
        if rule.get("hang"):
            self.hang(rule["hang"])
            return
        if "raw" in rule:
            raw = rule["raw"]
            payload = raw if isinstance(raw, bytes) else raw.encode("utf-8", "surrogateescape")
        elif "json" in rule:
            payload = json.dumps(rule["json"], separators=(",", ":")).encode()
        elif "fill" in rule:
            payload = b"a" * int(rule["fill"])
        else:
            payload = rule.get("body", "").encode("utf-8", "surrogateescape")
        try:
            self.send_response_only(int(rule.get("status", 200)))
            headers = dict(rule.get("headers", {}))
            headers.setdefault("Content-Type", "application/json")
            self.fixed_headers()
            for k, v in headers.items():
                self.send_header(k, v)
            if rule.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
            elif rule.get("unframed"):
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(rule.get("length", len(payload))))
            self.end_headers()
            self.wfile.flush()
            if rule.get("body_delay"):
                time.sleep(float(rule["body_delay"]))
            if rule.get("chunked"):
                write_chunked(self.wfile, payload, 65536)
            elif rule.get("unframed"):
                self.wfile.write(payload)
            else:
                self.wfile.write(payload[: int(rule.get("length", len(payload)))])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        if "length" in rule and int(rule["length"]) != len(payload):
            self.close_connection = True

    def hang(self, limit):
        """Answers nothing until the client goes, or `limit` seconds when it
        is a number (600 otherwise)."""
        limit = limit if isinstance(limit, (int, float)) and limit is not True else 600
        until = time.monotonic() + float(limit)
        while time.monotonic() < until:
            ready, _, _ = select.select([self.connection], [], [], 0.2)
            if ready:
                try:
                    if not self.connection.recv(65536, 0):
                        break
                except OSError:
                    break
        self.close_connection = True


class ControlHandler(socketserver.StreamRequestHandler):
    """One JSON command a line, each answered with one JSON line; a command
    that raises is answered {"ok": false, "error": ...}. The stand-in sets
    `lock` (the one its requests take) and `state` (with the lists `log` and
    `faults`) and answers its own commands in `other`."""

    lock = None
    state = None

    def handle(self):
        for line in self.rfile:
            try:
                reply = self.command(json.loads(line))
            except Exception as error:  # the test sees the failure
                reply = {"ok": False, "error": repr(error)}
            with self.lock:  # the reply may share objects that requests change
                text = json.dumps(reply).encode()
            self.wfile.write(text + b"\n")
            self.wfile.flush()

    def command(self, c):
        with self.lock:
            cmd = c["cmd"]
            if cmd == "log":
                return {"ok": True, "log": self.state.log}
            if cmd == "clear_log":
                self.state.log = []
            elif cmd == "fault":
                self.state.faults.append(c["rule"])
                self.rule_added(c["rule"])
            elif cmd == "clear_faults":
                self.state.faults = []
            else:
                return self.other(c)
            return {"ok": True}

    def rule_added(self, rule):
        """Called with the lock held when a fault rule comes."""

    def other(self, c):
        """Answers a command of the stand-in's own."""
        raise NotImplementedError


def ask(control, command, timeout=None):
    """Sends one command to a stand-in's control socket; its decoded reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(control)
        s.sendall(json.dumps(command).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


class UnixServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True
    request_queue_size = 128


def end_with_parent(parent):
    # A test that aborts never stops its stand-in; once the test process is
    # gone the stand-in is re-parented and ends itself.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def serve(socket_path, control_path, handler, control):
    """Serves the API on `socket_path` and the control commands on
    `control_path`; says "ready" on standard output once both answer."""
    api = UnixServer(socket_path, handler)
    commands = UnixServer(control_path, control)
    threading.Thread(target=commands.serve_forever, daemon=True).start()
    threading.Thread(target=end_with_parent, args=(os.getppid(),), daemon=True).start()
    print("ready", flush=True)
    api.serve_forever()
