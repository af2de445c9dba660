#!/usr/bin/env python3
"""docs/api.md against a serving daemon.

The node: `calderixd init` against the stand-in Incus on a temporary state
directory, then `calderixd` serving it with the stand-in Docker Engine as its
Docker socket, the stand-in docker CLI with its buildx plugin, and a `git`
that serves the examples' HTTPS repository from a local one. The stand-in
Incus holds every request of the Workspace reconciler, so that a Workspace
stays where the API put it while the examples look at it.

Every console example of the reference is run with bash and the real curl,
with the shell variables of the earlier ones (SOCK is the API socket, RUN the
runtime directory; an info-string word NAME=member sets NAME from that member
of the example's answer). The examples run in document order, except that one
marked after=STEP waits until the one marked step=STEP has run (see
`story_order`). An example whose expected output starts with a status line is
compared as an HTTP answer (see `compare_answer`); any other output line by
line, "…" standing for any text. The route table is also compared with the
routes the daemon serves, and every route must have an example; the table of
error codes with the errors the sources declare.

Every process is stopped and every directory removed on every path.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import doc_examples  # noqa: E402
import standin_http  # noqa: E402

ARGS = None
# What differs from run to run inside a text: identifiers and image digests.
UUID_IN_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|sha256:[0-9a-f]{64}")
# Headers whose presence the reference must show whenever the daemon sends them.
SHOWN_HEADERS = ("location", "etag", "retry-after", "content-type")
REPOSITORY_URL = "https://git.example.com/team/app.git"


def reference():
    return os.path.join(ARGS.source, "docs", "api.md")


# --- the node ----------------------------------------------------------------

class Node:
    """The stand-ins and the daemon of one run, in a private temporary directory."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="calderix-api-doc-")
        os.chmod(self.tmp, 0o700)
        self.children = []
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def _spawn(self, argv, name, env=None):
        log = open(self.path(name + ".log"), "w+b")
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                   start_new_session=True)
        self.children.append((process, log))
        return process, log

    @staticmethod
    def output(log):
        log.flush()
        log.seek(0)
        return log.read().decode("utf-8", "replace")

    def _wait_for(self, log, text, process, limit=60.0):
        end = time.monotonic() + limit
        while text not in self.output(log):
            if process.poll() is not None:
                raise AssertionError("ended before printing %r:\n%s" % (text, self.output(log)))
            if time.monotonic() > end:
                raise AssertionError("no %r within %d s:\n%s" % (text, limit, self.output(log)))
            time.sleep(0.05)

    def control(self, which, command):
        # A bound only a stand-in that never answers meets, however loaded the machine.
        return standin_http.ask(self.path(which + "-control.sock"), command, timeout=60)

    def _start(self):
        os.mkdir(self.path("keys"))
        incus, incus_log = self._spawn([sys.executable, ARGS.incus_standin, "--socket", self.path("incus.sock"),
                                        "--control", self.path("incus-control.sock"), "--keys", self.path("keys")],
                                       "incus")
        self._wait_for(incus_log, "ready", incus)
        docker, docker_log = self._spawn([sys.executable, ARGS.docker_standin, "--socket", self.path("docker.sock"),
                                          "--control", self.path("docker-control.sock")], "docker")
        self._wait_for(docker_log, "ready", docker)
        # The Services' containers report themselves healthy at once.
        self.control("docker", {"cmd": "set", "health": [
            {"image": "postgres:18-alpine", "status": "healthy", "after": 0},
            {"image": "redis:8-alpine", "status": "healthy", "after": 0}]})
        self._docker_cli()
        self._repository()

        env = {"PATH": self.path("bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp,
               "LANG": "C.UTF-8"}
        init = subprocess.run([ARGS.daemon, "--state-dir", self.path("state"), "--incus-socket",
                               self.path("incus.sock"), "init"], env=env, capture_output=True, text=True, timeout=120)
        if init.returncode != 0:
            raise AssertionError("init failed:\n" + init.stdout + init.stderr)
        # From here on the reconciler's Incus requests wait: a Workspace
        # stays where the API put it.
        self.control("incus", {"cmd": "fault", "rule": {"path": "/1.0*", "head_delay": 3600, "times": -1}})

        env.update({"CALDERIX_DOCKER_SOCKET": self.path("docker.sock"),
                    "CALDERIX_DOCKER_EXECUTABLE": self.path("cli", "docker"),
                    "CALDERIX_BUILDX_PLUGIN_DIR": self.path("cli", "cli-plugins")})
        self.daemon, self.daemon_log = self._spawn(
            [ARGS.daemon, "--state-dir", self.path("state"), "--runtime-dir", self.path("run")], "daemon", env)
        self._wait_for(self.daemon_log, "code=daemon_listening", self.daemon)
        self.socket = self.path("run", "calderixd.sock")

    def _docker_cli(self):
        """The stand-in docker CLI: a launcher with this run's paths, and the plugin file."""
        os.makedirs(self.path("cli", "cli-plugins"))
        os.makedirs(self.path("cli", "rules", "next"))
        os.makedirs(self.path("cli", "rules", "mode"))
        with open(self.path("cli", "cli-plugins", "docker-buildx"), "w") as file:
            file.write("#!/bin/sh\nexit 1\n")
        os.chmod(self.path("cli", "cli-plugins", "docker-buildx"), 0o700)
        open(self.path("cli", "runs.log"), "w").close()
        settings = {"log": self.path("cli", "runs.log"), "rules": self.path("cli", "rules"),
                    "engine_socket": self.path("docker.sock"), "engine_control": self.path("docker-control.sock")}
        launcher = ("#!%s\nimport json, runpy\nSETTINGS = json.loads(%s)\nrunpy.run_path(%s, init_globals="
                    "{\"SETTINGS\": SETTINGS}, run_name=\"__main__\")\n"
                    % (sys.executable, json.dumps(json.dumps(settings)), json.dumps(ARGS.docker_cli_standin)))
        with open(self.path("cli", "docker"), "w") as file:
            file.write(launcher)
        os.chmod(self.path("cli", "docker"), 0o755)

    def _repository(self):
        """The examples' repository, made the same way every run so its commit is always the same."""
        repo = self.path("repo")
        os.makedirs(repo)
        with open(os.path.join(repo, "Dockerfile"), "w") as file:
            file.write("FROM busybox\nCOPY app /app\nCMD [\"/app\"]\n")
        with open(os.path.join(repo, "app"), "w") as file:
            file.write("#!/bin/sh\necho hello\n")
        git = shutil.which("git")
        fixed = dict(os.environ, GIT_AUTHOR_NAME="Example", GIT_AUTHOR_EMAIL="example@example.com",
                     GIT_COMMITTER_NAME="Example", GIT_COMMITTER_EMAIL="example@example.com",
                     GIT_AUTHOR_DATE="2025-01-01T00:00:00Z", GIT_COMMITTER_DATE="2025-01-01T00:00:00Z",
                     GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        for command in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "first"]):
            subprocess.run([git, "-C", repo] + command, env=fixed, check=True, capture_output=True)
        self.commit = subprocess.run([git, "-C", repo, "rev-parse", "HEAD"], env=fixed, check=True,
                                     capture_output=True, text=True).stdout.strip()
        # The daemon's git, first on its PATH: the Project's HTTPS location
        # is fetched from the local repository instead of the network.
        os.makedirs(self.path("bin"))
        with open(self.path("bin", "git"), "w") as file:
            file.write("#!/bin/sh\nfor a do\n  shift\n  [ \"$a\" = '%s' ] && a='file://%s'\n  set -- \"$@\" \"$a\"\n"
                       "done\nexec '%s' \"$@\"\n" % (REPOSITORY_URL, repo, git))
        os.chmod(self.path("bin", "git"), 0o700)

    def stop(self):
        # The daemon first, while the stand-ins still answer; then the rest.
        for process, log in reversed(self.children):
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- comparing an answer with the reference -----------------------------------

def split_answer(lines):
    """(status line, [(name, value)], body text) of an HTTP answer's lines."""
    lines = [line.rstrip("\r") for line in lines]
    status = lines[0] if lines else ""
    headers = []
    index = 1
    while index < len(lines) and lines[index] != "":
        name, _, value = lines[index].partition(":")
        headers.append((name.strip().lower(), value.strip()))
        index += 1
    body = "\n".join(lines[index + 1:]).strip()
    return status, headers, body


def same_text(expected, actual, pairs=None):
    """Equal, identifiers aside: a UUID (or image digest) in the reference stands for any other.

    Each (shown, sent) pair of identifiers is added to `pairs` when given.
    """
    pattern = "^" + ("(%s)" % UUID_IN_TEXT.pattern).join(
        re.escape(part) for part in UUID_IN_TEXT.split(expected)) + "$"
    match = re.match(pattern, actual)
    if match is not None and pairs is not None:
        pairs.extend(zip(UUID_IN_TEXT.findall(expected), match.groups()))
    return match is not None


def same_value(expected, actual, key, loose, where, pairs=None):
    """Whether the answer's JSON value has the reference's shape and values.

    Objects have the same members in the same order. Values are equal, but
    a UUID stands for any UUID, a time (a member ending in "_ms") for any
    integer, and the members named in `loose` (states that move on while the
    examples run) for any value.
    """
    if key in loose:
        return []
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return ["%s: an object was expected, not %s" % (where, json.dumps(actual))]
        if list(expected) != list(actual):
            return ["%s: members %s, expected %s" % (where, list(actual), list(expected))]
        problems = []
        for name in expected:
            problems += same_value(expected[name], actual[name], name, loose, where + "." + name, pairs)
        return problems
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(expected) != len(actual):
            return ["%s: %s, expected %s" % (where, json.dumps(actual), json.dumps(expected))]
        problems = []
        for index, (e, a) in enumerate(zip(expected, actual)):
            problems += same_value(e, a, key, loose, "%s[%d]" % (where, index), pairs)
        return problems
    if key.endswith("_ms") and isinstance(expected, int) and not isinstance(expected, bool):
        return [] if isinstance(actual, int) and not isinstance(actual, bool) else ["%s: not a time" % where]
    if isinstance(expected, str) and isinstance(actual, str) and same_text(expected, actual, pairs):
        return []
    if expected == actual and type(expected) is type(actual):
        return []
    return ["%s: %s, expected %s" % (where, json.dumps(actual), json.dumps(expected))]


def compare_answer(expected_lines, output, loose, pairs=None):
    """The differences between the reference's answer and curl's output of the daemon's.

    The (shown, sent) pairs of identifiers are added to `pairs` when given.
    """
    status, headers, body = split_answer(expected_lines)
    actual_lines = output.replace("\r\n", "\n").split("\n")
    a_status, a_headers, a_body = split_answer(actual_lines)
    problems = []
    if status != a_status:
        problems.append("status %r, expected %r" % (a_status, status))
    a_values = dict(a_headers)
    shown = dict(headers)
    for name, value in headers:
        if name not in a_values:
            problems.append("no %s header" % name)
        elif not same_text(value, a_values[name], pairs):
            problems.append("%s: %r, expected %r" % (name, a_values[name], value))
    for name in SHOWN_HEADERS:
        if name in a_values and name not in shown:
            problems.append("the answer has a %s header the reference does not show" % name)
    if (body or a_body) and not body.startswith(("{", "[")):
        # A plain-text answer (the browser listener's refusals of a body).
        if not doc_examples.lines_match(body.split("\n") if body else [], a_body.split("\n") if a_body else []):
            problems.append("body %r, expected %r" % (a_body, body))
        return problems
    if body or a_body:
        try:
            e_json = json.loads(body, object_pairs_hook=dict)
        except ValueError:
            return problems + ["the reference's body is not JSON: %r" % body]
        try:
            a_json = json.loads(a_body, object_pairs_hook=dict)
        except ValueError:
            return problems + ["the answer's body is not JSON: %r" % a_body]
        problems += same_value(e_json, a_json, "", loose, "body", pairs)
    return problems


def identifier_faults(pairs, story):
    """How the reference shows the story's identifiers inconsistently.

    `pairs` are the (shown, sent) identifiers of the answers compared, `story`
    maps each identifier the story keeps in a variable to the variable's name.
    Each of them must be shown as one and the same UUID throughout, and no
    shown UUID may stand for two of them.
    """
    shown_for = {}
    sent_for = {}
    for shown, sent in pairs:
        if sent in story:
            shown_for.setdefault(sent, set()).add(shown)
            sent_for.setdefault(shown, set()).add(sent)
    faults = ["$%s is shown as %s" % (story[sent], " and ".join(sorted(shown)))
              for sent, shown in shown_for.items() if len(shown) > 1]
    faults += ["%s stands for %s" % (shown, " and ".join(sorted("$" + story[s] for s in sent)))
               for shown, sent in sent_for.items() if len(sent) > 1]
    return faults


class Comparison(unittest.TestCase):
    """The comparison must refuse every difference that matters, or the examples prove nothing."""

    SHOWN = ["HTTP/1.1 202 Accepted", "content-type: application/json",
             "location: /v1/operations/829cb8d6-67e6-4dfb-bc2d-3b99717896a0", 'etag: "1"', "",
             '{"id":"829cb8d6-67e6-4dfb-bc2d-3b99717896a0","state":"Running","generation":1,"created_ms":5}']
    SENT = ("HTTP/1.1 202 Accepted\r\ncontent-type: application/json\r\n"
            "location: /v1/operations/0a6f8e0e-52d4-4c4b-9a55-3a4c56c7b0a1\r\netag: \"1\"\r\n"
            "x-request-id: 9a4d1a43-1f3c-4e0b-8d0e-6f0a3f8c2b11\r\n\r\n"
            '{"id":"0a6f8e0e-52d4-4c4b-9a55-3a4c56c7b0a1","state":"Running","generation":1,"created_ms":1797171961840}')

    def test_the_same_answer_with_other_identifiers_and_times_passes(self):
        self.assertEqual(compare_answer(self.SHOWN, self.SENT, set()), [])

    def test_every_difference_that_matters_is_found(self):
        cases = [
            ("another status", self.SENT.replace("202 Accepted", "200 OK", 1), set()),
            ("another generation", self.SENT.replace('"generation":1', '"generation":2'), set()),
            ("another etag", self.SENT.replace('etag: "1"', 'etag: "2"'), set()),
            ("no etag", self.SENT.replace('etag: "1"\r\n', ""), set()),
            ("an unshown header", self.SENT.replace("etag:", "retry-after: 1\r\netag:"), set()),
            ("another state", self.SENT.replace("Running", "Pending"), {"phase"}),
            ("members in another order", self.SENT.replace('"state":"Running","generation":1',
                                                            '"generation":1,"state":"Running"'), set()),
            ("a member more", self.SENT.replace('"generation":1', '"generation":1,"phase":null'), set()),
            ("not an identifier", self.SENT.replace('{"id":"0a6f8e0e-52d4-4c4b-9a55-3a4c56c7b0a1"', '{"id":"x"'),
             set()),
            ("a time that is not a number", self.SENT.replace("1797171961840", '"soon"'), set()),
            ("no body", self.SENT.split("\r\n\r\n")[0] + "\r\n\r\n", set()),
        ]
        for what, sent, loose in cases:
            with self.subTest(what):
                self.assertNotEqual(compare_answer(self.SHOWN, sent, loose), [])

    def test_a_loose_member_may_hold_anything(self):
        self.assertEqual(compare_answer(self.SHOWN, self.SENT.replace("Running", "Succeeded"), {"state"}), [])

    def test_each_identifier_of_the_story_is_shown_as_one_uuid(self):
        project, notes, request = ("075699e2-2200-49ab-a86c-f31063cb9d84", "5b0e4a8c-0f3e-4f8e-9d51-6a6f3a3c2b10",
                                   "d549d20f-1be9-4c8e-842f-a0e397152565")
        sent = {"p": "0a6f8e0e-52d4-4c4b-9a55-3a4c56c7b0a1", "n": "1b7f9f1f-63e5-5d5c-0b66-4b5d67d8c1b2",
                "r1": "2c8a0a2a-74f6-4e6d-8c77-5c6e78e9d2c3", "r2": "3d9b1b3b-85a7-4f7e-9d88-6d7f89fae3d4"}
        story = {sent["p"]: "PROJECT", sent["n"]: "NOTES"}
        cases = [
            ("consistent, any request id", [(project, sent["p"]), (project, sent["p"]), (notes, sent["n"]),
                                            (request, sent["r1"]), (request, sent["r2"])], 0),
            ("one Project shown two ways", [(project, sent["p"]), (notes, sent["p"])], 1),
            ("one shown UUID for two Projects", [(project, sent["p"]), (project, sent["n"])], 1),
        ]
        for what, pairs, faults in cases:
            with self.subTest(what):
                self.assertEqual(len(identifier_faults(pairs, story)), faults)
        # The pairs come from the comparison itself, headers and body alike.
        pairs = []
        self.assertEqual(compare_answer(self.SHOWN, self.SENT, set(), pairs), [])
        self.assertEqual(sorted(set(pairs)), [("829cb8d6-67e6-4dfb-bc2d-3b99717896a0",
                                               "0a6f8e0e-52d4-4c4b-9a55-3a4c56c7b0a1")])
        self.assertEqual(len(pairs), 2)

    def test_a_text_body_is_compared_as_text(self):
        shown = ["HTTP/1.1 415 Unsupported Media Type", "content-type: text/plain; charset=utf-8", "",
                 "Expected request with `Content-Type: application/json`"]
        sent = ("HTTP/1.1 415 Unsupported Media Type\r\ncontent-type: text/plain; charset=utf-8\r\n\r\n"
                "Expected request with `Content-Type: application/json`")
        self.assertEqual(compare_answer(shown, sent, set()), [])
        self.assertNotEqual(compare_answer(shown, sent.replace("Expected", "Wanted"), set()), [])
        self.assertNotEqual(compare_answer(shown, sent.split("\r\n\r\n")[0] + "\r\n\r\n", set()), [])
        self.assertNotEqual(compare_answer(shown[:3], sent, set()), [])


# --- the examples --------------------------------------------------------------

def example_options(example):
    """(captures {NAME: member}, loose member names) from the info string."""
    captures = {}
    loose = set()
    for word in example.block.words[1:]:
        name, equals, value = word.partition("=")
        if not equals:
            raise AssertionError(example.where + ": unknown option " + word)
        if name == "any":
            loose.update(value.split(","))
        elif re.match(r"^[A-Z][A-Z0-9_]*$", name):
            captures[name] = value
        elif name not in ("step", "after"):
            raise AssertionError(example.where + ": unknown option " + word)
    return captures, loose


def story_links(example):
    """(the step the example is, or None; the steps it runs after) from the info string."""
    step = None
    after = []
    for word in example.block.words[1:]:
        name, _, value = word.partition("=")
        if name == "step":
            step = value
        elif name == "after":
            after += value.split(",")
    return step, after


def story_order(examples):
    """The examples in the order of the story: document order, but an example marked
    after=STEP waits until the example marked step=STEP has run; when it may run, an
    example that waited goes before the next one in document order."""
    steps = {}
    for example in examples:
        step, _ = story_links(example)
        if step is not None:
            if step in steps:
                raise AssertionError("%s: step %s is also %s" % (example.where, step, steps[step].where))
            steps[step] = example
    for example in examples:
        for needed in story_links(example)[1]:
            if needed not in steps:
                raise AssertionError("%s: runs after %s, which no example is" % (example.where, needed))
    order = []
    done = set()
    waiting = []

    def ready(example):
        return all(needed in done for needed in story_links(example)[1])

    def run(example):
        order.append(example)
        step = story_links(example)[0]
        if step is not None:
            done.add(step)

    for example in examples:
        if not ready(example):
            waiting.append(example)
            continue
        run(example)
        released = True
        while released:
            released = False
            for other in waiting:
                if ready(other):
                    waiting.remove(other)
                    run(other)
                    released = True
                    break
    if waiting:
        raise AssertionError("never run, their steps wait on each other: " + ", ".join(e.where for e in waiting))
    return order


def routes_served():
    """(method, template) pairs the dispatch serves, read from its table."""
    with open(os.path.join(ARGS.source, "src", "api", "router.cpp"), encoding="utf-8") as file:
        text = file.read()
    table = text.split("constexpr RouteEntry served[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'\{"([A-Z]+)", "([^"]+)"\}', table)


def route_pattern(template):
    return re.compile("^" + re.escape(template).replace(r"\{id\}", "[^/?]+").replace(r"\{volume\}", "[^/?]+") +
                      r"(\?.*)?$")


def example_requests(example):
    """(method, path) of the curl requests in the example."""
    requests = []
    for command, _ in example.steps:
        text = " ".join(line.rstrip("\\") for line in command)
        if "curl" not in text:
            continue
        method = "GET"
        found = re.search(r"-X\s+([A-Z]+)", text)
        if found:
            method = found.group(1)
        elif re.search(r"\s(-d|--data(-binary|-raw)?)\s", text):
            method = "POST"
        for url in re.findall(r"http://localhost(/[^\s\"']*)", text):
            requests.append((method, url))
    return requests


class StoryOrder(unittest.TestCase):
    """The order the examples run in: the reference may place an example before one it needs."""

    @staticmethod
    def examples(text):
        path = os.path.join(tempfile.mkdtemp(prefix="calderix-story-"), "story.md")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        try:
            return doc_examples.console_examples(path, "story.md")
        finally:
            shutil.rmtree(os.path.dirname(path))

    @staticmethod
    def block(info, name):
        return "```console %s\n$ echo %s\n%s\n```\n" % (info, name, name)

    def names(self, text):
        return [example.steps[0][0][0].split()[-1] for example in story_order(self.examples(text))]

    def test_an_example_waits_for_the_step_it_needs_and_then_runs_at_once(self):
        text = (self.block("after=made", "uses") + self.block("", "first") + self.block("step=made", "makes") +
                self.block("", "last"))
        self.assertEqual(self.names(text), ["first", "makes", "uses", "last"])

    def test_waiting_examples_keep_their_document_order_and_chains_are_followed(self):
        text = (self.block("step=b after=a", "b") + self.block("after=b", "c") + self.block("after=a", "d") +
                self.block("step=a", "a") + self.block("", "e"))
        self.assertEqual(self.names(text), ["a", "b", "c", "d", "e"])

    def test_an_example_after_several_steps_waits_for_all_of_them(self):
        text = self.block("after=x,y", "both") + self.block("step=x", "x") + self.block("step=y", "y")
        self.assertEqual(self.names(text), ["x", "y", "both"])

    def test_unknown_repeated_and_circular_steps_are_refused(self):
        for text in (self.block("after=nowhere", "a"),
                     self.block("step=a", "a") + self.block("step=a", "b"),
                     self.block("step=a after=b", "a") + self.block("step=b after=a", "b")):
            with self.subTest(text):
                with self.assertRaises(AssertionError):
                    story_order(self.examples(text))


# --- the error codes -----------------------------------------------------------

# An error of the API as the sources declare it: a constant ApiError with its
# code, status and retryable flag.
API_ERROR = re.compile(r'\bApiError\s+\w+\s*\{\s*"([a-z][a-z0-9_]*)"\s*,\s*(\d+)\s*,\s*(true|false)\s*\}')


def source_errors():
    """{(code, status, retryable): file} of every ApiError that src/api declares."""
    directory = os.path.join(ARGS.source, "src", "api")
    found = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith((".cpp", ".hpp")):
            continue
        with open(os.path.join(directory, name), encoding="utf-8") as file:
            for code, status, retryable in API_ERROR.findall(file.read()):
                found.setdefault((code, int(status), retryable == "true"), name)
    return found


def table_errors():
    """[(code, status, retryable)] of the rows of the reference's table under "#### Error codes"."""
    with open(reference(), encoding="utf-8") as file:
        text = file.read()
    section = text.split("\n#### Error codes\n", 1)[1].split("\n#", 1)[0]
    rows = []
    for line in section.split("\n"):
        match = re.match(r"^\| `([a-z][a-z0-9_]*)` \| (\d+) \| (yes|no) \|", line)
        if match:
            rows.append((match.group(1), int(match.group(2)), match.group(3) == "yes"))
        elif line.startswith("| `"):
            raise AssertionError("a row of the error table that does not read: " + line)
    return rows


class ErrorCodes(unittest.TestCase):
    def test_the_table_lists_exactly_the_errors_of_the_sources(self):
        in_sources = source_errors()
        in_table = table_errors()
        # The collection must see the errors of the envelope's table and those
        # declared beside their routes, or it could empty out unnoticed.
        for sample in (("invalid_request", 415, False), ("queue_full", 503, True),
                       ("workspace_not_ready", 409, True), ("workspace_not_ready", 409, False)):
            self.assertIn(sample, in_sources)
        self.assertEqual(len(in_table), len(set(in_table)), "a row is listed twice")
        missing = sorted(set(in_sources) - set(in_table))
        unknown = sorted(set(in_table) - set(in_sources))
        self.assertEqual(missing, [], "errors the API answers that the reference does not list: " +
                         ", ".join("%s %d (%s)" % (code, status, in_sources[(code, status, retryable)])
                                   for code, status, retryable in missing))
        self.assertEqual(unknown, [], "errors in the reference that the API never answers")

    def test_the_collection_finds_an_error_declared_in_each_way(self):
        samples = {
            'inline constexpr ApiError a_new{"a_new_code", 409, false};': ("a_new_code", 409, False),
            'constexpr ApiError a_new{"a_new_code", 503, true};': ("a_new_code", 503, True),
            'static constexpr ApiError a_new{ "a_new_code",422,false };': ("a_new_code", 422, False),
        }
        for line, expected in samples.items():
            found = [(code, int(status), retryable == "true") for code, status, retryable in API_ERROR.findall(line)]
            self.assertEqual(found, [expected], line)


# --- the failure codes of Deployments and volume deletions --------------------

def read_source(*parts):
    with open(os.path.join(ARGS.source, "src", *parts), encoding="utf-8") as file:
        return file.read()


def worker_failure_codes():
    """{code: retryable} of the failures recorded for a Deployment or a volume deletion: the Deployment
    worker's classifications, the loop errors it records as failures, and the codes the store writes."""
    worker = read_source("service", "reconcile", "deployment.cpp")
    codes = {code: flag == "true" for code, flag in re.findall(r'\{"([a-z_]+)", (true|false)\}', worker)}
    execution = read_source("service", "reconcile", "execution_error.cpp")
    names = dict(re.findall(r'case Kind::(\w+): return "([a-z_]+)";', execution))
    retrying = execution.split("bool ExecutionError::retryable() const {", 1)[1].split("return true;", 1)[0]
    for kind in re.findall(r"ExecutionError\(ExecutionError::Kind::(\w+)\)\.classification\(\)", worker):
        codes[names[kind]] = "Kind::%s:" % kind in retrying
    # Written by the store itself: a work item its recovery gives up, and
    # one whose rows cannot be read.
    store = read_source("store", "commands_deployment.cpp") + read_source("store", "commands_volume.cpp")
    for code in ("retry_exhausted", "record_unreadable"):
        if code in store:
            codes[code] = False
    return codes


def table_failure_codes(heading):
    """[(code, retryable)] of the failure-code table under the reference's heading."""
    with open(reference(), encoding="utf-8") as file:
        text = file.read()
    section = text.split("\n%s\n" % heading, 1)[1].split("\n#", 1)[0]
    return [(code, tries == "yes") for code, tries in re.findall(r"^\| `([a-z_]+)` \| (yes|no) \|", section, re.M)]


class FailureCodes(unittest.TestCase):
    def test_the_tables_list_exactly_the_codes_a_deployment_or_volume_deletion_can_fail_with(self):
        in_sources = worker_failure_codes()
        for sample in ("source_unavailable", "volume_in_use", "operation_timeout", "attempt_failed",
                       "binding_conflict", "retry_exhausted", "record_unreadable"):
            self.assertIn(sample, in_sources)
        deployments = table_failure_codes("### `GET /v1/deployments/{id}`")
        volumes = table_failure_codes("### `GET /v1/volume-operations/{id}`")
        for rows in (deployments, volumes):
            self.assertEqual(len(rows), len(set(rows)), "a code is listed twice")
        listed = dict(deployments + volumes)
        self.assertEqual(len(set(deployments + volumes)), len(listed), "a code listed as retried and not")
        self.assertEqual(sorted(set(in_sources) - set(listed)), [], "codes the reference does not explain")
        self.assertEqual(sorted(set(listed) - set(in_sources)), [], "codes the node never records")
        self.assertEqual({code: listed[code] for code in in_sources}, in_sources, "whether the node tries again")


class Reference(unittest.TestCase):
    def test_the_route_table_lists_the_routes_the_daemon_serves(self):
        served = routes_served()
        self.assertEqual(len(served), 30)
        with open(reference(), encoding="utf-8") as file:
            text = file.read()
        listed = re.findall(r"^\| `(GET|PUT|POST|DELETE)` \| \[`([^`]+)`\]", text, re.M)
        self.assertEqual(sorted(listed), sorted(served))

    def test_every_link_leads_to_a_heading(self):
        self.assertEqual(doc_examples.broken_links(reference()), [])

    def test_every_route_has_an_example(self):
        requests = [r for e in doc_examples.console_examples(reference(), "docs/api.md") for r in example_requests(e)]
        for method, template in routes_served():
            pattern = route_pattern(template)
            self.assertTrue(any(m == method and pattern.match(p) for m, p in requests),
                            "no example of %s %s" % (method, template))

    def test_every_example_gets_the_answer_the_reference_shows(self):
        node = Node()
        try:
            self.run_examples(node)
        finally:
            node.stop()

    def run_examples(self, node):
        # The browser examples read the pairing code and the UI's origin from
        # the runtime directory themselves, as an operator would.
        variables = {"SOCK": node.socket, "RUN": node.path("run")}
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": node.tmp, "LANG": "C.UTF-8"}
        work = node.path("examples")
        os.mkdir(work)
        # The identifiers the answers sent, with those the reference shows,
        # and the story's variables that hold identifiers.
        pairs = []
        story = {}
        for example in story_order(doc_examples.console_examples(reference(), "docs/api.md")):
            captures, loose = example_options(example)
            captured = set()
            # Each command on its own, so that each answer is compared with
            # the one shown under it.
            for command, expected in example.steps:
                script = "\n".join(command)
                if "/logs" in script and "DEPLOYMENT" in variables:
                    # What the Deployment's container has printed.
                    container = "calderix-d" + variables["DEPLOYMENT"].replace("-", "")
                    node.control("docker", {"cmd": "logs", "container": container,
                                            "logs": [{"stream": 1, "data": "hello\n"}]})
                status, output, after = doc_examples.run_script(script, work, dict(env, **variables), 120)
                context = "%s\n%s\n--- the daemon's answer:\n%s" % (example.where, script, output)
                self.assertIsNotNone(status, "did not end within 120 s: " + context)
                if expected and expected[0].startswith("HTTP/"):
                    self.assertEqual(compare_answer(expected, output, loose, pairs), [], context)
                    _, _, body = split_answer(output.replace("\r\n", "\n").split("\n"))
                    document = json.loads(body) if body.startswith(("{", "[")) else None
                    for name, member in captures.items():
                        if isinstance(document, dict) and isinstance(document.get(member), str):
                            after[name] = document[member]
                            captured.add(name)
                else:
                    actual = output.rstrip("\n").split("\n") if output else []
                    self.assertTrue(doc_examples.lines_match(expected, actual), context)
                variables = {name: value for name, value in after.items()
                             if re.match(r"^[A-Z][A-Z0-9_]*$", name) and
                             name not in ("PATH", "HOME", "LANG", "PWD", "SHLVL", "OLDPWD")}
                story.update({value: name for name, value in variables.items() if UUID_IN_TEXT.fullmatch(value)})
            self.assertEqual(captured, set(captures), example.where + ": not every variable was set")
        self.assertIn("PROJECT", story.values())
        self.assertEqual(identifier_faults(pairs, story), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True, help="the built calderixd")
    parser.add_argument("--source", required=True, help="the repository's top directory")
    parser.add_argument("--incus-standin", required=True)
    parser.add_argument("--docker-standin", required=True)
    parser.add_argument("--docker-cli-standin", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("daemon", "incus_standin", "docker_standin", "docker_cli_standin"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
