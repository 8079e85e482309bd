"""The runner core includes only its own headers and the system's. Its include
root holds nothing else (the compile probe beside this file), but a quoted
include is looked up first beside the including file, and ".." walks out of
any directory: "../cli.h" in src/runner reaches the front end. So every
include of a runner source is read: a quoted one names "runner/...", and no
include has a ".." component."""

import pathlib
import re
import unittest

RUNNER = pathlib.Path(__file__).resolve().parents[2] / "src" / "runner"

INCLUDE = re.compile(r"^\s*#\s*include\b\s*(.*?)\s*(?://.*|/\*.*)?$")


def reaching_out(text):
    """(line number, what follows #include) of every include in `text` that
    may reach past the runner's own headers."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        include = INCLUDE.match(line)
        if not include:
            continue
        target = include[1]
        quoted = re.fullmatch(r'"([^"]*)"', target)
        angled = re.fullmatch(r"<([^>]*)>", target)
        name = (quoted or angled)[1] if quoted or angled else None
        if (name is None or ".." in name.split("/")
                or (quoted and not name.startswith("runner/"))):
            found.append((number, target))
    return found


class RunnerIncludeTest(unittest.TestCase):
    def test_runner_sources_include_only_runner_and_system_headers(self):
        sources = sorted(path for path in RUNNER.rglob("*")
                         if path.suffix in (".h", ".cc"))
        self.assertTrue(sources)
        found = {str(path.relative_to(RUNNER)): reaching_out(
                     path.read_text(encoding="utf-8")) for path in sources}
        self.assertEqual({path: lines for path, lines in found.items()
                          if lines}, {})

    def test_every_way_out_is_seen(self):
        cases = [
            ('#include "runner/types.h"', False),
            ("#include <vector>", False),
            ("#include <sys/types.h>", False),
            ('  #  include "runner/error.h"  // the error value', False),
            ('#include "cli.h"', True),
            ('#include "../cli.h"', True),
            ('#include "runner/../cli.h"', True),
            ('#include "runner/../../src/cli.h"', True),
            ("#include <../../src/cli.h>", True),
            ("#include <runner/../cli.h>", True),
            ('#include "/abs/src/cli.h"', True),
            ("#include FRONT_END_HEADER", True),
        ]
        for line, reaches_out in cases:
            with self.subTest(line):
                self.assertEqual(bool(reaching_out(line)), reaches_out)


if __name__ == "__main__":
    unittest.main()
