#!/usr/bin/env python3
"""The libraries under src/ against the map of the code in docs/architecture.md.

The map keeps a table of every library and the libraries it may include
(the row whose first cells read "Library" and "May include"). Every
`#include "x/..."` in src/ whose first component names a library directory is
read as an include of library x by the library of the file it stands in; a
library may always include itself. The check fails, naming file and line,
for:

- an include the table does not allow;
- an include cycle between libraries (every edge of the cycle is named with
  one file and line that makes it);
- a library directory under src/ without a row, and a row without a
  directory;
- an include whose first component names no library at all (a path written
  relative to its own directory, which hides which library it reaches).

Include lines inside block comments are not told apart from real ones;
the sources keep their examples in line comments.
"""
import argparse
import os
import re
import sys
import tempfile
import textwrap
import unittest

ARGS = None

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
TABLE_HEAD = re.compile(r"^\|\s*Library\s*\|\s*May include\s*\|", re.IGNORECASE)
NAME = re.compile(r"`([a-z_][a-z0-9_]*)`")


class LayoutError(Exception):
    """The map itself cannot be read."""


def read_table(architecture_path):
    """The table of the map: {library: set of libraries it may include}."""
    with open(architecture_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if TABLE_HEAD.match(line)), None)
    if start is None:
        raise LayoutError(f"{architecture_path}: no table headed | Library | May include |")
    table = {}
    for number, line in enumerate(lines[start + 2:], start + 3):
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 2:
            raise LayoutError(f"{architecture_path}:{number}: a row needs a library and what it may include")
        library = NAME.fullmatch(cells[0])
        if not library:
            raise LayoutError(f"{architecture_path}:{number}: {cells[0]!r} is not a library name in backticks")
        name = library.group(1)
        if name in table:
            raise LayoutError(f"{architecture_path}:{number}: `{name}` has two rows")
        table[name] = set(NAME.findall(cells[1]))
    if not table:
        raise LayoutError(f"{architecture_path}:{start + 1}: the table has no rows")
    return table


def library_directories(src):
    return sorted(entry.name for entry in os.scandir(src) if entry.is_dir())


def scan_includes(src, libraries):
    """Every include of a library path: (library, file, line, included library)."""
    found = []
    for library in libraries:
        top = os.path.join(src, library)
        for directory, subdirectories, files in os.walk(top):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        quoted, angled = match.groups()
                        target = quoted or angled
                        if "/" not in target:
                            continue
                        first = target.split("/", 1)[0]
                        # <sys/...>, <boost/...> and the like are not ours;
                        # a quoted path always is.
                        if angled and first not in libraries:
                            continue
                        found.append((library, os.path.relpath(path, os.path.dirname(src)), number, first))
    return found


def cycles(edges):
    """The strongly connected groups of more than one library, each sorted."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    groups = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(edges.get(node, ())):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(groups)


def check(src, architecture_path):
    """The faults of the tree against the map, one text each, in a fixed order."""
    table = read_table(architecture_path)
    directories = library_directories(src)
    # Places are named from the top of the tree: src/..., docs/architecture.md.
    top = os.path.dirname(os.path.abspath(src))
    architecture_path = os.path.relpath(architecture_path, top)
    problems = []
    for library in directories:
        if library not in table:
            problems.append(f"src/{library}: a library directory without a row in the table of {architecture_path}")
    for library in sorted(table):
        if library not in directories:
            problems.append(f"{architecture_path}: the table names `{library}`, which is no directory under src/")
        for allowed in sorted(table[library] - set(table)):
            problems.append(f"{architecture_path}: `{library}` may include `{allowed}`, which has no row")

    for group in cycles({library: table[library] - {library} for library in table}):
        problems.append(f"{architecture_path}: the table lets these libraries include each other: {', '.join(group)}")

    edges = {}
    first_site = {}
    for library, path, number, included in scan_includes(src, set(directories)):
        if included not in directories:
            problems.append(f"{path}:{number}: includes \"{included}/...\", which names no library under src/")
            continue
        if included == library:
            continue
        edges.setdefault(library, set()).add(included)
        first_site.setdefault((library, included), f"{path}:{number}")
        if library in table and included not in table[library]:
            problems.append(f"{path}:{number}: `{library}` may not include `{included}`")

    for group in cycles(edges):
        members = set(group)
        sites = [f"{a} -> {b} ({first_site[(a, b)]})"
                 for a in group for b in sorted(edges.get(a, ())) if b in members]
        problems.append(f"include cycle between {', '.join(group)}: " + "; ".join(sites))
    return problems


# --- the checker on small trees ----------------------------------------------

TABLE = """\
    # Map

    | Library | May include |
    |---|---|
    | `platform` | nothing |
    | `core` | `platform` |
    | `service` | `core`, `platform` |

    After the table.
    """


class SmallTree:
    """A small source tree with a map beside it, in a temporary directory."""

    def __init__(self, test, table=TABLE, files=None):
        self.scratch = tempfile.TemporaryDirectory(prefix="calderix-layout-")
        test.addCleanup(self.scratch.cleanup)
        self.src = os.path.join(self.scratch.name, "src")
        self.map = os.path.join(self.scratch.name, "architecture.md")
        with open(self.map, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(table))
        for library in ("platform", "core", "service"):
            os.makedirs(os.path.join(self.src, library))
        for relative, text in (files or {}).items():
            path = os.path.join(self.src, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))

    def problems(self):
        return check(self.src, self.map)


class Checker(unittest.TestCase):
    def test_a_tree_that_keeps_the_map_passes(self):
        tree = SmallTree(self, files={
            "platform/log.hpp": '#pragma once\n#include <sys/types.h>\n#include <boost/asio.hpp>\n',
            "core/ids.hpp": '#include "platform/log.hpp"\n#include "core/other.hpp"\n',
            "service/model/records.hpp": '#include "core/ids.hpp"\n  #  include "platform/log.hpp"\n',
            "service/loop.cpp": '// #include "store/worker.hpp" in a comment is no include\n',
        })
        self.assertEqual(tree.problems(), [])

    def test_each_fault_is_named_with_its_place(self):
        cases = [
            ("an include the table does not allow",
             {"core/ids.hpp": '#pragma once\n#include "service/loop.hpp"\n'},
             ["src/core/ids.hpp:2: `core` may not include `service`"]),
            ("an angle-bracket include of a library",
             {"platform/log.cpp": '#include <core/ids.hpp>\n'},
             ["src/platform/log.cpp:1: `platform` may not include `core`"]),
            ("a generated header's template",
             {"core/guest/scripts.hpp.in": '\n\n#include "service/x.hpp"\n'},
             ["src/core/guest/scripts.hpp.in:3: `core` may not include `service`"]),
            ("a path relative to its own directory",
             {"service/reconcile/loop.cpp": '#include "model/records.hpp"\n'},
             ['src/service/reconcile/loop.cpp:1: includes "model/...", which names no library under src/']),
        ]
        for label, files, expected in cases:
            with self.subTest(label):
                self.assertEqual(SmallTree(self, files=files).problems(), expected)

    def test_a_cycle_names_every_edge_with_a_file_that_makes_it(self):
        tree = SmallTree(self, files={
            "core/ids.hpp": '#include "service/a.hpp"\n',
            "service/a.hpp": '#include "platform/log.hpp"\n#include "core/ids.hpp"\n',
            "platform/log.hpp": '#include "core/ids.hpp"\n',
        })
        problems = tree.problems()
        self.assertIn("src/core/ids.hpp:1: `core` may not include `service`", problems)
        self.assertIn("src/platform/log.hpp:1: `platform` may not include `core`", problems)
        self.assertEqual(problems[-1],
                         "include cycle between core, platform, service: "
                         "core -> service (src/core/ids.hpp:1); "
                         "platform -> core (src/platform/log.hpp:1); "
                         "service -> core (src/service/a.hpp:2); "
                         "service -> platform (src/service/a.hpp:1)")

    def test_the_table_and_the_directories_must_name_the_same_libraries(self):
        tree = SmallTree(self)
        os.makedirs(os.path.join(tree.src, "store"))
        self.assertEqual(tree.problems(), ["src/store: a library directory without a row in the table of architecture.md"])

        table = TABLE.replace("| `service` | `core`, `platform` |",
                              "| `service` | `core`, `platform`, `docker` |\n    | `incus` | `core` |")
        tree = SmallTree(self, table=table)
        self.assertEqual(tree.problems(), [
            "architecture.md: the table names `incus`, which is no directory under src/",
            "architecture.md: `service` may include `docker`, which has no row",
        ])

    def test_a_table_that_allows_a_cycle_is_refused(self):
        table = TABLE.replace("| `platform` | nothing |", "| `platform` | `service` |")
        tree = SmallTree(self, table=table)
        self.assertEqual(tree.problems(), [
            "architecture.md: the table lets these libraries include each other: core, platform, service",
        ])

    def test_a_map_without_a_readable_table_is_an_error(self):
        cases = [
            ("no table", "# Map\n\nNo table here.\n", "no table headed"),
            ("a name without backticks", TABLE.replace("| `core` |", "| core |"), "is not a library name"),
            ("a row twice", TABLE.replace("After the table.", "").rstrip() + "\n    | `core` | nothing |\n",
             "`core` has two rows"),
            ("no rows", "| Library | May include |\n|---|---|\n", "the table has no rows"),
        ]
        for label, table, message in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(LayoutError, message):
                    SmallTree(self, table=table).problems()


# --- the tree itself ----------------------------------------------------------

class Sources(unittest.TestCase):
    def test_the_sources_keep_the_map(self):
        src = os.path.join(ARGS.source, "src")
        architecture = os.path.join(ARGS.source, "docs", "architecture.md")
        problems = check(src, architecture)
        if problems:
            self.fail(f"{len(problems)} faults against the map:\n" + "\n".join(problems))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the repository's top directory")
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
