"""Reading and running the examples of the Markdown documents in docs/.

A fenced block whose info string starts with "console" is an example: its
lines that start with "$ " are commands (a line ending in a backslash goes on
on the next line), every other line is expected output. The words after
"console" in the info string are options of the document's own test.

Each example runs as one bash script in its own session, with the given
working directory and environment; what it leaves running is killed when it
ends, and so is the whole session when it outlives its time limit. The shell
variables the script ends with are handed back, so that later examples see
what earlier ones set. Or the examples of a section run one after the other
in one shell (run_in_one_shell), as a reader types them, working directory
and variables carried over.
"""
import contextlib
import os
import re
import signal
import subprocess
import tempfile
import time
import uuid


class Block:
    """One fenced block: its info string, its lines and the line it starts on."""

    def __init__(self, info, lines, line):
        self.info = info
        self.lines = lines
        self.line = line

    @property
    def words(self):
        return self.info.split()

    @property
    def kind(self):
        return self.words[0] if self.words else ""


def fenced_blocks(path):
    """Every fenced block of the Markdown file, in order."""
    blocks = []
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    opened = None
    for number, line in enumerate(lines, 1):
        if opened is None:
            match = re.match(r"^(```+)(.*)$", line)
            if match:
                opened = (match.group(1), match.group(2).strip(), number, [])
        elif line.startswith(opened[0]) and line.strip() == opened[0]:
            blocks.append(Block(opened[1], opened[3], opened[2]))
            opened = None
        else:
            opened[3].append(line)
    if opened is not None:
        raise AssertionError("%s:%d: fenced block never closed" % (path, opened[2]))
    return blocks


class Example:
    """A console block split into steps: each command with the output expected of it."""

    def __init__(self, block, source):
        self.block = block
        self.where = "%s:%d" % (source, block.line)
        # [command lines, expected output lines] per "$ " command.
        self.steps = []
        continuing = False
        for line in block.lines:
            if continuing:
                self.steps[-1][0].append(line)
                continuing = line.endswith("\\")
            elif line.startswith("$ "):
                self.steps.append([[line[2:]], []])
                continuing = line.endswith("\\")
            elif self.steps:
                self.steps[-1][1].append(line)
            else:
                raise AssertionError(self.where + ": output before the first command")
        if not self.steps:
            raise AssertionError(self.where + ": a console block without a command")

    def script(self):
        """The whole block as one script: its commands in order."""
        return "\n".join("\n".join(command) for command, _ in self.steps)

    def expected_output(self):
        """What the whole block is expected to print."""
        return [line for _, output in self.steps for line in output]


def console_examples(path, source):
    return [Example(block, source) for block in fenced_blocks(path) if block.kind == "console"]


def console_sections(path, source):
    """[(heading, [Example])]: the console examples under each "## " heading, in order.

    A reader works through a section in one shell; the examples before the
    first such heading form a section of their own, headed "".
    """
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    # The heading in force at each line, headings inside fenced blocks aside.
    heading_at = {}
    heading = ""
    fence = None
    for number, line in enumerate(lines, 1):
        match = re.match(r"^(```+)", line)
        if fence is None and match:
            fence = match.group(1)
        elif fence is not None and line.strip() == fence:
            fence = None
        elif fence is None and line.startswith("## "):
            heading = line[3:].strip()
        heading_at[number] = heading
    sections = []
    for example in console_examples(path, source):
        heading = heading_at[example.block.line]
        if not sections or sections[-1][0] != heading:
            sections.append((heading, []))
        sections[-1][1].append(example)
    return sections


def run_script(script, cwd, env, timeout):
    """Runs the script with bash; (exit status or None on time-out, output, variables after it or None).

    Standard output and error are read together, as a terminal shows them.
    Every variable the script sets is exported, so that it reaches both the
    commands it starts and the variables handed back.
    """
    with tempfile.TemporaryDirectory(prefix="calderix-doc-") as scratch:
        dump = os.path.join(scratch, "variables")
        body = os.path.join(scratch, "example.sh")
        with open(body, "w", encoding="utf-8") as file:
            file.write("set -a\n" + script + "\n__status=$?\nenv -0 > '" + dump + "'\nexit $__status\n")
        status, output = run_bash(body, cwd, env, timeout)
        # None when the script never reached its end (it timed out).
        variables = None
        if os.path.exists(dump):
            variables = {}
            with open(dump, "rb") as file:
                for entry in file.read().split(b"\0"):
                    name, equals, value = entry.partition(b"=")
                    if equals:
                        variables[name.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
    return status, output.decode("utf-8", "replace"), variables


def run_in_one_shell(scripts, cwd, env, timeout):
    """Runs the scripts one after the other in one bash process, as a reader types them.

    The working directory and the shell's variables carry over from one
    script to the next. Returns (exit status or None on time-out, [output of
    each script that ended]); standard output and error are read together.
    """
    marker = "calderix-doc-%s" % uuid.uuid4().hex
    with tempfile.TemporaryDirectory(prefix="calderix-doc-") as scratch:
        body = os.path.join(scratch, "section.sh")
        with open(body, "w", encoding="utf-8") as file:
            for script in scripts:
                # On a line of its own, whether or not the script's output
                # ended with one.
                file.write(script + "\nprintf '\\n%s\\n' '" + marker + "'\n")
        status, output = run_bash(body, cwd, env, timeout)
    parts = output.decode("utf-8", "replace").split("\n" + marker + "\n")
    # What follows the last marker belongs to no script that ended.
    return status, parts[:-1]


def run_bash(path, cwd, env, timeout):
    """Runs the bash script file in a session of its own; (exit status or None on time-out, output bytes).

    Standard output and error are read together. Whatever the script left
    running in its session is ended afterwards, also after a time-out.
    """
    process = subprocess.Popen(["bash", "--noprofile", "--norc", path], cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        kill_session(process.pid)
        output, _ = process.communicate()
        status = None
    finally:
        kill_session(process.pid)
    return status, output


def kill_session(pid):
    """Ends whatever the example left running in its session: SIGTERM, then SIGKILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(pid, sig)
        if sig == signal.SIGTERM and not wait_session_gone(pid, 10.0):
            continue
        return


def wait_session_gone(pid, limit):
    """Whether no process of the session is left within `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            os.killpg(pid, 0)
        except (ProcessLookupError, PermissionError):
            return True
        time.sleep(0.05)
    return False


def lines_match(expected, actual):
    """Whether the actual lines match the expected ones.

    In an expected line "…" stands for any text; an expected line that is
    only "…" stands for any number of lines, none included.
    """
    def line_pattern(line):
        return re.compile("^" + ".*".join(re.escape(part) for part in line.split("…")) + "$")

    patterns = [None if line.strip() == "…" else line_pattern(line) for line in expected]

    def match(e, a):
        if e == len(patterns):
            return a == len(actual)
        if patterns[e] is None:
            return any(match(e + 1, k) for k in range(a, len(actual) + 1))
        return a < len(actual) and patterns[e].match(actual[a]) is not None and match(e + 1, a + 1)

    return match(0, 0)


def prose_lines(path):
    """The lines of the Markdown file outside fenced blocks and HTML comments."""
    with open(path, encoding="utf-8") as file:
        text = re.sub(r"<!--.*?-->", "", file.read(), flags=re.S)
    lines = []
    fence = None
    for line in text.split("\n"):
        match = re.match(r"^(```+)", line)
        if fence is None and match:
            fence = match.group(1)
        elif fence is not None and line.strip() == fence:
            fence = None
        elif fence is None:
            lines.append(line)
    return lines


def anchors(path):
    """The anchors of the file's headings, as the usual Markdown renderers make them."""
    seen = {}
    found = set()
    for line in prose_lines(path):
        match = re.match(r"^#{1,6}\s+(.*)$", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def broken_links(path):
    """Links of the file to other files of the repository or to headings that do not exist."""
    broken = []
    directory = os.path.dirname(path)
    for line in prose_lines(path):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"^[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(directory, name)) if name else path
            if not os.path.exists(linked):
                broken.append(target)
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                broken.append(target)
    return broken
