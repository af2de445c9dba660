#!/usr/bin/env python3
"""docs/setup.md against the daemon it describes.

- Every console example runs, in document order, in one scratch directory
  that stands for the top of a Git clone with the daemon built in it, and
  prints what the guide shows; the examples of each section run in one shell,
  as a reader types them, after the guide's first command (which puts the
  built calderixd on PATH). The whole guide runs twice there, after the
  reader has made something in the trial node: it must leave no untracked
  file in the clone, nothing of its scratch directories, and the reader's
  Projects and device keys as they were.
- The table of start-up codes lists exactly the codes the daemon's sources
  can log when it starts (collected from the sources, so that a code added or
  removed there without the guide fails here).
- The systemd unit passes `systemd-analyze verify`, its ExecStart and
  Environment serve a node that `init` prepared against the stand-in Incus
  in a runtime directory made with the unit's RuntimeDirectoryMode, and its
  stop time-out covers the daemon's ordered stop.
- Every link of the README and of the documents in docs/ leads to a file or
  heading that exists, and the README's two commands are the scripts that
  set up, build and run (CI runs the test command); the run command alone
  serves the guide's trial node, says where its UI and pairing code are, and
  stops on SIGTERM.

Every process started here is stopped and every directory removed, whatever
the outcome.
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_examples  # noqa: E402

ARGS = None

# A device key of the reader's, registered in the trial before the guide is followed.
READER_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB5IQLhbBBeSwRX6zD2fsOY4rx4Ju5cljrBjSKCaBrC7"


def guide():
    return os.path.join(ARGS.source, "docs", "setup.md")


def scratch_dir(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o700)
    return path


def base_environment(home):
    """A small, known environment: no XDG variables, and no calderixd on PATH."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "LANG": "C.UTF-8",
    }


def clone_top(work):
    """Makes the directory stand for the top of a clone where scripts/run.sh has built the daemon."""
    built = os.path.join(work, "build", "src", "calderixd")
    os.makedirs(built)
    os.symlink(ARGS.daemon, os.path.join(built, "calderixd"))


def lines_of(output):
    return output.rstrip("\n").split("\n") if output else []


def run_sections(sections, work, env):
    """Each section's examples in one shell, after the guide's first command: ([(example, output or None)], status)
    per section, None for an example that never ended."""
    path_line = "\n".join(sections[0][1][0].steps[0][0])
    runs = []
    for _, examples in sections:
        scripts = [path_line] + [example.script() for example in examples]
        # A safety net only: each example waits for the events it shows.
        status, outputs = doc_examples.run_in_one_shell(scripts, work, env, 120 + 60 * len(examples))
        outputs = outputs[1:] if outputs else []
        runs.append(([(example, outputs[index] if index < len(outputs) else None)
                      for index, example in enumerate(examples)], status))
    return runs


def reader_place(root):
    """(clone, environment, temporary directory): below `root`, the top of a git clone where scripts/run.sh has
    built the daemon, ignoring what the repository ignores, and the reader's home and TMPDIR beside it."""
    clone = os.path.join(root, "clone")
    os.mkdir(clone)
    clone_top(clone)
    subprocess.run(["git", "init", "-q", clone], check=True, capture_output=True, timeout=120)
    shutil.copyfile(os.path.join(ARGS.source, ".gitignore"), os.path.join(clone, ".git", "info", "exclude"))
    home = os.path.join(root, "home")
    temporary = os.path.join(root, "tmp")
    os.mkdir(home, 0o700)
    os.mkdir(temporary, 0o700)
    env = base_environment(home)
    env["TMPDIR"] = temporary
    return clone, env, temporary


def untracked(clone, env):
    """What `git status` shows in the clone: every untracked or changed file, one line each."""
    status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=clone, env=env,
                            capture_output=True, text=True, check=True, timeout=120)
    return lines_of(status.stdout)


class TrialNode:
    """The clone's trial node, served as scripts/run.sh serves it and asked over its socket with curl."""

    def __init__(self, test, clone, env, processes):
        self.test = test
        self.clone = clone
        self.env = env
        self.processes = processes

    def __enter__(self):
        trial = os.path.join(self.clone, "trial")
        argv = [ARGS.daemon, "--state-dir", os.path.join(trial, "state"), "--runtime-dir", os.path.join(trial, "run"),
                "--incus-socket", os.path.join(self.clone, "no-incus.sock"), "--incus-project", "calderix",
                "--storage-pool", "trial", "--network", "trial", "--image", "0" * 64]
        self.daemon, self.log = self.processes.start(argv, "trial-%d" % len(self.processes.children), self.env)
        self.processes.wait_for(self.log, "code=daemon_listening", self.daemon, limit=120)
        return self

    def call(self, method, path, body=None):
        """The answer's status and body; a change is sent with an idempotency key of its own."""
        argv = ["curl", "-sS", "-X", method, "-w", "\n%{http_code}", "--unix-socket",
                os.path.join(self.clone, "trial", "run", "calderixd.sock"), "http://localhost" + path]
        if body is not None:
            argv += ["-H", "content-type: application/json", "-H", "idempotency-key: " + str(uuid.uuid4()),
                     "-d", body]
        answer = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=120)
        self.test.assertEqual(answer.returncode, 0, answer.stderr)
        text, _, status = answer.stdout.rpartition("\n")
        return int(status), text

    def __exit__(self, failure, *_):
        # After a failure inside, Processes.stop_all ends the daemon; its own
        # stop is checked only where nothing else went wrong first.
        if failure is None:
            self.daemon.send_signal(signal.SIGTERM)
            self.test.assertEqual(self.daemon.wait(timeout=120), 0, Processes.output(self.log))


class Examples(unittest.TestCase):
    maxDiff = None

    def test_each_sections_examples_run_in_one_shell_twice_and_leave_the_clone_as_it_was(self):
        sections = doc_examples.console_sections(guide(), "docs/setup.md")
        self.assertGreater(len(sections), 0)
        # The reader's first step: the built daemon on the PATH, the way the
        # guide says; every later shell needs it again.
        first = sections[0][1][0]
        self.assertEqual(sections[0][0], "Try it without Incus")
        self.assertTrue(first.steps[0][0][0].startswith("export PATH="), first.where)
        root = scratch_dir("calderix-setup-doc-")
        processes = Processes(root)
        try:
            clone, env, temporary = reader_place(root)
            self.assertEqual(untracked(clone, env), [])
            # A reader who tried the node before: the guide's own example
            # name among their Projects, and a device key.
            with TrialNode(self, clone, env, processes) as trial:
                self.assertEqual(trial.call("POST", "/v1/projects", '{"name":"shop"}')[0], 201)
                self.assertEqual(trial.call("PUT", "/v1/device-keys/" + str(uuid.uuid4()),
                                            '{"name":"reader","public_key":"%s"}' % READER_KEY)[0], 200)
                made = [trial.call("GET", "/v1/projects"), trial.call("GET", "/v1/device-keys")]
            # Followed again, as a reader comes back to it, in the same clone.
            for run in ("first", "second"):
                for results, status in run_sections(sections, clone, env):
                    for example, output in results:
                        with self.subTest(run=run, example=example.where):
                            self.assertIsNotNone(output, "%s did not end (exit status %s)" % (example.where, status))
                            actual = lines_of(output)
                            self.assertTrue(doc_examples.lines_match(example.expected_output(), actual),
                                            "%s printed:\n%s\nexpected:\n%s" % (
                                                example.where, "\n".join(actual),
                                                "\n".join(example.expected_output())))
                with self.subTest(run=run):
                    self.assertEqual(untracked(clone, env), [], "the guide left files in the clone")
                    self.assertEqual(os.listdir(temporary), [], "the guide left its scratch directories")
            with TrialNode(self, clone, env, processes) as trial:
                self.assertEqual([trial.call("GET", "/v1/projects"), trial.call("GET", "/v1/device-keys")], made,
                                 "the guide changed what the reader made in the trial")
        finally:
            processes.stop_all()
            shutil.rmtree(root, ignore_errors=True)

    def test_a_step_that_only_works_from_a_fresh_directory_fails(self):
        # What a reader meets: a step that leaves the shell elsewhere breaks
        # the next one of its section, while each section starts afresh.
        text = ("## One\n\n```console\n$ export PATH=\"$PWD/build/src/calderixd:$PATH\"\n```\n\n"
                "```console\n$ mkdir -p a/b && cd a\n```\n\n```console\n$ cd a/b && pwd\n…/a/b\n```\n\n"
                "## Two\n\n```console\n$ value=kept\n```\n\n```console\n$ cd a/b && echo \"${value}\"\nkept\n```\n")
        work = scratch_dir("calderix-sections-")
        try:
            with open(os.path.join(work, "guide.md"), "w", encoding="utf-8") as file:
                file.write(text)
            sections = doc_examples.console_sections(os.path.join(work, "guide.md"), "guide.md")
            self.assertEqual([(heading, len(examples)) for heading, examples in sections], [("One", 3), ("Two", 2)])
            runs = run_sections(sections, work, base_environment(work))
            matched = [doc_examples.lines_match(example.expected_output(), lines_of(output))
                       for results, _ in runs for example, output in results]
            self.assertEqual(matched, [True, True, False, True, True])
        finally:
            shutil.rmtree(work, ignore_errors=True)


class LineMatching(unittest.TestCase):
    """"…" must stand for what varies and nothing else, or the examples prove nothing."""

    def test_cases(self):
        shown = ["… ERROR calderixd: x code=a", "…", "exit status 1"]
        cases = [
            (["2025-01-01T00:00:00Z ERROR calderixd: x code=a", "exit status 1"], True),
            (["2025-01-01T00:00:00Z ERROR calderixd: x code=a", "noise", "more", "exit status 1"], True),
            (["2025-01-01T00:00:00Z ERROR calderixd: x code=b", "exit status 1"], False),
            (["2025-01-01T00:00:00Z ERROR calderixd: x code=a", "exit status 0"], False),
            (["2025-01-01T00:00:00Z ERROR calderixd: x code=a"], False),
            (["exit status 1"], False),
        ]
        for actual, matches in cases:
            with self.subTest(actual=actual):
                self.assertEqual(doc_examples.lines_match(shown, actual), matches)
        self.assertTrue(doc_examples.lines_match([], []))
        self.assertFalse(doc_examples.lines_match([], ["unexpected"]))
        self.assertFalse(doc_examples.lines_match(["a"], ["a", "b"]))


def documents():
    """The README and every Markdown document in docs/."""
    directory = os.path.join(ARGS.source, "docs")
    return [os.path.join(ARGS.source, "README.md")] + sorted(
        os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".md"))


class Links(unittest.TestCase):
    def test_every_link_of_the_readme_and_the_docs_leads_somewhere(self):
        found = documents()
        for name in ("README.md", "setup.md", "development.md", "api.md", "architecture.md"):
            self.assertIn(name, [os.path.basename(path) for path in found])
        for document in found:
            with self.subTest(document=os.path.relpath(document, ARGS.source)):
                self.assertEqual(doc_examples.broken_links(document), [])


class ReadmeCommands(unittest.TestCase):
    """The README's two commands are the way in: they must name what runs."""

    def test_the_two_commands_are_the_scripts_and_ci_runs_the_test_command(self):
        with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as file:
            text = file.read()
        # Indented code lines of the README's "Two commands" section.
        section = text.split("\n## Two commands\n", 1)[1].split("\n## ", 1)[0]
        commands = [line.strip() for line in section.split("\n") if line.startswith("    ") and line.strip()]
        self.assertEqual(commands, ["./scripts/run.sh", "./scripts/test.sh"])
        for command in commands:
            path = os.path.join(ARGS.source, command)
            self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), command + " is not an executable file")
        with open(os.path.join(ARGS.source, ".ci", "run"), encoding="utf-8") as file:
            ci = [line.strip() for line in file if line.strip() and not line.startswith("#")]
        self.assertIn("exec ./scripts/test.sh", ci)

    def test_the_run_command_alone_serves_the_guides_trial_node_until_sigterm(self):
        # The script in a clone of its own, so that its trial/ is made there,
        # with the daemon built already: a stand-in build.sh only records
        # what it was asked to build.
        cases = [("a fresh clone", None), ("directories an earlier run left open", 0o755)]
        for name, left_mode in cases:
            with self.subTest(name):
                work = scratch_dir("calderix-run-")
                processes = Processes(work)
                try:
                    self.serve_trial(work, processes, left_mode)
                finally:
                    processes.stop_all()
                    shutil.rmtree(work, ignore_errors=True)

    def serve_trial(self, work, processes, left_mode):
        os.mkdir(os.path.join(work, "scripts"))
        shutil.copy2(os.path.join(ARGS.source, "scripts", "run.sh"), os.path.join(work, "scripts", "run.sh"))
        builds = os.path.join(work, "builds.txt")
        with open(os.path.join(work, "scripts", "build.sh"), "w", encoding="utf-8") as file:
            file.write('#!/bin/sh\necho "$CALDERIX_BUILD_TARGET $*" >> \'%s\'\n' % builds)
        os.chmod(os.path.join(work, "scripts", "build.sh"), 0o755)
        clone_top(work)
        trial = os.path.join(work, "trial")
        if left_mode is not None:
            for path in (trial, os.path.join(trial, "state"), os.path.join(trial, "run")):
                os.mkdir(path)
                os.chmod(path, left_mode)
        env = base_environment(work)

        helped = subprocess.run(["./scripts/run.sh", "--help"], cwd=work, env=env, capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertTrue(helped.stdout.startswith("Calderix local node daemon"), helped.stdout)

        run, log = processes.start(["./scripts/run.sh"], "run", env, cwd=work)
        processes.wait_for(log, "code=daemon_listening", run, limit=120)
        output = Processes.output(log)
        for path in (trial, os.path.join(trial, "state"), os.path.join(trial, "run")):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)
        ui = re.search(r"^Calderix web UI: (http://127\.0\.0\.1:\d+/ui/)$", output, re.M)
        self.assertIsNotNone(ui, output)
        hint = re.search(r"^One-time browser pairing code: cat (\S+)$", output, re.M)
        self.assertIsNotNone(hint, output)
        self.assertEqual(hint.group(1), os.path.join(trial, "run", "ui-pairing-code"))
        with open(hint.group(1), encoding="utf-8") as file:
            self.assertRegex(file.read().strip(), r"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(ui.group(1), timeout=60) as page:
            self.assertEqual(page.status, 200)
        self.assertIn("docs/setup.md", output)

        # exec: the signal reaches the daemon itself, which stops in order.
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=120), 0, Processes.output(log))
        self.assertEqual(os.listdir(os.path.join(trial, "run")), [])
        # The daemon's target alone, into the clone's build/, each time.
        with open(builds, encoding="utf-8") as file:
            self.assertEqual(file.read().split("\n"), ["calderixd " + os.path.join(work, "build")] * 2 + [""])


# --- the table of start-up codes ---------------------------------------------

# Where the daemon's sources make the code of a failed start, or log one: the
# helpers that wrap a code into a start-up or daemon error, the report of an
# error, and the `code` field of an event.
CODE_PATTERNS = [
    r'\b(?:code|fail|refuse)\("([a-z][a-z0-9_]*)"\)',
    r'DaemonError::code\("([a-z][a-z0-9_]*)"\)',
    r'StartupError::Code\{"([a-z][a-z0-9_]*)"\}',
    r'field\("code", "([a-z][a-z0-9_]*)"\)',
]
# Only in the start-up report, which turns every kind of error into its code.
REPORT_PATTERNS = [
    r'return \{"([a-z][a-z0-9_]*)"',
    r'return "([a-z][a-z0-9_]*)";',
    r'value_or\("([a-z][a-z0-9_]*)"\)',
    r'StartupReport\{"([a-z][a-z0-9_]*)"',
]


def source_codes():
    directory = os.path.join(ARGS.source, "src", "calderixd")
    codes = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(directory, name), encoding="utf-8") as file:
            text = file.read()
        patterns = CODE_PATTERNS + (REPORT_PATTERNS if name == "startup.cpp" else [])
        for pattern in patterns:
            for code in re.findall(pattern, text):
                codes.setdefault(code, name)
    return codes


def table_codes():
    """The codes in the first column of the table under "## Start-up codes"."""
    with open(guide(), encoding="utf-8") as file:
        text = file.read()
    section = text.split("\n## Start-up codes\n", 1)[1].split("\n## ", 1)[0]
    codes = []
    for line in section.split("\n"):
        match = re.match(r"^\| `([a-z][a-z0-9_]*)` \|", line)
        if match:
            codes.append(match.group(1))
    return codes


class StartupCodes(unittest.TestCase):
    def test_the_table_lists_exactly_the_codes_of_the_sources(self):
        in_sources = source_codes()
        in_table = table_codes()
        # The collection itself must see the codes of every kind of start-up
        # error, or a change of the sources could empty it unnoticed.
        for sample in ("state_directory_required", "operator_uid_invalid", "active_socket",
                       "node_configuration_invalid", "schema_unsupported_or_altered", "daemon_execution_failed",
                       "daemon_listening"):
            self.assertIn(sample, in_sources)
        self.assertEqual(len(in_table), len(set(in_table)), "a code is listed twice")
        missing = sorted(set(in_sources) - set(in_table))
        unknown = sorted(set(in_table) - set(in_sources))
        self.assertEqual(missing, [], "codes the daemon can log that the guide does not explain: " +
                         ", ".join("%s (%s)" % (code, in_sources[code]) for code in missing))
        self.assertEqual(unknown, [], "codes in the guide that the daemon never logs")

    def test_the_collection_finds_a_code_added_in_each_way(self):
        # The patterns are what keeps the table honest; each must still see a
        # code written the way the sources write them.
        samples = {
            'co_return std::unexpected(code("a_new_code"));': CODE_PATTERNS,
            'if (x) return refuse("a_new_code");': CODE_PATTERNS,
            'co_return std::unexpected(fail("a_new_code"));': CODE_PATTERNS,
            'platform::log::info("calderixd", "m", {platform::log::field("code", "a_new_code")});': CODE_PATTERNS,
            '    case StoreKind::Empty: return "a_new_code";': REPORT_PATTERNS,
            '  return {"a_new_code", backend_phase, std::nullopt};': REPORT_PATTERNS,
        }
        for line, patterns in samples.items():
            found = [code for pattern in patterns for code in re.findall(pattern, line)]
            self.assertEqual(found, ["a_new_code"], line)


# --- the work loops' events about the store ---------------------------------

def loop_events():
    """[(message, [field names])] of the events the work loops log when the store refuses them."""
    with open(os.path.join(ARGS.source, "src", "service", "reconcile", "loop.cpp"), encoding="utf-8") as file:
        text = file.read()
    return [(message, re.findall(r'field\("([a-z_]+)"', fields))
            for message, fields in re.findall(r'"(work (?:paused|resumed)[^"]*)",\s*\{(.*?)\}\);', text, re.S)]


def prose_paragraphs(path):
    return [" ".join(paragraph.split("\n")) for paragraph in "\n".join(doc_examples.prose_lines(path)).split("\n\n")]


class LoopEvents(unittest.TestCase):
    """An operator greps the log for what the guide quotes: each message whole, each field by its name."""

    def test_the_guide_quotes_each_pause_and_resume_with_its_fields(self):
        events = loop_events()
        self.assertEqual(sorted(message for message, _ in events),
                         ["work paused: the state database is damaged", "work paused: the state store refuses it",
                          "work resumed: the state store answers again"])
        paragraphs = prose_paragraphs(guide())
        for message, fields in events:
            with self.subTest(message):
                self.assertGreater(len(fields), 0)
                quoting = [p for p in paragraphs if "`%s`" % message in p]
                self.assertEqual(len(quoting), 1, "the guide quotes %r once, whole" % message)
                for name in fields:
                    self.assertRegex(quoting[0], r"`%s(=[^`]*)?`" % name, "%s: the field %s" % (message, name))


# --- the systemd unit ---------------------------------------------------------

def unit_text():
    blocks = [b for b in doc_examples.fenced_blocks(guide()) if b.kind == "ini" and b.words[1:] == ["calderixd.service"]]
    if len(blocks) != 1:
        raise AssertionError("the guide must hold exactly one ```ini calderixd.service block")
    return "\n".join(blocks[0].lines) + "\n"


def unit_values(text, key):
    return [line.split("=", 1)[1] for line in text.split("\n") if line.startswith(key + "=")]


def stop_budget_seconds():
    """The longest ordered stop of the daemon, from its own limits."""
    with open(os.path.join(ARGS.source, "src", "calderixd", "daemon.hpp"), encoding="utf-8") as file:
        text = file.read()
    limits = {}
    for name, value, unit in re.findall(r"Duration (\w+) = (\d+)(ms|s);", text):
        limits[name] = int(value) / (1000.0 if unit == "ms" else 1.0)
    # Connections, then the background work, each with the time an aborted
    # task is given to end, then the store.
    return (limits["drain_timeout"] + limits["abort_grace"] + limits["background_timeout"] +
            limits["abort_grace"] + limits["store_timeout"])


class Processes:
    """Child processes of one test, each in a session of its own, all stopped at the end."""

    def __init__(self, work):
        self.work = work
        self.children = []

    def start(self, argv, name, env=None, cwd=None):
        log = open(os.path.join(self.work, name + ".log"), "w+b")
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                   cwd=cwd, start_new_session=True)
        self.children.append((process, log))
        return process, log

    @staticmethod
    def output(log):
        log.flush()
        log.seek(0)
        return log.read().decode("utf-8", "replace")

    def wait_for(self, log, text, process, limit=60.0):
        end = time.monotonic() + limit
        while text not in self.output(log):
            if process.poll() is not None:
                raise AssertionError("ended before printing %r:\n%s" % (text, self.output(log)))
            if time.monotonic() > end:
                raise AssertionError("no %r within %d s:\n%s" % (text, limit, self.output(log)))
            time.sleep(0.05)

    def stop_all(self):
        for process, log in reversed(self.children):
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            log.close()


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        self.work = scratch_dir("calderix-unit-")
        self.processes = Processes(self.work)

    def tearDown(self):
        self.processes.stop_all()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_systemd_accepts_the_unit(self):
        verify = shutil.which("systemd-analyze")
        if verify is None:
            self.skipTest("systemd-analyze is not installed")
        text = unit_text()
        exec_start = unit_values(text, "ExecStart")
        self.assertEqual(len(exec_start), 1)
        installed = exec_start[0].split()[0]
        self.assertEqual(installed, "/usr/local/bin/calderixd", "the guide installs the daemon there")
        # systemd-analyze wants the program to exist: the built one stands in.
        path = os.path.join(self.work, "calderixd.service")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text.replace("ExecStart=" + installed, "ExecStart=" + ARGS.daemon))
        run = subprocess.run([verify, "verify", path], capture_output=True, text=True, timeout=120)
        # It reports what it ignores (unknown keys, bad values) and still ends with 0.
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_the_documentation_it_names_is_installed_by_the_guide(self):
        # `systemctl help calderixd` opens what Documentation= names: a file
        # that a step of the guide installs from the repository.
        named = [url for value in unit_values(unit_text(), "Documentation") for url in value.split()]
        self.assertGreater(len(named), 0)
        installs = {}
        for block in doc_examples.fenced_blocks(guide()):
            if block.kind != "sh":
                continue
            for line in block.lines:
                words = line.split("#", 1)[0].split()
                if words[:1] == ["install"] and "-d" not in words and len(words) >= 3:
                    installs[words[-1]] = words[-2]
        for url in named:
            with self.subTest(url):
                self.assertTrue(url.startswith("file:///"), url)
                path = url[len("file://"):]
                self.assertIn(path, installs, "no step of the guide installs " + path)
                self.assertTrue(os.path.isfile(os.path.join(ARGS.source, installs[path])), installs[path])

    def test_the_stop_timeout_covers_the_ordered_stop(self):
        text = unit_text()
        self.assertEqual(unit_values(text, "KillSignal"), ["SIGTERM"])
        timeout = unit_values(text, "TimeoutStopSec")
        self.assertEqual(len(timeout), 1)
        budget = stop_budget_seconds()
        self.assertGreater(int(timeout[0]), budget)
        with open(guide(), encoding="utf-8") as file:
            self.assertIn("a stop takes at most %d s" % budget, file.read())

    def test_the_units_command_serves_an_initialised_node_and_stops_on_its_signal(self):
        text = unit_text()
        argv = exec_start = unit_values(text, "ExecStart")[0].split()
        self.assertEqual(exec_start[0], "/usr/local/bin/calderixd")
        state = os.path.join(self.work, "state")
        runtime = os.path.join(self.work, "run")
        argv = [ARGS.daemon] + [{"/var/lib/calderix": state, "/run/calderix": runtime}.get(a, a)
                                for a in exec_start[1:]]
        self.assertIn(state, argv)
        self.assertIn(runtime, argv)

        standin, standin_log = self.processes.start(
            [sys.executable, ARGS.standin, "--socket", os.path.join(self.work, "incus.sock"),
             "--control", os.path.join(self.work, "control.sock"), "--keys", self.work], "incus")
        self.processes.wait_for(standin_log, "ready", standin)
        env = base_environment(self.work)
        init = subprocess.run([ARGS.daemon, "--state-dir", state, "--incus-socket",
                               os.path.join(self.work, "incus.sock"), "init"],
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(init.returncode, 0, init.stdout + init.stderr)

        # What systemd does before the start: the runtime directory, with the
        # unit's mode, and the unit's environment.
        mode = unit_values(text, "RuntimeDirectoryMode")
        self.assertEqual(len(mode), 1)
        os.mkdir(runtime)
        os.chmod(runtime, int(mode[0], 8))
        for assignment in unit_values(text, "Environment"):
            name, _, value = assignment.partition("=")
            env[name] = value

        daemon, log = self.processes.start(argv, "daemon", env)
        self.processes.wait_for(log, "code=daemon_listening", daemon)
        self.assertTrue(os.path.exists(os.path.join(runtime, "calderixd.sock")))
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(timeout=int(unit_values(text, "TimeoutStopSec")[0]))
        self.assertEqual(status, 0, Processes.output(log))
        self.assertEqual(os.listdir(runtime), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True, help="the built calderixd")
    parser.add_argument("--source", required=True, help="the repository's top directory")
    parser.add_argument("--standin", required=True, help="tests/support/incus_standin.py")
    ARGS, rest = parser.parse_known_args()
    ARGS.daemon = os.path.abspath(ARGS.daemon)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
