#!/usr/bin/env python3
"""The browser application in a real headless Chromium.

Starts the stand-in Incus and a daemon served from the four explicit Incus
options, opens the UI at its printed origin and drives it as an operator
would. The daemon, the stand-in and the browser are always stopped. Exits
with 77 (a CTest skip) only when Chromium itself cannot be started.
"""
import argparse
import contextlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

SKIP = 77
ARGS = None
NODE = None  # the running Node of this run


def wait_for(predicate, timeout=20.0, what="condition"):
    """Polls until predicate() is truthy; the value, or AssertionError on the limit."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except Exception as error:  # an element redrawn under the query: ask again
            if type(error).__name__ != "StaleElementReferenceException":
                raise
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Node:
    """The stand-in Incus, the daemon and the browser of one run."""

    def __init__(self, daemon, standin, screenshot):
        self.tmp = tempfile.mkdtemp(prefix="calderix-ui-")
        self.screenshot = screenshot
        self.processes = []
        self.driver = None
        self.other = None
        os.chmod(self.tmp, 0o700)
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime, 0o700)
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
        _, log = self._spawn([sys.executable, standin, "--socket", self.incus_socket,
                              "--control", os.path.join(self.tmp, "control.sock"), "--keys", keys], "incus")
        wait_for(lambda: "ready" in self._output(log), what="the stand-in Incus")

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

        url = wait_for(origin, what="the daemon's UI line")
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
        """The driver, or None when Chromium cannot start here."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--no-first-run", "--user-data-dir=" + os.path.join(self.tmp, "profile")):
            options.add_argument(flag)
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        driver_path = shutil.which("chromedriver")
        if not binary or not driver_path:
            return None
        options.binary_location = binary
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(driver_path), options=options)
        except Exception:  # the browser could not start: no display, no sandbox, broken install
            traceback.print_exc()
            return None
        self.driver.set_script_timeout(30)
        return self.driver

    def stop(self):
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
        if self.other is not None:
            self.other.shutdown()
            self.other.server_close()
        for process, log in reversed(self.processes):
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class UiCase(unittest.TestCase):
    """Helpers over the one browser of the run."""

    @property
    def driver(self):
        return NODE.driver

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
        return wait_for(lambda: [b for b in self.xpath(scope + "button") if b.text.strip() == text and b.is_displayed()],
                        what="button " + text)[0]

    def text(self):
        return self.by_id("content").text

    def console(self):
        return self.driver.get_log("browser")

    def drain(self):
        if not hasattr(self, "_sent"):
            self._sent, self._extra, self._order = {}, {}, []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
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

    def sent(self, method, path_part, count=1):
        """The last request of `method` whose URL holds `path_part` since the last mark, once `count` were seen."""
        def find():
            found = [r for r in self.requests() if r["method"] == method and path_part in r["url"]]
            return found if len(found) >= count else None
        request = wait_for(find, what=method + " " + path_part)[-1]
        if method != "GET" and "origin" not in request["headers"]:
            time.sleep(0.3)  # the headers the network stack adds are reported a moment later
            request = [r for r in self.requests() if r["method"] == method and path_part in r["url"]][-1]
        return request

    def open_ui(self):
        self.driver.get(NODE.origin + "/ui/")
        wait_for(lambda: self.driver.execute_script("return document.readyState") == "complete")

    def paired(self):
        self.open_ui()
        wait_for(lambda: self.by_id("logout").is_displayed(), what="paired view")

    def dialog_form(self):
        wait_for(lambda: self.by_id("modal").is_displayed(), what="the dialog")
        return wait_for(lambda: self.css("#modal-body form"), what="the dialog form")[0]

    def fill(self, form, values):
        for name, value in values.items():
            box = form.find_element("name", name)
            box.clear()
            if value:
                box.send_keys(value)

    def form_error(self):
        boxes = wait_for(lambda: [b for b in self.css("#modal .form-error") if b.text], what="a form error")
        return boxes[0].text

    def close_dialog(self):
        self.button("Cancel").click()
        wait_for(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")

    def toasts(self):
        return self.by_id("toast-region").text

    def alert(self):
        try:
            return self.driver.switch_to.alert
        except Exception:
            return None

    def select(self, name):
        self.open_ui()
        wait_for(lambda: self.driver.execute_script("""
            const link = [...document.querySelectorAll("#project-list button")]
              .find((b) => b.lastElementChild.textContent === arguments[0]);
            if (link) link.click();
            return !!link;""", name), what="project " + name)
        wait_for(lambda: self.css("#content h1") and self.css("#content h1")[0].text == name, what="project view " + name)



class Browser(UiCase):
    def test_1_loads_without_csp_violation_and_pairs(self):
        self.open_ui()
        wait_for(lambda: [i for i in self.css("input[name=code]") if i.is_displayed()], what="pairing form")
        self.assertEqual(self.by_id("health-label").text, "Pair this browser")
        violations = [e for e in self.console()
                      if "Content Security Policy" in e["message"] or "Refused to" in e["message"]]
        self.assertEqual(violations, [])

        code_input = self.css("input[name=code]")[0]
        # Pasted with blanks and a line break, then Enter: one pairing request only.
        code_input.send_keys("  " + NODE.pairing_code().strip() + " \n\n")
        wait_for(lambda: self.by_id("logout").is_displayed(), what="paired view")
        time.sleep(0.5)  # a second pairing answer would come back within this
        self.assertTrue(self.by_id("logout").is_displayed())
        self.assertEqual(len([r for r in self.requests() if r["method"] == "POST"]), 1)
        self.assertFalse(os.path.exists(NODE.pairing_file))
        # A reload resumes the session without a new code.
        self.open_ui()
        wait_for(lambda: self.by_id("logout").is_displayed(), what="paired view after reload")


    def test_2_creates_a_git_and_an_empty_project(self):
        self.paired()
        wait_for(lambda: "What are you building?" in self.text(), what="welcome view")
        self.mark()
        self.css("[data-dialog=git-project]")[0].click()
        self.assertEqual(self.by_id("modal-title").text, "Connect a Git repository")
        form = self.dialog_form()
        self.fill(form, {"name": "beta", "repository_url": "https://git.example.test/team/app.git"})
        form.find_element("css selector", "button[type=submit]").click()
        wait_for(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")
        post = self.sent("POST", "/ui/api/v1/projects")
        self.assertEqual(json.loads(post["body"]), {"name": "beta", "source": {
            "kind": "git", "repository_url": "https://git.example.test/team/app.git",
            "reference": {"kind": "default_branch"}}})
        self.assertRegex(post["headers"]["idempotency-key"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertRegex(post["headers"]["x-csrf-token"], r"^\S{16,}$")
        self.assertEqual(post["headers"]["origin"], NODE.origin)
        wait_for(lambda: "Git · https://git.example.test/team/app.git" in self.text(), what="the Git Project")

        self.mark()
        self.by_id("new-project").click()
        self.assertEqual(self.by_id("modal-title").text, "Create an empty Project")
        form = self.dialog_form()
        self.fill(form, {"name": "alpha"})
        form.find_element("css selector", "button[type=submit]").click()
        wait_for(lambda: "Empty Project" in self.text(), what="the empty Project selected")
        post = self.sent("POST", "/ui/api/v1/projects")
        self.assertEqual(json.loads(post["body"]), {"name": "alpha"})
        self.assertEqual(post["headers"]["origin"], NODE.origin)
        wait_for(lambda: "Project creation accepted · resource " in self.toasts(), what="acceptance toast")
        names = [b.text for b in self.css("#project-list button")]
        self.assertEqual(sorted(n.split("\n")[-1] for n in names), ["alpha", "beta"])

    def test_3_workspace_form_refuses_a_private_key_and_no_keys(self):
        self.select("alpha")
        self.mark()
        self.button("＋ Workspace").click()
        form = self.dialog_form()
        keys = form.find_element("name", "ssh_keys")
        keys.send_keys("ssh-ed25519 AAAA you@laptop\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----")
        form.find_element("css selector", "button[type=submit]").click()
        self.assertEqual(self.form_error(), "Private keys are never accepted or uploaded.")
        keys.clear()
        keys.send_keys("  \n\n")
        form.find_element("css selector", "button[type=submit]").click()
        wait_for(lambda: self.form_error().startswith("Add a public SSH key"), what="no-key error")
        self.assertEqual(self.form_error(), "Add a public SSH key, or pair this computer first with calderix device pair "
                                            "or the Pair this computer link.")
        self.assertEqual(self.changes(), [])

        keys.send_keys(NODE.public_key())
        form.find_element("css selector", "button[type=submit]").click()
        wait_for(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")
        post = self.sent("POST", "/workspaces")
        self.assertEqual(json.loads(post["body"]), {
            "name": "dev", "resources": {"cpu_cores": 2, "memory_mb": 2048, "disk_gb": 20},
            "containers_enabled": False, "user_ssh_keys": [NODE.public_key()]})
        wait_for(lambda: "2 CPU · 2048 MB · 20 GB · generation" in self.text(), what="the Workspace card")
        self.driver.save_screenshot(NODE.screenshot)

    def test_4_deployment_form_refuses_a_short_revision_before_any_request(self):
        self.select("alpha")
        self.mark()
        self.button("＋ Deployment").click()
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
        card = wait_for(lambda: self.css("article.resource"), what="the Workspace card")[0]
        workspace_id = card.get_attribute("data-resource")
        target = NODE.origin + "/ui/api/v1/workspaces/" + workspace_id + "/desired-state"
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": [target]})
        self.mark()
        try:
            self.button("Delete", "//article//").click()
            alert = wait_for(lambda: self.alert(), what="the delete confirmation")
            self.assertEqual(alert.text, "Permanently delete Workspace “dev”?")
            alert.accept()
            replay = wait_for(lambda: [t for t in self.css(".toast.replay")], what="the replay toast")[0]
        finally:
            self.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        first = self.sent("PUT", "/desired-state")
        key = first["headers"]["idempotency-key"]
        self.assertEqual(replay.text, "A Workspace deleted may have reached the node. Request key " + key +
                         ". Replay same request")
        self.assertRegex(first["headers"]["if-match"], r'^"\d+"$')
        replay.find_element("css selector", "button").click()
        wait_for(lambda: "Workspace deleted replayed · " in self.toasts(), what="the replayed toast")
        second = self.sent("PUT", "/desired-state", count=2)
        self.assertEqual(second["headers"]["idempotency-key"], key)
        self.assertEqual(second["headers"]["if-match"], first["headers"]["if-match"])
        self.assertEqual(json.loads(second["body"]), {"desired_state": "Deleted"})
        self.assertFalse(self.css(".toast.replay"))

    def test_6_delete_project_asks_for_its_exact_name(self):
        self.select("beta")
        self.button("Delete Project").click()
        self.assertEqual(self.by_id("modal-title").text, "Delete Project")
        form = self.dialog_form()
        self.fill(form, {"confirmation": "Beta"})
        form.find_element("css selector", "button[type=submit]").click()
        self.assertEqual(self.form_error(), "Enter the exact Project name to confirm deletion.")
        self.mark()
        self.fill(form, {"confirmation": "beta"})
        form.find_element("css selector", "button[type=submit]").click()
        wait_for(lambda: not self.by_id("modal").is_displayed(), what="dialog closed")
        post = self.sent("POST", "/delete")
        self.assertEqual(json.loads(post["body"]), {})
        self.assertNotIn("if-match", post["headers"])
        wait_for(lambda: "beta" not in self.by_id("project-list").text, what="beta gone from the list")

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
        wait_for(lambda: self.css("#project-list button"), what="the project list")
        self.assertNotIn("intruder", self.by_id("project-list").text)

    def test_8_connection_dialog(self):
        self.open_ui()
        wait_for(lambda: self.css("#project-list button"), what="the project list")
        project = "11111111-2222-4333-8444-555555555555"
        ws_a = "aaaaaaaa-0000-4000-8000-000000000001"
        ws_b = "bbbbbbbb-0000-4000-8000-000000000002"
        # Two Ready Workspaces whose access answers come late for A and at once for B.
        self.driver.execute_script("""
            stopPolling();
            state.project = {id: arguments[0], name: "p"};
            state.workspaces = [{id: arguments[1], name: "ws-a", status: "Ready"},
                                {id: arguments[2], name: "ws-b", status: "Ready"}];
            const real = window.fetch;
            const answer = (value, delay) => new Promise((resolve) => setTimeout(() =>
                resolve(new Response(JSON.stringify(value), {status: 200})), delay));
            window.fetch = (url, options) => {
              if (url.includes(arguments[1] + "/access"))
                return answer({hostname: "10.9.0.1", ssh: {user: "dev", port: 22, host_key_fingerprint: "SHA256:aaa"}}, 800);
              if (url.includes(arguments[2] + "/access"))
                return answer({hostname: "10.9.0.2", ssh: {user: "dev", port: 2222, host_key_fingerprint: "SHA256:bbb"}}, 0);
              if (url.endsWith("/v1/device-keys"))
                return answer([{id: "d-1", name: "laptop"}, {id: "d-2", name: "desk"}], 0);
              return real(url, options);
            };
            openConnection(arguments[1]);
            openConnection(arguments[2]);
        """, project, ws_a, ws_b)
        wait_for(lambda: "Show connection steps" in self.by_id("modal").text, what="the dialog form")
        time.sleep(1.2)  # A's answers arrive after B's and must be ignored
        body = self.by_id("modal").text
        self.assertEqual(self.by_id("modal-title").text, "Connect to ws-b")
        self.assertIn("10.9.0.2:2222", body)
        self.assertNotIn("10.9.0.1", body)
        links = [a.get_attribute("href") for a in self.css("#modal .device-row a")]
        self.assertEqual(links, ["calderix://workspace/" + ws_b + "?action=terminal&device=d-1",
                                 "calderix://workspace/" + ws_b + "?action=code&device=d-1",
                                 "calderix://workspace/" + ws_b + "?action=terminal&device=d-2",
                                 "calderix://workspace/" + ws_b + "?action=code&device=d-2"])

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
        config = wait_for(lambda: self.css("#connect-config"), what="the steps")[0]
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
            "Host calderix-" + ws_b,
            "  HostName 10.9.0.2",
            "  User dev",
            "  Port 2222",
            "  ProxyJump calderix-node",
            '  IdentityFile "C:\\\\keys\\\\\\"ws\\""',
            "  IdentitiesOnly yes",
            "  ForwardAgent no",
            "  StrictHostKeyChecking ask"]))
        self.assertEqual(self.by_id("connect-ssh").get_attribute("textContent"), "ssh calderix-" + ws_b)
        self.assertEqual(self.by_id("connect-code").get_attribute("textContent"),
                         "code --remote ssh-remote+calderix-" + ws_b + " /home/calderix/workspace/" + project)
        self.assertFalse(self.css("#connection-form .form-error"))
        # The values are offered again for the next Workspace.
        self.driver.execute_script("openConnection(arguments[0]);", ws_a)
        wait_for(lambda: self.css("#connection-form"), what="the second dialog")
        self.assertEqual(self.by_id("connection-form").find_element("name", "host").get_attribute("value"), "fd42:1::5")

    def test_8b_states_labels_and_actions(self):
        self.paired()
        wait_for(lambda: self.css("#project-list button"), what="the project list")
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
            got = self.driver.execute_script("""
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
        self.assertEqual(self.driver.execute_script(
            "return [{status: 'Deleted'}, {state: 'Running'}, {status: {Deleted: {}}}].filter(notDeleted).length"), 1)
        # Every value placed into HTML is escaped.
        self.assertEqual(self.driver.execute_script("return escape(`<a href=\"x\">'&'</a>`)"),
                         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;")

    def test_9_lock_ui_forgets_the_session(self):
        self.paired()
        violations = [e for e in self.console()
                      if "Content Security Policy" in e["message"] or "Refused to" in e["message"]]
        self.assertEqual(violations, [])
        self.by_id("logout").click()
        wait_for(lambda: "This browser is locked." in self.text(), what="locked view")
        self.assertFalse(self.by_id("logout").is_displayed())
        self.assertEqual(self.driver.get_cookies(), [])
        self.open_ui()
        wait_for(lambda: [i for i in self.css("input[name=code]") if i.is_displayed()], what="pairing form after lock")


def run(args):
    global NODE
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("python3-selenium is missing: run scripts/setup.sh", file=sys.stderr)
        return 1
    NODE = Node(args.daemon, args.standin, args.screenshot)
    try:
        if NODE.start_browser() is None:
            print("SKIP: Chromium cannot start on this machine", file=sys.stderr)
            return SKIP
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Browser)
        result = unittest.TextTestRunner(verbosity=2, failfast=False).run(suite)
        if not result.wasSuccessful():
            print(NODE._output(NODE.daemon_log)[-4000:], file=sys.stderr)
        return 0 if result.wasSuccessful() else 1
    finally:
        NODE.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--screenshot", required=True)
    ARGS = parser.parse_args()
    sys.exit(run(ARGS))
