#!/usr/bin/env python3
"""The browser application in a real headless Chromium.

Starts the stand-in Incus and a daemon served from the four explicit Incus
options, opens the UI at its printed origin and drives it as an operator
would. A few cases load the page against a fake node instead (a stand-in for
the page's fetch, installed before the script runs), where they need answers
the real node cannot give on cue: held back, late, refused or a layout with
every kind of resource. The daemon, the stand-in and the browser are always
stopped. Exits with 77 (a CTest skip) only when Chromium itself cannot be
started.

Every step waits for the event it checks (an element, a request, an answer
read by the page), never for a span of time: the upper bound of a wait only
ends a run that hangs, so a loaded machine makes the run slower, not failed.
A step that does not end stops the whole run, since every later step would
wait on the same browser: the first wait that reaches its bound, and the first
WebDriver call that the browser does not answer within its own bound, print
the step, the page's URL and state, a screenshot and whether the daemon's
browser listener answers, and no later case runs. A guard thread ends the
process, children included, should anything else stay stuck.

The node and the browser run in a network namespace of their own, where `lo`
is the only interface: Chromium fails a request in flight whenever an address
on its machine changes, and the suite's dockerd tests make bridges and veths
while this runs beside them. Where no namespace can be made, the run stays in
the host's and says so; the build, which asks this script at configure time
whether a namespace can be made here, has CTest keep the tests that start
dockerd from running at the same time.

Screenshots of the page at 1280 and at 400 px wide are written into the
directory given by --artifacts.
"""
import argparse
import base64
import contextlib
import ctypes
import faulthandler
import fcntl
import http.client
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

try:
    import urllib3
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                            StaleElementReferenceException, TimeoutException)
    from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
    from selenium.webdriver.remote.command import Command
except ImportError:
    sys.exit("python3-selenium is missing: run scripts/setup.sh")

SKIP = 77
NODE = None  # the running Node of this run
LIMIT = 180.0  # the bound of one wait: it ends a hung run and never paces a passing one
# The bound of one WebDriver call. The browser ends a page load or a script at
# LIMIT by itself and answers so; this bound is for a call it never answers.
COMMAND_LIMIT = LIMIT + 20
# The bound of each call that describes a stuck step or ends the session: the
# browser may be the thing that is stuck.
REPORT_LIMIT = 30.0
# The guard: a run that has made no progress for this long (no wait begun or
# ended, no WebDriver call answered) is ended with its children. Every step
# ends within its own bounds before this.
GUARD = COMMAND_LIMIT + 4 * REPORT_LIMIT + 30


CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH22x"  # struct ifreq: the interface's name and its flags, padded to the union's size
# The network namespace the run was started in, and why the run stays in it (None: it does not).
HOST_NETWORK = None
NO_NETWORK_OF_ITS_OWN = None


def own_network():
    """Moves this process, and so every process it starts, into a new network namespace whose
    only interface is `lo`, up. Answers None, or why no namespace could be made: the process
    then stays in the host's. Runs before any thread starts, as a threaded process cannot enter
    a user namespace. A failure once the namespace is made is raised: the run could not reach
    its own daemon in there."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        alone = os.strerror(ctypes.get_errno())
        # Without the right to make a network namespace (not root), a user namespace of its own
        # gives it; the process keeps its user and group ids in there.
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            return "a network namespace: %s; one in a user namespace of its own: %s" % (
                alone, os.strerror(ctypes.get_errno()))
        for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                           ("gid_map", "%d %d 1" % (gid, gid))):
            with open("/proc/self/" + name, "w") as file:
                file.write(text)
    # A new namespace's lo is down: nothing answers on 127.0.0.1 until it is up.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        flags = struct.unpack(IFREQ, fcntl.ioctl(probe, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0)))[1]
        fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))
    return None


class StepTimedOut(AssertionError):
    """A step that did not end within its bound: its message is the report of where the run stood."""


class Progress:
    """What the run is doing, for the report of a step that does not end and for the guard."""

    def __init__(self):
        self._lock = threading.Lock()
        self.case = "starting the node"
        self.wait = None
        self.moved = time.monotonic()
        self.stopped = None  # the cause of the first step that did not end

    def step(self):
        with self._lock:
            return self.case + (", waiting for " + self.wait if self.wait else "")

    def begin(self, case):
        with self._lock:
            self.case, self.wait, self.moved = case, None, time.monotonic()

    def touch(self):
        with self._lock:
            self.moved = time.monotonic()

    def idle(self):
        with self._lock:
            return time.monotonic() - self.moved

    @contextlib.contextmanager
    def waiting(self, what):
        with self._lock:
            self.wait, self.moved = what, time.monotonic()
        try:
            yield
        finally:
            with self._lock:
                self.wait, self.moved = None, time.monotonic()


PROGRESS = Progress()


def until(predicate, what="condition", timeout=LIMIT):
    """Waits until predicate() is truthy and answers its value. An element redrawn or not yet
    drawn under the query is asked for again. At the bound the step is reported and
    StepTimedOut ends the run."""
    if PROGRESS.stopped is not None:
        raise StepTimedOut("not waiting for %s: the run stopped earlier (%s)" % (what, PROGRESS.stopped))
    end = time.monotonic() + timeout
    with PROGRESS.waiting(what):
        while True:
            with contextlib.suppress(StaleElementReferenceException, NoSuchElementException):
                value = predicate()
                if value:
                    return value
            if time.monotonic() > end:
                raise StepTimedOut(report("timed out waiting for " + what + " (%g s)" % timeout))
            time.sleep(0.05)


# The page's requests to the daemon's API by their id ("GET <url>"), and those
# the network stack failed (with its error), as the performance log told them:
# a stuck run names the requests that never got an answer.
API_REQUESTS = {}
FAILED_REQUESTS = []


def note_network(message):
    """Notes an API request or its failure from one performance-log message."""
    params = message.get("params", {})
    if message.get("method") == "Network.requestWillBeSent" and "/ui/api/" in params["request"]["url"]:
        API_REQUESTS.setdefault(params["requestId"], params["request"]["method"] + " " + params["request"]["url"])
    elif message.get("method") == "Network.loadingFailed" and params.get("requestId") in API_REQUESTS:
        FAILED_REQUESTS.append("%s: %s%s" % (API_REQUESTS[params["requestId"]], params.get("errorText"),
                                             " (cancelled)" if params.get("canceled") else ""))


def report(cause, driver=None):
    """Stops the run at this step and says where it stands, on stderr at once and as the answer:
    the step, the page's URL and state in `driver` (the run's browser by default), a screenshot,
    whether the daemon's browser listener answers, and the ends of the logs. Every question it
    asks has its own short bound."""
    PROGRESS.stopped = PROGRESS.stopped or cause
    lines = ["the run stopped at a step that did not end: " + cause, "  step: " + PROGRESS.step()]
    if NODE is not None:
        lines += NODE.describe(driver or NODE.driver)
    text = "\n".join(lines)
    print("\n" + text, file=sys.stderr, flush=True)
    return text


def one_line(value):
    return " ".join(str(value).split())


class Connection(ChromiumRemoteConnection):
    """WebDriver's HTTP client with a bound on every call and no retry: a call the browser does
    not answer ends with urllib3's ReadTimeoutError instead of waiting for good."""

    def __init__(self, url, bound):
        self.bound = bound
        super().__init__(url, vendor_prefix="goog", browser_name="chrome", keep_alive=True, ignore_proxy=True)

    def _get_connection_manager(self):
        return urllib3.PoolManager(timeout=urllib3.Timeout(connect=self.bound, read=self.bound), retries=False)


class Driver(webdriver.Remote):
    """A Chromium session whose every call is bounded. A call the browser did not answer (or the
    browser's own page-load or script bound) is reported and raised as StepTimedOut; after a call
    that got no answer the session counts as stuck and every later call fails at once, so that no
    clean-up waits on it again."""

    def __init__(self, url, options):
        self.stuck = None
        self.url = url
        self.quick = Connection(url, REPORT_LIMIT)
        super().__init__(command_executor=Connection(url, COMMAND_LIMIT), options=options)

    def execute(self, driver_command, params=None):
        if self.stuck is not None:
            raise StepTimedOut("the browser stopped answering earlier in this run: " + self.stuck)
        try:
            return super().execute(driver_command, params)
        except TimeoutException as error:
            raise StepTimedOut(report("the browser gave up on %s: %s" % (driver_command, one_line(error.msg)),
                                      self)) from None
        except (urllib3.exceptions.HTTPError, OSError) as error:
            self.stuck = "%s: %s" % (driver_command, one_line(error))
            raise StepTimedOut(report("no answer from the browser to " + self.stuck, self)) from None
        finally:
            PROGRESS.touch()

    def execute_cdp_cmd(self, cmd, cmd_args):
        return self.execute("executeCdpCommand", {"cmd": cmd, "params": cmd_args})["value"]

    def ask(self, command, params=None):
        """One call with the short bound, also on a stuck session: its value."""
        answer = self.quick.execute(command, dict(params or {}, sessionId=self.session_id))
        self.error_handler.check_response(answer)
        return answer.get("value")

    def end(self):
        """Ends the session, as far as the browser still answers; the processes are stopped apart."""
        if self.session_id is not None and self.stuck is None:
            with contextlib.suppress(Exception):
                self.ask(Command.QUIT)
        self.session_id = None


# Runs in every page before its own script: records each toast as it is shown,
# and the colours of each error toast, since a toast leaves again on its own
# (after a few seconds, which a loaded machine may take to read it).
TOAST_RECORDER = """
document.addEventListener("DOMContentLoaded", () => {
  const region = document.getElementById("toast-region");
  if (!region) return;
  window.__toasts = [];
  window.__errorToastColours = [];
  new MutationObserver((changes) => changes.forEach((change) => change.addedNodes.forEach((node) => {
    if (node.nodeType !== 1) return;
    window.__toasts.push(node.textContent);
    if (node.classList.contains("error")) {
      const style = getComputedStyle(node);
      window.__errorToastColours.push([style.backgroundColor, style.color]);
    }
  }))).observe(region, {childList: true});
});
"""

# A fake node: answers the page's requests under /ui/api from a table
# ("METHOD /path?query" or "METHOD /path" to [status, body]) that the test can
# change at any time. A request whose key is in `holding` waits until the test
# releases it. `calls` lists every request; `read` every answer the page has
# read, each noted in a task after the one in which the page went on with it
# (and made its next request, if any); `answered` counts them all.
FAKE_NODE = """
(() => {
  const real = window.fetch.bind(window);
  const fake = window.__fake = {
    routes: ROUTES,
    holding: new Set(HOLDING),
    waiting: [],
    calls: [],
    read: [],
    answered: 0,
    answer(key) {
      const route = this.routes[key] || this.routes[key.split("?")[0]] ||
        [404, {error: {code: "not_found", message: "no fake answer for " + key, request_id: null, retryable: false}}];
      const [status, body] = route;
      const response = new Response(body === null ? null : JSON.stringify(body),
                                    {status, headers: {"content-type": "application/json"}});
      const text = response.text.bind(response);
      response.text = () => text().then((value) => {
        setTimeout(() => { this.read.push(key); this.answered += 1; }, 0);
        return value;
      });
      return response;
    },
    release(key) {
      this.holding.delete(key);
      const ready = this.waiting.filter((item) => item.key === key);
      this.waiting = this.waiting.filter((item) => item.key !== key);
      ready.forEach((item) => item.resolve(this.answer(key)));
      return ready.length;
    },
  };
  window.fetch = (url, options = {}) => {
    const path = String(url);
    if (!path.startsWith("/ui/api")) return real(url, options);
    const key = (options.method || "GET") + " " + path.slice("/ui/api".length);
    fake.calls.push(key);
    if (fake.holding.has(key)) return new Promise((resolve) => fake.waiting.push({key, resolve}));
    return Promise.resolve(fake.answer(key));
  };
})();
"""

PROJECT = "11111111-2222-4333-8444-555555555555"
OTHER_PROJECT = "11111111-2222-4333-8444-666666666666"
WS_A = "aaaaaaaa-0000-4000-8000-000000000001"
WS_B = "bbbbbbbb-0000-4000-8000-000000000002"
WS_FAILED = "cccccccc-0000-4000-8000-000000000003"
DEPLOY_BUILDING = "dddddddd-0000-4000-8000-000000000004"
DEPLOY_RUNNING = "eeeeeeee-0000-4000-8000-000000000005"
OPERATION = "ffffffff-0000-4000-8000-000000000006"
LIST_TAIL = "?limit=100&include_deleted=true"
LOG_TEXT = ("2026-01-02T03:04:05Z listening on 0.0.0.0:8080 " + "with a request log line long enough to need wrapping " * 6
            + "\n" + "".join("2026-01-02T03:04:%02dZ GET /health 200\n" % n for n in range(30)))


def workspace(workspace_id, name, status, **extra):
    return dict({"id": workspace_id, "name": name, "status": status, "desired_state": "Running", "generation": 2,
                 "resources": {"cpu_cores": 2, "memory_mb": 2048, "disk_gb": 20}}, **extra)


def deployment(deployment_id, name, state, **extra):
    return dict({"id": deployment_id, "name": name, "state": state, "desired_state": "Running", "generation": 1,
                 "revision": "0123456789abcdef0123456789abcdef01234567"}, **extra)


def fake_routes(projects=(("atlas", PROJECT),), workspaces=(), deployments=(), devices=()):
    """The fake node's table: a healthy node with these Projects, of which the first holds the resources."""
    routes = {
        "GET /session": [200, {"authenticated": True, "csrf_token": "fake-csrf-token"}],
        "POST /session/logout": [204, None],
        "GET /v1/health": [200, {"status": "running"}],
        "GET /v1/projects?limit=100": [200, {"items": [{"id": i, "name": n} for n, i in projects]}],
        "GET /v1/device-keys": [200, list(devices)],
    }
    for position, (name, project_id) in enumerate(projects):
        document = {"id": project_id, "name": name}
        if position == 0:
            document["source"] = {"kind": "git", "repository_url": "https://git.example.test/team/" + name + ".git"}
        routes["GET /v1/projects/" + project_id] = [200, document]
        routes["GET /v1/projects/" + project_id + "/workspaces" + LIST_TAIL] = [
            200, {"items": list(workspaces) if position == 0 else []}]
        routes["GET /v1/projects/" + project_id + "/deployments" + LIST_TAIL] = [
            200, {"items": list(deployments) if position == 0 else []}]
    for item in workspaces:
        routes["GET /v1/workspaces/" + item["id"] + "/access"] = [200, {
            "hostname": "10.9.0." + str(len(routes) % 200 + 1), "ssh": {
                "user": "dev", "port": 22, "host_key_fingerprint": "SHA256:" + item["name"]}}]
    return routes


class Node:
    """The stand-in Incus, the daemon and the browser of one run."""

    def __init__(self, artifacts):
        self.tmp = tempfile.mkdtemp(prefix="calderix-ui-")
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.processes = []
        self.driver = None
        self.other = None
        self.origin = None
        self.daemon_log = None
        os.chmod(self.tmp, 0o700)
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime, 0o700)

    def start(self, daemon, standin):
        self._start_standin(standin)
        self._start_daemon(daemon)

    def _spawn(self, argv, name):
        log = open(os.path.join(self.tmp, name + ".log"), "w+b")
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append((process, log))
        return process, log

    def _output(self, log):
        log.flush()
        log.seek(0)
        return log.read().decode("utf-8", "replace")

    def _start_standin(self, standin):
        self.incus_socket = os.path.join(self.tmp, "incus.sock")
        keys = os.path.join(self.tmp, "keys")
        os.mkdir(keys)
        process, log = self._spawn([sys.executable, "-B", standin, "--socket", self.incus_socket,
                                    "--control", os.path.join(self.tmp, "control.sock"), "--keys", keys], "incus")

        def ready():
            if process.poll() is not None:
                raise AssertionError("the stand-in Incus ended:\n" + self._output(log))
            return "ready" in self._output(log)

        until(ready, what="the stand-in Incus")

    def _start_daemon(self, daemon):
        self.daemon, log = self._spawn([
            daemon, "--state-dir", os.path.join(self.tmp, "state"), "--runtime-dir", self.runtime,
            "--incus-socket", self.incus_socket, "--incus-project", "calderix", "--storage-pool", "pool",
            "--network", "net", "--image", "a" * 64], "daemon")
        self.daemon_log = log

        def origin():
            if self.daemon.poll() is not None:
                raise AssertionError("daemon ended:\n" + self._output(log))
            for line in self._output(log).splitlines():
                if line.startswith("Calderix web UI: "):
                    return line[len("Calderix web UI: "):].strip()
            return None

        url = until(origin, what="the daemon's UI line")
        self.origin = url.split("/ui")[0].rstrip("/")
        self.pairing_file = os.path.join(self.runtime, "ui-pairing-code")

    def public_key(self):
        if not hasattr(self, "_public_key"):
            key = os.path.join(self.tmp, "id_ed25519")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ui-test", "-f", key], check=True)
            with open(key + ".pub") as file:
                self._public_key = file.read().strip()
        return self._public_key

    def serve_other_origin(self):
        """Another local origin: a page served on another loopback port."""
        if self.other is None:
            class Page(http.server.BaseHTTPRequestHandler):
                def do_GET(self):
                    body = b"<!doctype html><title>elsewhere</title><p>elsewhere</p>"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

                def log_message(self, *args):
                    pass

            self.other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
            threading.Thread(target=self.other.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d" % self.other.server_address[1]

    def pairing_code(self):
        with open(self.pairing_file) as file:
            return file.read()

    def start_browser(self):
        """The driver, or None when Chromium cannot start here. A start that fails is tried
        again: on a loaded machine the browser can be slow to answer."""
        if not (shutil.which("chromium") or shutil.which("chromium-browser")) or not shutil.which("chromedriver"):
            return None
        for attempt in range(3):
            try:
                self.driver = self.open_browser("browser-%d" % attempt)
                break
            except Exception:  # no display, no sandbox, a broken install, or a start that did not finish
                traceback.print_exc()
                if attempt < 2:
                    print("starting a fresh browser", file=sys.stderr, flush=True)
                PROGRESS.stopped = None  # that browser is gone: the next start waits afresh
        if self.driver is None:
            return None
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": TOAST_RECORDER})
        return self.driver

    def open_browser(self, name):
        """A new Chromium session under a chromedriver of its own, whose process group holds the
        browser's processes too: stopping the group stops them all. The driver tells the port it
        chose, so no other process can take it first."""
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        driver_log = os.path.join(self.tmp, name + "-driver.log")
        process, log = self._spawn([shutil.which("chromedriver"), "--port=0", "--log-path=" + driver_log], name)
        try:
            def port():
                if process.poll() is not None:
                    raise AssertionError("chromedriver ended:\n" + self._output(log))
                found = re.search(r"started successfully on port (\d+)", self._output(log))
                return found and found.group(1)

            url = "http://127.0.0.1:" + until(port, what="chromedriver's port")
            options = webdriver.ChromeOptions()
            for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1280,900", "--no-first-run", "--user-data-dir=" + os.path.join(self.tmp, name)):
                options.add_argument(flag)
            options.binary_location = binary
            options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
            driver = Driver(url, options)
            driver.log_path = driver_log
            driver.process = process
            driver.set_script_timeout(LIMIT)
            driver.set_page_load_timeout(LIMIT)
            return driver
        except BaseException:
            self.end_process(process)
            raise

    def describe(self, driver):
        """The report's lines on the page in `driver`, the daemon's browser listener and the logs."""
        lines, driver_log = [], []
        if driver is not None:
            # Read before the questions below add to it.
            with contextlib.suppress(OSError), open(driver.log_path, "rb") as file:
                driver_log = ["  chromedriver's log ends:"] + [
                    "    " + line[:200] for line in file.read().decode("utf-8", "replace").splitlines()[-20:]]
            lines += self._describe_page(driver)
        if self.origin is not None:
            lines.append("  the daemon's browser listener: " + self._listener_answer())
        if self.daemon_log is not None:
            lines.append("  the daemon's log ends:")
            lines += ["    " + line for line in self._output(self.daemon_log).splitlines()[-10:]]
        return lines + driver_log

    def _describe_page(self, driver):
        """Where the page is and in what state, and a screenshot; as far as the browser answers."""
        try:
            url = driver.ask(Command.GET_CURRENT_URL)
        except Exception as error:  # the browser did not answer, or cannot
            return ["  page: the browser did not answer (%s)" % one_line(error)]
        lines = ["  page: " + url]
        try:
            state, title, text = driver.ask(Command.W3C_EXECUTE_SCRIPT, {"args": [], "script": (
                "return [document.readyState, document.title, document.body ? document.body.innerText : '']")})
            lines.append("  state: readyState %s, title %s, text %s" % (state, json.dumps(title),
                                                                       json.dumps(one_line(text)[:300])))
        except Exception as error:
            lines.append("  state: the page did not answer (%s)" % one_line(error))
        try:
            path = os.path.join(self.artifacts, "stuck-" + re.sub(r"[^\w.-]+", "_", PROGRESS.case)[:100] + ".png")
            with open(path, "wb") as file:
                file.write(base64.b64decode(driver.ask(Command.SCREENSHOT)))
            lines.append("  screenshot: " + path)
        except Exception as error:
            lines.append("  screenshot: none (%s)" % one_line(error))
        try:
            for entry in driver.ask(Command.GET_LOG, {"type": "performance"}) or []:
                note_network(json.loads(entry["message"])["message"])
            lines.append("  API requests the network failed: " + ("; ".join(FAILED_REQUESTS[-5:]) or "none"))
        except Exception as error:
            lines.append("  API requests the network failed: not known (%s)" % one_line(error))
        return lines

    def _listener_answer(self):
        """How the daemon's browser listener answers a plain request for the page, made outside the browser."""
        host, port = self.origin[len("http://"):].rsplit(":", 1)
        connection = http.client.HTTPConnection(host, int(port), timeout=REPORT_LIMIT)
        try:
            connection.request("GET", "/ui/")
            return "answered GET /ui/ with %d" % connection.getresponse().status
        except (OSError, http.client.HTTPException) as error:
            return "no answer to GET /ui/ (%s)" % one_line(error)
        finally:
            connection.close()

    def end_process(self, process):
        """Stops the process's group: SIGTERM, and SIGKILL to whatever is left after 30 s. The
        leader is reaped only after that, so that the group's id cannot have passed to another."""
        log = next(log for started, log in self.processes if started is process)
        self.processes.remove((process, log))
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
            end = time.monotonic() + 30
            while (time.monotonic() < end and
                   os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None):
                time.sleep(0.05)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        log.close()
        PROGRESS.touch()

    def kill(self):
        """Kills every process group of the run at once: the guard's way out."""
        for process, _log in list(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)

    def stop(self):
        PROGRESS.begin("stopping the node")
        if self.driver is not None:
            self.driver.end()
        if self.other is not None:
            self.other.shutdown()
            self.other.server_close()
        for process, _log in reversed(list(self.processes)):
            self.end_process(process)
        shutil.rmtree(self.tmp, ignore_errors=True)


class UiCase(unittest.TestCase):
    """Helpers over the one browser of the run."""

    @property
    def driver(self):
        return NODE.driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def by_id(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def xpath(self, path):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.XPATH, path)

    def button(self, text, scope="//"):
        return until(lambda: [b for b in self.xpath(scope + "button") if b.text.strip() == text and b.is_displayed()],
                     what="button " + text)[0]

    def click(self, find, what):
        """Clicks what find() answers, asking again while a redraw replaced it or something lies over it."""
        from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                                StaleElementReferenceException)

        def attempt():
            target = find()
            if not target:
                return False
            try:
                target.click()
            except (StaleElementReferenceException, ElementClickInterceptedException, ElementNotInteractableException):
                return False
            return True

        until(attempt, what="a click on " + what)

    def press(self, text, scope="//"):
        self.click(lambda: self.button(text, scope), "button " + text)

    def text(self):
        return self.by_id("content").text

    def console(self):
        return self.driver.get_log("browser")

    def drain(self):
        if not hasattr(self, "_sent"):
            self._sent, self._extra, self._order = {}, {}, []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            note_network(message)
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                request = params["request"]
                if "/ui/api/" in request["url"] and params["requestId"] not in self._sent:
                    self._order.append(params["requestId"])
                    self._sent[params["requestId"]] = {
                        "method": request["method"], "url": request["url"], "body": request.get("postData"),
                        "headers": {k.lower(): v for k, v in request["headers"].items()}}
            elif message.get("method") == "Network.requestWillBeSentExtraInfo":
                self._extra[params["requestId"]] = {k.lower(): v for k, v in params["headers"].items()}

    def mark(self):
        """Forgets the requests seen so far."""
        self.drain()
        self._order = []

    def requests(self):
        """The page's requests to /ui/api since the last mark: method, url, headers (lower case), body."""
        self.drain()
        result = []
        for request_id in self._order:
            request = dict(self._sent[request_id])
            request["headers"] = dict(request["headers"], **self._extra.get(request_id, {}))
            result.append(request)
        return result

    def changes(self):
        return [r for r in self.requests() if r["method"] != "GET"]

    def sent(self, method, path_part, count=1, origin=False):
        """The last request of `method` whose URL holds `path_part` since the last mark, once `count`
        were seen; with `origin`, once the headers the network stack adds (Origin) were reported too."""
        def find():
            found = [r for r in self.requests() if r["method"] == method and path_part in r["url"]]
            if len(found) < count or (origin and "origin" not in found[-1]["headers"]):
                return None
            return found[-1]
        return until(find, what=method + " " + path_part)

    def open_ui(self):
        self.driver.get(NODE.origin + "/ui/")
        until(lambda: self.js("return document.readyState") == "complete", what="the page loaded")

    def paired(self):
        self.open_ui()
        until(lambda: self.by_id("logout").is_displayed(), what="paired view")

    def dialog_form(self):
        until(lambda: self.by_id("modal").is_displayed(), what="the dialog")
        return until(lambda: self.css("#modal-body form"), what="the dialog form")[0]

    def fill(self, form, values):
        for name, value in values.items():
            box = form.find_element("name", name)
            box.clear()
            if value:
                box.send_keys(value)

    def form_error(self):
        boxes = until(lambda: [b for b in self.css("#modal .form-error") if b.text], what="a form error")
        return boxes[0].text

    def close_dialog(self):
        self.press("Cancel")
        until(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")

    def toasts(self):
        """Every toast this page has shown, including those gone again."""
        return "\n".join(self.js("return window.__toasts || []"))

    def alert(self):
        try:
            return self.driver.switch_to.alert
        except NoAlertPresentException:
            return None

    def select(self, name):
        self.open_ui()
        until(lambda: self.js("""
            const link = [...document.querySelectorAll("#project-list button")]
              .find((b) => b.lastElementChild.textContent === arguments[0]);
            if (link) link.click();
            return !!link;""", name), what="project " + name)
        until(lambda: self.js("const h = document.querySelector('#content h1'); return h && h.textContent") == name,
              what="project view " + name)

    def project_names(self):
        return self.js("return [...document.querySelectorAll('#project-list button')]"
                       ".map((b) => b.lastElementChild.textContent)")

    # The fake node.

    @contextlib.contextmanager
    def fake_node(self, routes, holding=()):
        """Loads the page against a fake node for the duration of the block."""
        source = FAKE_NODE.replace("ROUTES", json.dumps(routes)).replace("HOLDING", json.dumps(list(holding)))
        script = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": source})
        try:
            self.open_ui()
            yield
        finally:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                        {"identifier": script["identifier"]})
            self.driver.get("about:blank")

    def route(self, key, status, body):
        self.js("window.__fake.routes[arguments[0]] = [arguments[1], arguments[2]];", key, status, body)

    def calls(self):
        return self.js("return window.__fake.calls")

    def release(self, key):
        """Lets the held requests of `key` be answered; returns once the page has read every answer."""
        self.js("window.__fake.read = [];")
        released = self.js("return window.__fake.release(arguments[0]);", key)
        self.assertGreater(released, 0, key)
        until(lambda: self.js("return window.__fake.read.filter((k) => k === arguments[0]).length", key) >= released,
              what="the page reading " + key)

    def quiet(self):
        """Stops the page's polling and waits until it has read every answer it asked for:
        nothing redraws the page after this until the test acts."""
        self.js("stopPolling();")
        until(lambda: self.js("return window.__fake.calls.length === window.__fake.answered && "
                              "window.__fake.waiting.length === 0"), what="the page at rest")

    def project_view(self, name):
        until(lambda: self.js("const h = document.querySelector('#content h1'); return h && h.textContent") == name,
              what="project view " + name)

    # Layout.

    def viewport(self, width, height=900):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        until(lambda: self.js("return [innerWidth, innerHeight]") == [width, height], what="a %d px viewport" % width)

    def box(self, selector):
        """The element's rendered box: left, top, right, bottom, width, height (CSS pixels)."""
        return self.js("""
            const e = document.querySelector(arguments[0]);
            if (!e) return null;
            const r = e.getBoundingClientRect();
            return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height};""",
                       selector)

    def style(self, selector, prop, pseudo=None):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e && getComputedStyle(e, arguments[2]).getPropertyValue(arguments[1]);",
                       selector, prop, pseudo)

    def shot(self, name, full_page=False):
        """Keeps a picture of the page in the artifacts directory."""
        path = os.path.join(NODE.artifacts, name)
        if full_page:
            size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
            # The whole page is drawn in one tall viewport, without the scroll bar.
            width = max(size["width"], self.js("return innerWidth"))
            data = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": size["height"], "scale": 1}})
            with open(path, "wb") as file:
                file.write(base64.b64decode(data["data"]))
        else:
            self.driver.save_screenshot(path)
        return path


class Stuck(UiCase):
    """A run that goes wrong on purpose, for the self-test of the way a stuck run ends."""

    def test_a_a_wait_that_cannot_hold(self):
        self.open_ui()
        until(lambda: self.js("return false"), what="a condition that never holds", timeout=1)

    def test_b_a_case_after_it(self):
        pass


@contextlib.contextmanager
def stuck_on_purpose():
    """Keeps what a step stuck on purpose prints apart, and lets the run go on after it."""
    case, printed = PROGRESS.case, io.StringIO()
    try:
        with contextlib.redirect_stderr(printed):
            yield printed
    finally:
        PROGRESS.stopped = None
        PROGRESS.begin(case)


def group_members(group):
    """The processes of a process group that have not ended."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError), open("/proc/%s/stat" % entry) as file:
                state, _parent, found = file.read().rsplit(")", 1)[1].split()[:3]
                if int(found) == group and state != "Z":
                    members.append(int(entry))
    return members


def rgb(hex_colour):
    value = hex_colour.lstrip("#")
    return "rgb(%d, %d, %d)" % tuple(int(value[i:i + 2], 16) for i in (0, 2, 4))


class Browser(UiCase):
    def test_0a_a_wait_that_cannot_hold_stops_the_run_and_says_where(self):
        """A wait that reaches its bound names its step, the page's URL and state and a
        screenshot, and no later case runs."""
        with stuck_on_purpose() as printed:
            result = run_cases(unittest.defaultTestLoader.loadTestsFromTestCase(Stuck), printed)
        text = printed.getvalue()
        self.assertTrue(result.shouldStop, text)
        self.assertEqual((result.testsRun, len(result.failures), len(result.errors)), (1, 1, 0), text)
        self.assertIn("StepTimedOut: the run stopped at a step that did not end: "
                      "timed out waiting for a condition that never holds", text)
        self.assertIn("\n  step: test_a_a_wait_that_cannot_hold, waiting for a condition that never holds\n", text)
        self.assertIn("\n  page: " + NODE.origin + "/ui/\n", text)
        self.assertIn("\n  state: readyState complete, ", text)
        self.assertIn("\n  the daemon's browser listener: answered GET /ui/ with 200\n", text)
        self.assertIn("\n  API requests the network failed: none\n", text)
        shot = re.search(r"\n  screenshot: (\S+)\n", text)
        self.assertIsNotNone(shot, text)
        with open(shot.group(1), "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
        os.remove(shot.group(1))  # not a picture of this run's page

    def test_0b_a_call_the_browser_does_not_answer_ends_at_its_bound(self):
        """A WebDriver call that gets no answer ends at the client's bound and says so and where;
        every later call of that session fails at once, and stopping its chromedriver's process
        group stops its Chromium too."""
        browser = NODE.open_browser("unanswering")
        group = browser.process.pid
        try:
            self.assertNotEqual(group_members(group), [group], "Chromium runs in its driver's group")
            # Bounds shorter than a run's, for a call that is never answered: a script that never
            # calls back, under the browser's own bound of LIMIT.
            browser.command_executor = Connection(browser.url, 1)
            browser.quick = Connection(browser.url, 1)
            with stuck_on_purpose(), self.assertRaises(StepTimedOut) as stuck:
                browser.execute_async_script("/* never calls back */")
            self.assertIn("no answer from the browser to w3cExecuteScriptAsync", str(stuck.exception))
            self.assertIn("\n  step: test_0b_a_call_the_browser_does_not_answer_ends_at_its_bound\n",
                          str(stuck.exception))
            self.assertIn("\n  page: the browser did not answer (", str(stuck.exception))
            with self.assertRaises(StepTimedOut) as later:
                browser.execute_script("return 1")
            self.assertIn("the browser stopped answering earlier in this run: w3cExecuteScriptAsync",
                          str(later.exception))
        finally:
            browser.end()
            NODE.end_process(browser.process)
        until(lambda: not group_members(group), what="the unanswered browser's processes gone")

    def test_0c_the_daemon_and_the_browser_see_no_interface_but_lo(self):
        """The daemon, chromedriver and every Chromium process run in a network namespace where
        `lo` is the only interface: the addresses and links that other programs change on the
        machine (dockerd's bridges and veths) cannot reach the browser, which fails a request in
        flight at any such change."""
        if NO_NETWORK_OF_ITS_OWN is not None:
            self.skipTest("no network namespace of its own here: " + NO_NETWORK_OF_ITS_OWN)
        seen = {}
        for pid in [NODE.daemon.pid] + group_members(NODE.driver.process.pid):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # a renderer that has just ended
                with open("/proc/%d/net/dev" % pid) as file:
                    names = [line.split(":")[0].strip() for line in file.read().splitlines()[2:]]
                seen[pid] = (os.readlink("/proc/%d/ns/net" % pid) == HOST_NETWORK, names)
        self.assertGreater(len(seen), 2, "the daemon, chromedriver and Chromium")
        self.assertEqual({pid: found for pid, found in seen.items() if found != (False, ["lo"])}, {},
                         "(in the host's namespace, interfaces) of the processes out of place")

    def test_1_loads_without_csp_violation_and_pairs(self):
        self.open_ui()
        until(lambda: [i for i in self.css("input[name=code]") if i.is_displayed()], what="pairing form")
        self.assertEqual(self.by_id("health-label").text, "Pair this browser")
        violations = [e for e in self.console()
                      if "Content Security Policy" in e["message"] or "Refused to" in e["message"]]
        self.assertEqual(violations, [])
        with self.subTest("without a session the page shows the pairing form alone"):
            self.assertFalse(self.css(".sidebar")[0].is_displayed())

        # Counts the page's pairing posts as it makes them.
        self.js("""
            const real = window.fetch;
            window.__posts = 0;
            window.fetch = (url, options) => {
              if (options && options.method === "POST") window.__posts += 1;
              return real(url, options);
            };""")
        code_input = self.css("input[name=code]")[0]
        # Pasted with blanks and a line break, then Enter: one pairing request only. Typing
        # returns once the page has handled every key, so both submits have run by then.
        code_input.send_keys("  " + NODE.pairing_code().strip() + " \n\n")
        until(lambda: self.by_id("logout").is_displayed(), what="paired view")
        self.assertEqual(self.js("return window.__posts"), 1)
        until(lambda: [r for r in self.requests() if r["method"] == "POST"], what="the pairing request")
        self.assertEqual(len([r for r in self.requests() if r["method"] == "POST"]), 1)
        self.assertFalse(os.path.exists(NODE.pairing_file))
        self.assertTrue(self.css(".sidebar")[0].is_displayed())
        # A reload resumes the session without a new code.
        self.open_ui()
        until(lambda: self.by_id("logout").is_displayed(), what="paired view after reload")

    def test_2_creates_a_git_and_an_empty_project(self):
        self.paired()
        until(lambda: "What are you building?" in self.text(), what="welcome view")
        self.mark()
        self.click(lambda: self.css("[data-dialog=git-project]")[0], "Connect a Git repository")
        self.assertEqual(self.by_id("modal-title").text, "Connect a Git repository")
        form = self.dialog_form()
        self.fill(form, {"name": "beta", "repository_url": "https://git.example.test/team/app.git"})
        form.find_element("css selector", "button[type=submit]").click()
        until(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")
        post = self.sent("POST", "/ui/api/v1/projects", origin=True)
        self.assertEqual(json.loads(post["body"]), {"name": "beta", "source": {
            "kind": "git", "repository_url": "https://git.example.test/team/app.git",
            "reference": {"kind": "default_branch"}}})
        self.assertRegex(post["headers"]["idempotency-key"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertRegex(post["headers"]["x-csrf-token"], r"^\S{16,}$")
        self.assertEqual(post["headers"]["origin"], NODE.origin)
        until(lambda: "Git · https://git.example.test/team/app.git" in self.text(), what="the Git Project")

        self.mark()
        self.by_id("new-project").click()
        self.assertEqual(self.by_id("modal-title").text, "Create an empty Project")
        form = self.dialog_form()
        self.fill(form, {"name": "alpha"})
        form.find_element("css selector", "button[type=submit]").click()
        # The new Project is selected, and stays so through the refreshes that follow.
        until(lambda: "Empty Project" in self.text(), what="the empty Project selected")
        post = self.sent("POST", "/ui/api/v1/projects", origin=True)
        self.assertEqual(json.loads(post["body"]), {"name": "alpha"})
        self.assertEqual(post["headers"]["origin"], NODE.origin)
        until(lambda: "Project creation accepted · resource " in self.toasts(), what="acceptance toast")
        self.assertEqual(sorted(self.project_names()), ["alpha", "beta"])

    def test_3_workspace_form_refuses_a_private_key_and_no_keys(self):
        self.select("alpha")
        self.mark()
        self.press("Workspace")
        form = self.dialog_form()
        keys = form.find_element("name", "ssh_keys")
        keys.send_keys("ssh-ed25519 AAAA you@laptop\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----")
        form.find_element("css selector", "button[type=submit]").click()
        self.assertEqual(self.form_error(), "Private keys are never accepted or uploaded.")
        keys.clear()
        keys.send_keys("  \n\n")
        form.find_element("css selector", "button[type=submit]").click()
        until(lambda: self.form_error().startswith("Add a public SSH key"), what="no-key error")
        self.assertEqual(self.form_error(), "Add a public SSH key, or pair this computer first with calderix device pair "
                                            "or the Pair this computer link.")
        self.assertEqual(self.changes(), [])

        keys.send_keys(NODE.public_key())
        form.find_element("css selector", "button[type=submit]").click()
        until(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")
        post = self.sent("POST", "/workspaces")
        self.assertEqual(json.loads(post["body"]), {
            "name": "dev", "resources": {"cpu_cores": 2, "memory_mb": 2048, "disk_gb": 20},
            "containers_enabled": False, "user_ssh_keys": [NODE.public_key()]})
        until(lambda: "2 CPU · 2048 MB · 20 GB · generation" in self.text(), what="the Workspace card")
        self.shot("real-node-project.png")

    def test_4_deployment_form_refuses_a_short_revision_before_any_request(self):
        self.select("alpha")
        self.mark()
        self.press("Deployment")
        form = self.dialog_form()
        revision = form.find_element("name", "revision")
        for wrong in ("a" * 39, "main", "g" * 40):
            revision.clear()
            revision.send_keys(wrong)
            form.find_element("css selector", "button[type=submit]").click()
            self.assertEqual(self.form_error(),
                             "Enter the full 40- or 64-character Git commit ID. Branch names are not accepted.")
        self.assertEqual(self.changes(), [])
        self.close_dialog()

    def test_5_replay_resends_the_same_key_and_if_match(self):
        self.select("alpha")
        workspace_id = until(lambda: self.js(
            "const card = document.querySelector('article.resource'); return card && card.dataset.resource"),
            what="the Workspace card")
        target = NODE.origin + "/ui/api/v1/workspaces/" + workspace_id + "/desired-state"
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": [target]})
        self.mark()
        try:
            self.press("Delete", "//article//")
            alert = until(lambda: self.alert(), what="the delete confirmation")
            self.assertEqual(alert.text, "Permanently delete Workspace “dev”?")
            alert.accept()
            replay = until(lambda: self.css(".toast.replay"), what="the replay toast")[0]
        finally:
            self.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        first = self.sent("PUT", "/desired-state")
        key = first["headers"]["idempotency-key"]
        self.assertEqual(replay.text, "A Workspace deleted may have reached the node. Request key " + key +
                         ". Replay same request")
        self.assertRegex(first["headers"]["if-match"], r'^"\d+"$')
        replay.find_element("css selector", "button").click()
        until(lambda: "Workspace deleted replayed · " in self.toasts(), what="the replayed toast")
        second = self.sent("PUT", "/desired-state", count=2)
        self.assertEqual(second["headers"]["idempotency-key"], key)
        self.assertEqual(second["headers"]["if-match"], first["headers"]["if-match"])
        self.assertEqual(json.loads(second["body"]), {"desired_state": "Deleted"})
        self.assertFalse(self.css(".toast.replay"))

    def test_6_delete_project_asks_for_its_exact_name(self):
        self.select("beta")
        self.press("Delete Project")
        self.assertEqual(self.by_id("modal-title").text, "Delete Project")
        form = self.dialog_form()
        self.fill(form, {"confirmation": "Beta"})
        form.find_element("css selector", "button[type=submit]").click()
        self.assertEqual(self.form_error(), "Enter the exact Project name to confirm deletion.")
        self.mark()
        self.fill(form, {"confirmation": "beta"})
        form.find_element("css selector", "button[type=submit]").click()
        until(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")
        post = self.sent("POST", "/delete")
        self.assertEqual(json.loads(post["body"]), {})
        self.assertNotIn("if-match", post["headers"])
        until(lambda: "beta" not in self.by_id("project-list").text, what="beta gone from the list")

    def test_7_a_page_on_another_local_origin_cannot_post(self):
        other = NODE.serve_other_origin()
        self.driver.get(other + "/")
        outcome = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0] + "/ui/api/v1/projects", {method: "POST", mode: "no-cors", credentials: "include",
                  headers: {"Content-Type": "text/plain"}, body: '{"name":"intruder"}'})
              .then(() => done("sent"), (e) => done("refused " + e));
        """, NODE.origin)
        self.assertIn(outcome, ("sent", "refused TypeError: Failed to fetch"))
        self.open_ui()
        until(lambda: self.css("#project-list button"), what="the project list")
        self.assertNotIn("intruder", self.by_id("project-list").text)

    def test_8_connection_dialog(self):
        devices = [{"id": "d-1", "name": "laptop"}, {"id": "d-2", "name": "desk"}]
        routes = fake_routes(workspaces=[workspace(WS_A, "ws-a", "Ready"), workspace(WS_B, "ws-b", "Ready")],
                             devices=devices)
        routes["GET /v1/workspaces/" + WS_B + "/access"] = [200, {
            "hostname": "10.9.0.2", "ssh": {"user": "dev", "port": 2222, "host_key_fingerprint": "SHA256:bbb"}}]
        access_a = "GET /v1/workspaces/" + WS_A + "/access"
        with self.fake_node(routes, holding=[access_a]):
            self.project_view("atlas")
            # A's access is held back; its dialog is closed and B's opened before A's answer comes.
            self.press("Connect", "//article[@data-resource='%s']//" % WS_A)
            until(lambda: self.by_id("modal-title").text == "Connect to ws-a", what="A's dialog")
            until(lambda: access_a in self.calls(), what="A's access asked for")
            self.click(lambda: self.css("#modal .modal-head button")[0], "Close")
            until(lambda: not self.by_id("modal").is_displayed(), what="A's dialog closed")
            self.press("Connect", "//article[@data-resource='%s']//" % WS_B)
            until(lambda: "Show connection steps" in self.by_id("modal").text, what="B's dialog form")
            self.release(access_a)
            body = self.by_id("modal").text
            self.assertEqual(self.by_id("modal-title").text, "Connect to ws-b")
            self.assertIn("10.9.0.2:2222", body)
            self.assertNotIn("SHA256:ws-a", body)
            links = [a.get_attribute("href") for a in self.css("#modal .device-row a")]
            self.assertEqual(links, ["calderix://workspace/" + WS_B + "?action=terminal&device=d-1",
                                     "calderix://workspace/" + WS_B + "?action=code&device=d-1",
                                     "calderix://workspace/" + WS_B + "?action=terminal&device=d-2",
                                     "calderix://workspace/" + WS_B + "?action=code&device=d-2"])

            form = self.by_id("connection-form")
            valid = {"host": "node.example.test", "user": "ops", "port": "2200",
                     "nodeKey": "~/.ssh/node key", "workspaceKey": 'C:\\keys\\"ws"'}
            refusals = [
                ({"host": "-node"}, "Enter a valid node hostname or IP."),
                ({"host": "a" * 254}, "Enter a valid node hostname or IP."),
                ({"user": ".ops"}, "Enter a valid node SSH username."),
                ({"port": "0"}, "Enter a node SSH port between 1 and 65535."),
                ({"port": "65536"}, "Enter a node SSH port between 1 and 65535."),
                ({"port": "22.5"}, "Enter a node SSH port between 1 and 65535."),
                ({"nodeKey": ""}, "Enter a private key file path on your laptop."),
            ]
            for change, message in refusals:
                self.fill(form, dict(valid, **change))
                form.find_element("css selector", "button[type=submit]").click()
                self.assertEqual(self.form_error(), message, change)
            self.fill(form, dict(valid, host="fd42:1::5", port="65535"))
            form.find_element("css selector", "button[type=submit]").click()
            config = until(lambda: self.css("#connect-config"), what="the steps")[0]
            self.assertEqual(config.get_attribute("textContent"), "\n".join([
                "Host calderix-node",
                "  HostName fd42:1::5",
                "  User ops",
                "  Port 65535",
                '  IdentityFile "~/.ssh/node key"',
                "  IdentitiesOnly yes",
                "  ForwardAgent no",
                "  StrictHostKeyChecking ask",
                "",
                "Host calderix-" + WS_B,
                "  HostName 10.9.0.2",
                "  User dev",
                "  Port 2222",
                "  ProxyJump calderix-node",
                '  IdentityFile "C:\\\\keys\\\\\\"ws\\""',
                "  IdentitiesOnly yes",
                "  ForwardAgent no",
                "  StrictHostKeyChecking ask"]))
            self.assertEqual(self.by_id("connect-ssh").get_attribute("textContent"), "ssh calderix-" + WS_B)
            self.assertEqual(self.by_id("connect-code").get_attribute("textContent"),
                             "code --remote ssh-remote+calderix-" + WS_B + " /home/calderix/workspace/" + PROJECT)
            self.assertFalse(self.css("#connection-form .form-error"))
            # The values are offered again for the next Workspace.
            self.click(lambda: self.css("#modal .modal-head button")[0], "Close")
            until(lambda: not self.by_id("modal").is_displayed(), what="B's dialog closed")
            self.press("Connect", "//article[@data-resource='%s']//" % WS_A)
            until(lambda: self.css("#connection-form"), what="the second dialog")
            self.assertEqual(self.by_id("connection-form").find_element("name", "host").get_attribute("value"),
                             "fd42:1::5")

    def test_8b_states_labels_and_actions(self):
        self.paired()
        until(lambda: self.css("#project-list button"), what="the project list")
        # Each row: the resource's state fields, then its label, pill class and action buttons.
        rows = [
            ({"status": {"Failed": {"reason": "boom"}}, "last_observation": {"failure": {"reason": "probe failed"}}},
             "Failed", "failed", ["Retry", "Delete"], "probe failed"),
            ({"status": {"Failed": {}}, "desired_state": "Deleted", "failure": {"message": "cleanup stuck"}},
             "Failed", "failed", ["Retry deletion", "Delete"], "cleanup stuck"),
            ({"status": "Ready"}, "Ready", "ready", ["Connect", "Stop", "Delete"], None),
            ({"status": "Stopped"}, "Stopped", "reconciling", ["Start", "Delete"], None),
            ({"status": "Configuring"}, "Configuring", "reconciling", ["Delete"], None),
            ({"status": "Deleting"}, "Deleting", "reconciling", [], None),
            ({}, "Unknown", "", ["Delete"], None),
        ]
        for fields, label, pill, buttons, failure in rows:
            got = self.js("""
                const resource = Object.assign({id: "x", name: "n", generation: 3,
                  resources: {cpu_cores: 1, memory_mb: 2, disk_gb: 3}}, arguments[0]);
                const box = document.createElement("div");
                box.innerHTML = resourceCard("workspace", resource);
                const failure = box.querySelector(".failure");
                return [stateLabel(resource), pillClass(stateLabel(resource)),
                        [...box.querySelectorAll("button")].map((b) => b.textContent),
                        failure ? failure.textContent : null];""", fields)
            self.assertEqual(got, [label, pill, buttons, failure], fields)
        # Deleted resources are dropped from the lists although they are fetched.
        self.assertEqual(self.js(
            "return [{status: 'Deleted'}, {state: 'Running'}, {status: {Deleted: {}}}].filter(notDeleted).length"), 1)
        # Every value placed into HTML is escaped.
        self.assertEqual(self.js("return escape(`<a href=\"x\">'&'</a>`)"),
                         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;")

    def test_8c_layout_at_1280_and_400_px(self):
        """The page at a desktop and at a phone width, kept as screenshots; the boxes the
        stylesheet sets are measured in the rendered page."""
        routes = fake_routes(projects=(), devices=[{"id": "d-1", "name": "laptop"}])
        full = fake_routes(
            projects=(("atlas", PROJECT), ("borealis", OTHER_PROJECT)),
            workspaces=[workspace(WS_A, "ws-a", "Ready"),
                        workspace(WS_FAILED, "ws-broken", {"Failed": {"reason": "probe"}},
                                  last_observation={"failure": {"reason": "The SSH probe got no answer from the guest."}})],
            deployments=[deployment(DEPLOY_BUILDING, "web", "Building"), deployment(DEPLOY_RUNNING, "api", "Running")],
            devices=[{"id": "d-1", "name": "laptop"}])
        full["GET /v1/deployments/" + DEPLOY_RUNNING + "/logs?tail_lines=100&max_bytes=65536"] = [
            200, {"bytes": list(LOG_TEXT.encode()), "truncated": False}]
        full["PUT /v1/workspaces/" + WS_A + "/desired-state"] = [409, {"error": {
            "code": "version_conflict", "message": "The Workspace changed meanwhile.", "request_id": OPERATION,
            "retryable": False}}]
        measured = {}
        try:
            with self.fake_node(routes):
                for width in (1280, 400):
                    self.viewport(width)
                    until(lambda: len(self.css(".choice")) == 2, what="the welcome view")
                    first, second = self.box(".choice:nth-child(1)"), self.box(".choice:nth-child(2)")
                    if width == 1280:
                        self.assertEqual(first["top"], second["top"], "two choices side by side")
                    else:
                        self.assertGreaterEqual(second["top"], first["bottom"], "the choices stacked")
                    self.shot("ui-%d-welcome.png" % width)
                self.viewport(1280)
                self.js("Object.assign(window.__fake.routes, arguments[0]);", full)
                self.click(lambda: self.by_id("refresh"), "Refresh")
                self.project_view("atlas")
                self.quiet()  # the log box stays until the next refresh
                self.press("Logs", "//article[@data-resource='%s']//" % DEPLOY_RUNNING)
                until(lambda: self.css("article .log"), what="the log box")
                shown = self.js("return window.__errorToastColours.length")
                self.press("Stop", "//article[@data-resource='%s']//" % WS_A)
                # An error toast is dark red with white text, as it was shown: it leaves on its own.
                toast = until(lambda: self.js("return window.__errorToastColours[arguments[0]]", shown),
                              what="the error toast")
                with self.subTest("an error toast at 1280 px"):
                    self.assertEqual(toast, [rgb("#a83232"), rgb("#ffffff")])
                with self.subTest("the page at 1280 px"):
                    self.check_wide_page()
                measured["1280"] = self.measure_action_button()
                self.shot("ui-1280-project.png", full_page=True)
                with self.subTest("the dialogs at 1280 px"):
                    self.check_dialogs(1280)

                self.viewport(400)
                with self.subTest("the page at 400 px"):
                    self.check_narrow_page()
                measured["400"] = self.measure_action_button()
                with self.subTest("the action buttons at 400 px"):
                    self.assertLess(measured["400"]["font"], measured["1280"]["font"], "smaller action buttons")
                    self.assertLess(measured["400"]["height"], measured["1280"]["height"], "smaller action buttons")
                self.shot("ui-400-project.png", full_page=True)
                with self.subTest("the dialogs at 400 px"):
                    self.check_dialogs(400)
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        print("\nscreenshots of the page: " + NODE.artifacts, file=sys.stderr)

    def measure_action_button(self):
        selector = "article[data-resource='%s'] .actions .button" % WS_A
        return {"font": float(self.style(selector, "font-size").rstrip("px")), "height": self.box(selector)["height"]}

    def check_wide_page(self):
        self.assertEqual(self.box(".topbar")["height"], 64)
        sidebar, content = self.box(".sidebar"), self.box("#content")
        self.assertEqual(sidebar["width"], 265)
        self.assertLessEqual(sidebar["right"], content["left"], "the sidebar beside the content")
        self.assertEqual(content["top"], sidebar["top"])
        with self.subTest("icons"):
            # Icons are inline SVG drawn at a real size, not glyphs a font may lack.
            for selector in ("#refresh", "#new-project", "#modal .modal-head button",
                             "[data-dialog=workspace]", "[data-dialog=deployment]"):
                size = self.js("""
                    const icon = document.querySelector(arguments[0] + " svg");
                    if (!icon) return null;
                    const r = icon.getBoundingClientRect();
                    return [r.width, r.height];""", selector)
                self.assertIsNotNone(size, selector + " has an SVG icon")
                if selector != "#modal .modal-head button":  # inside the closed dialog: not laid out
                    self.assertGreater(size[0], 0, selector)
                    self.assertGreater(size[1], 0, selector)
        with self.subTest("the log box"):
            # The log box: dark, monospace, at most 320 px high, and its long lines wrap.
            log = "article .log"
            self.assertEqual(self.style(log, "white-space"), "pre-wrap")
            self.assertIn("monospace", self.style(log, "font-family"))
            self.assertEqual(self.style(log, "max-height"), "320px")
            self.assertLessEqual(self.box(log)["height"], 320)
            self.assertEqual(self.style(log, "background-color"), rgb("#1d2733"))
            self.assertEqual(self.js("const e = document.querySelector(arguments[0]); return e.scrollWidth <= e.clientWidth",
                                     log), True, "no line runs out of the log box")
        with self.subTest("pills"):
            # Pills: colour by state, with a dot of the text's colour.
            pills = {"ready": "green", "running": "green", "failed": "red", "reconciling": "amber", "building": "amber",
                     "": None}
            tokens = {"green": ("#16794b", "#e8f6ef"), "red": ("#a83232", "#fff0ef"), "amber": ("#9a5e00", "#fff4db")}
            for pill, family in pills.items():
                colours = self.js("""
                    const probe = document.createElement("span");
                    probe.className = ("pill " + arguments[0]).trim();
                    probe.textContent = "x";
                    document.getElementById("content").append(probe);
                    const style = getComputedStyle(probe), dot = getComputedStyle(probe, "::before");
                    const result = [style.color, style.backgroundColor, dot.backgroundColor, dot.width];
                    probe.remove();
                    return result;""", pill)
                if family:
                    self.assertEqual(colours[:2], [rgb(tokens[family][0]), rgb(tokens[family][1])], pill)
                else:
                    self.assertEqual(colours[0], rgb("#697684"), "a grey pill")
                self.assertEqual(colours[2], colours[0], pill + ": the dot")
                self.assertNotEqual(colours[3], "auto", pill + ": the dot")
        self.assertTrue(self.js("const e = document.documentElement; return e.scrollWidth <= e.clientWidth"),
                        "nothing runs out sideways")

    def check_narrow_page(self):
        with self.subTest("the page's width"):
            self.assertTrue(self.js("const e = document.documentElement; return e.scrollWidth <= e.clientWidth"),
                            "nothing runs out sideways")
        self.assertEqual(self.box(".topbar")["height"], 56)
        sidebar, content = self.box(".sidebar"), self.box("#content")
        self.assertLessEqual(sidebar["bottom"], content["top"], "the sidebar above the content")
        self.assertFalse(self.css(".sidebar .note")[0].is_displayed())
        self.assertIn(self.style("#project-list", "overflow-x"), ("auto", "scroll"))
        links = self.js("return [...document.querySelectorAll('#project-list button')]"
                        ".map((b) => b.getBoundingClientRect().top)")
        self.assertEqual(len(links), 2)
        self.assertEqual(links[0], links[1], "the project list runs sideways")
        self.assertGreaterEqual(self.box(".project-head .actions")["top"], self.box(".project-head h1")["bottom"],
                                "the page head stacked")
        head = "article[data-resource='%s'] .resource-head " % WS_A
        self.assertGreaterEqual(self.box(head + ".pill")["top"], self.box(head + "strong")["bottom"],
                                "the resource card stacked")

    def check_dialogs(self, width):
        # The forms' dialog: 500 px wide where there is room, with fields two to a row.
        self.click(lambda: self.css("[data-dialog=workspace]")[0], "the Workspace button")
        self.dialog_form()
        modal = self.box("#modal")
        cpu, memory = self.box("#modal input[name=cpu]"), self.box("#modal input[name=memory]")
        if width == 1280:
            self.assertEqual(modal["width"], 500)
            self.assertEqual(cpu["top"], memory["top"], "a two-column field row")
            self.assertLess(cpu["right"], memory["left"])
        else:
            self.assertGreaterEqual(modal["left"], 0)
            self.assertLessEqual(modal["right"], width)
            self.assertGreaterEqual(memory["top"], cpu["bottom"], "one field a row")
        self.shot("ui-%d-workspace-form.png" % width)
        self.close_dialog()
        # The connection dialog: 760 px wide and at most 90 % of the viewport high.
        self.press("Connect", "//article[@data-resource='%s']//" % WS_A)
        form = until(lambda: self.css("#connection-form"), what="the connection form")[0]
        self.fill(form, {"host": "node.example.test", "user": "ops"})
        form.find_element("css selector", "button[type=submit]").click()
        until(lambda: self.css("#connect-config"), what="the connection steps")
        modal = self.box("#modal")
        self.assertEqual(self.style("#modal", "max-height"), "810px")
        self.assertLessEqual(modal["height"], 810)
        term, value = self.box("#modal .address-grid dt"), self.box("#modal .address-grid dd")
        if width == 1280:
            self.assertEqual(modal["width"], 760)
            self.assertLess(term["right"], value["left"], "the address grid in two columns")
        else:
            self.assertGreaterEqual(modal["left"], 0)
            self.assertLessEqual(modal["right"], width)
            self.assertGreaterEqual(value["top"], term["bottom"], "the address grid in one column")
        self.js("document.getElementById('connection-steps').scrollIntoView();")
        self.shot("ui-%d-connection.png" % width)
        self.click(lambda: self.css("#modal .modal-head button")[0], "Close")
        until(lambda: not self.by_id("modal").is_displayed(), what="the connection dialog closed")

    def node_data_shown(self, *words):
        """The words of the node's data that the page still shows anywhere (its rendered text)."""
        text = self.js("return document.body.innerText")
        return [word for word in words if word in text]

    def test_8d_a_401_ends_the_session_and_clears_the_page(self):
        """The node forgets the session (as when it expires): the next request answered
        401 brings the pairing form back, and nothing of the node stays on the page."""
        self.paired()
        until(lambda: "alpha" in self.project_names(), what="the project list")
        cookies = self.driver.get_cookies()
        self.assertEqual([c["name"] for c in cookies], ["calderix_session"])
        self.driver.delete_all_cookies()
        try:
            self.click(lambda: self.by_id("refresh"), "Refresh")
            until(lambda: "Your browser session expired." in self.text(), what="the expired view")
            self.assertEqual(self.project_names(), [])
            self.assertFalse(self.css(".sidebar")[0].is_displayed())
            self.assertFalse(self.by_id("logout").is_displayed())
            self.assertEqual(self.node_data_shown("alpha", "Node is healthy"), [])
            self.assertTrue([i for i in self.css("input[name=code]") if i.is_displayed()])
        finally:
            cookie = cookies[0]
            self.driver.add_cookie({key: cookie[key] for key in ("name", "value", "path", "httpOnly", "sameSite")})
        self.paired()
        until(lambda: "alpha" in self.project_names(), what="the project list with the session back")

    def test_8e_answers_of_an_ended_session_are_dropped(self):
        routes = fake_routes(workspaces=[workspace(WS_A, "ws-a", "Ready")])
        routes["PUT /v1/workspaces/" + WS_A + "/desired-state"] = [202, {
            "workspace_id": WS_A, "operation_id": OPERATION}]
        words = ("atlas", "ws-a", WS_A, OPERATION, "Node is healthy")
        # Expiry seen by polling while a dialog with the node's data is open.
        with self.subTest("expiry"), self.fake_node(routes):
            self.project_view("atlas")
            self.press("Stop", "//article[@data-resource='%s']//" % WS_A)
            until(lambda: "Workspace stopped accepted · resource " + WS_A in self.toasts(), what="the acceptance toast")
            self.press("Delete Project")
            until(lambda: "atlas" in self.by_id("modal-body").text, what="the delete dialog")
            self.route("GET /v1/health", 401, None)
            until(lambda: "Your browser session expired." in self.text(), what="the expired view")
            self.assertFalse(self.by_id("modal").is_displayed())
            self.assertEqual(self.project_names(), [])
            self.assertEqual(self.by_id("toast-region").text, "")
            self.assertEqual(self.node_data_shown(*words), [])
            self.assertEqual(len(self.css("#content form")), 1)
        # Lock UI while a refresh is on its way: its answer arrives after the lock.
        with self.subTest("lock"), self.fake_node(routes):
            self.project_view("atlas")
            self.js("window.__fake.holding.add('GET /v1/projects?limit=100');")
            self.click(lambda: self.by_id("refresh"), "Refresh")
            until(lambda: self.js("return window.__fake.waiting.length") > 0, what="a refresh held back")
            self.click(lambda: self.by_id("logout"), "Lock UI")
            until(lambda: "This browser is locked." in self.text(), what="the locked view")
            with self.subTest("at once"):
                self.assertEqual(self.project_names(), [])
            asked = len(self.calls())
            self.release("GET /v1/projects?limit=100")
            self.assertEqual(self.project_names(), [])
            self.assertIn("This browser is locked.", self.text())
            self.assertEqual(self.node_data_shown(*words), [])
            self.assertEqual(self.calls()[asked:], [], "nothing more asked of the node")

    def test_8f_a_late_answer_does_not_undo_the_operators_choice(self):
        """A refresh already on its way when the operator picks another Project loads the
        one shown before; its answer, arriving last, must not bring that Project back."""
        routes = fake_routes(projects=(("atlas", PROJECT), ("borealis", OTHER_PROJECT)))
        atlas = "GET /v1/projects/" + PROJECT
        with self.fake_node(routes):
            self.project_view("atlas")
            self.js("window.__fake.holding.add(arguments[0]);", atlas)
            self.click(lambda: self.by_id("refresh"), "Refresh")
            until(lambda: self.js("return window.__fake.waiting.length") > 0, what="the refresh of atlas held back")
            self.click(lambda: [b for b in self.css("#project-list button") if b.text.endswith("borealis")][0],
                       "borealis")
            self.project_view("borealis")
            self.release(atlas)
            self.assertEqual(self.js("return document.querySelector('#content h1').textContent"), "borealis")
            self.assertEqual(self.js("return document.querySelector('#project-list .active').lastElementChild"
                                     ".textContent"), "borealis")

    def test_8g_a_dialog_opened_as_another_closes_keeps_its_body(self):
        """A dialog's close event comes in a task after the one that closed it. A dialog opened
        in between (Escape, then a click on another button) keeps its body when that event comes."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        deployment_fields = ["name", "revision", "context", "dockerfile", "cpu", "memory"]
        with self.fake_node(fake_routes()):
            self.project_view("atlas")
            # The Workspace dialog is closed and the Deployment dialog opened in one task, so the
            # close event is necessarily dispatched after the second one opened: closed as the
            # page's buttons close it, and as Escape does (cancel, then close).
            for how in ("close", "requestClose"):
                with self.subTest(how), self.dialog_closed_after():
                    self.click(lambda: self.css("[data-dialog=workspace]")[0], "the Workspace button")
                    self.dialog_form()
                    seen = self.driver.execute_async_script("""
                        const [how, done] = arguments;
                        const dialog = document.getElementById("modal");
                        if (typeof dialog[how] !== "function") return done(null);
                        // Listeners run in the order they were added: the page's own has run by now.
                        dialog.addEventListener("close", () => done({
                          open: dialog.open,
                          title: document.getElementById("modal-title").textContent,
                          fields: [...document.querySelectorAll("#modal-body input")].map((i) => i.name)}),
                          {once: true});
                        dialog[how]();
                        document.querySelector("[data-dialog=deployment]").click();
                    """, how)
                    if seen is None:
                        self.skipTest("this Chromium has no dialog." + how)
                    self.assertEqual(seen, {"open": True, "title": "Create a Deployment", "fields": deployment_fields})
                    self.assertEqual(self.js("return document.getElementById('modal').open"), True)
            # The real key: the dialog closes by itself, its body goes, and the next one comes up whole.
            with self.subTest("Escape"), self.dialog_closed_after():
                self.click(lambda: self.css("[data-dialog=workspace]")[0], "the Workspace button")
                self.dialog_form()
                ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
                until(lambda: not self.by_id("modal").is_displayed(), what="the dialog closed by Escape")
                until(lambda: self.js("return document.getElementById('modal-body').childElementCount") == 0,
                      what="the closed dialog's body emptied")
                self.click(lambda: self.css("[data-dialog=deployment]")[0], "the Deployment button")
                form = self.dialog_form()
                self.assertEqual(self.by_id("modal-title").text, "Create a Deployment")
                self.assertEqual([i.get_attribute("name") for i in form.find_elements("css selector", "input")],
                                 deployment_fields)

    @contextlib.contextmanager
    def dialog_closed_after(self):
        """Closes the dialog after the block, also when the block failed with the dialog open."""
        try:
            yield
        finally:
            self.js("const dialog = document.getElementById('modal'); if (dialog.open) dialog.close();")
            until(lambda: not self.by_id("modal").is_displayed(), what="the dialog closed")

    def test_9_lock_ui_forgets_the_session(self):
        self.paired()
        until(lambda: "alpha" in self.project_names(), what="the project list")
        violations = [e for e in self.console()
                      if "Content Security Policy" in e["message"] or "Refused to" in e["message"]]
        self.assertEqual(violations, [])
        self.by_id("logout").click()
        until(lambda: "This browser is locked." in self.text(), what="locked view")
        self.assertFalse(self.by_id("logout").is_displayed())
        # Only the pairing form is left: no Project name in the sidebar or anywhere else.
        self.assertEqual(self.project_names(), [])
        self.assertFalse(self.css(".sidebar")[0].is_displayed())
        self.assertEqual(self.node_data_shown("alpha", "Node is healthy"), [])
        self.assertEqual(self.driver.get_cookies(), [])
        self.open_ui()
        until(lambda: [i for i in self.css("input[name=code]") if i.is_displayed()], what="pairing form after lock")


class Result(unittest.TextTestResult):
    """Names each case as the step under way, and stops the run at the first step that did not
    end: every later one would wait on the same browser."""

    def startTest(self, test):
        PROGRESS.begin(test.id().rsplit(".", 1)[-1])
        super().startTest(test)

    def addError(self, test, err):
        super().addError(test, err)
        self._stop_if_stuck(err)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._stop_if_stuck(err)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self._stop_if_stuck(err)

    def _stop_if_stuck(self, err):
        if err is not None and issubclass(err[0], StepTimedOut):
            self.stop()


def run_cases(suite, stream):
    return unittest.TextTestRunner(stream=stream, verbosity=2, resultclass=Result).run(suite)


def guard():
    """Ends the process, its children first, once the run has made no progress for GUARD
    seconds: the last way out of a step that something other than a bounded wait or call holds."""
    while PROGRESS.idle() < GUARD:
        time.sleep(1)
    print("\nno progress for %d s at: %s; the threads stand at:" % (GUARD, PROGRESS.step()), file=sys.stderr)
    faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
    with contextlib.suppress(Exception):
        report("the guard ends the run")
    if NODE is not None:
        NODE.kill()
        shutil.rmtree(NODE.tmp, ignore_errors=True)
    sys.stderr.flush()
    os._exit(1)


def interrupted(signum, _frame):
    # Raised where the main thread stands, so that the children are stopped on the way out;
    # unittest records any other exception as a case's error and goes on.
    raise KeyboardInterrupt("signal %d" % signum)


def run(args):
    global NODE
    signal.signal(signal.SIGTERM, interrupted)
    threading.Thread(target=guard, name="guard", daemon=True).start()
    if NO_NETWORK_OF_ITS_OWN is None:
        print("network: a namespace of its own with only lo, which the host's address changes cannot reach",
              file=sys.stderr)
    elif args.dockerd_lock:
        print("network: the host's, as no namespace of its own can be made here (%s); CTest keeps the tests "
              "that start dockerd from running beside this one (RESOURCE_LOCK real_dockerd)" % NO_NETWORK_OF_ITS_OWN,
              file=sys.stderr)
    else:
        # The build was configured where a namespace could be made, and took no lock.
        print("network: the host's, as no namespace of its own can be made here (%s), and nothing keeps the "
              "tests that start dockerd from running beside this one: configure the build where it runs, so that "
              "CTest takes their lock (RESOURCE_LOCK real_dockerd)" % NO_NETWORK_OF_ITS_OWN, file=sys.stderr)
    NODE = Node(args.artifacts)
    try:
        NODE.start(args.daemon, args.standin)
        if NODE.start_browser() is None:
            print("SKIP: Chromium cannot start on this machine", file=sys.stderr)
            return SKIP
        loader = unittest.defaultTestLoader
        if args.tests:  # some cases by name, in the order given (the later real-node cases need test_1's pairing)
            suite = loader.loadTestsFromNames(args.tests, sys.modules[__name__].Browser)
        else:
            suite = loader.loadTestsFromTestCase(Browser)
        result = run_cases(suite, sys.stderr)
        if result.shouldStop:
            print("the run stopped at its first step that did not end (%s): %d of %d cases ran" % (
                PROGRESS.stopped, result.testsRun, suite.countTestCases()), file=sys.stderr)
        print("screenshots of this run: " + os.path.abspath(args.artifacts), file=sys.stderr)
        if not result.wasSuccessful():
            print(NODE._output(NODE.daemon_log)[-4000:], file=sys.stderr)
        return 0 if result.wasSuccessful() else 1
    except KeyboardInterrupt as stop:
        print("interrupted (%s) at: %s" % (stop, PROGRESS.step()), file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the children are being stopped already
        NODE.stop()


if __name__ == "__main__":
    # The build asks whether this machine gives a run a network namespace of its own: where it
    # does not, CTest keeps the tests that start dockerd from running beside this one.
    if sys.argv[1:] == ["--probe-network"]:
        sys.exit(0 if own_network() is None else 1)
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--dockerd-lock", action="store_true",
                        help="CTest keeps the tests that start dockerd from running beside this one")
    parser.add_argument("tests", nargs="*", help="names of the cases to run (default: all)")
    arguments = parser.parse_args()
    HOST_NETWORK = os.readlink("/proc/self/ns/net")
    try:
        NO_NETWORK_OF_ITS_OWN = own_network()
    except OSError as error:
        sys.exit("cannot set up the run's own network namespace: %s" % error)
    sys.exit(run(arguments))
