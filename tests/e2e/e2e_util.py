"""Shared helpers for end-to-end tests: run the built vellorand on a small
tree and compare its whole output."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

VELLORAND = os.environ.get("VELLORAND_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "vellorand")
FIXTURES = pathlib.Path(__file__).resolve().parent / "trees"


def project_version():
    """The version that the build writes once, in the project() call of the
    top-level CMakeLists.txt."""
    cmake_lists = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    found = re.search(r"^project\(vellorand VERSION (\S+)",
                      cmake_lists.read_text(encoding="utf-8"), re.MULTILINE)
    return found.group(1)


# What the version screen prints.
VERSION_SCREEN = f"vellorand {project_version()}\n"

# The driver flushes the interpreter's streams at the end of every entry;
# tests that compare what Python prints with the report rely on that, not on
# an unbuffered interpreter.
BUFFERED = {"PYTHONUNBUFFERED": None}

# The harness's own frames in a traceback carry line numbers that move
# whenever the harness changes and say nothing about the test.
HARNESS_FRAME = re.compile(r'  File "vellorand_helper\.py", line \d+, in \S+\n')


def without_harness_frames(text):
    return HARNESS_FRAME.sub("", text)


# What newer interpreters add to a traceback that says nothing about the
# test: caret lines under the failing part of a line ("~~~~^^^^", also
# printed by 3.11 in places) and the suggestion that ends some error lines
# since 3.12 (". Did you mean: 'name'?").
CARET_LINE = re.compile(r"^ +[\^~]+ *\n", re.MULTILINE)
SUGGESTION = re.compile(r"\. Did you mean: '[^'\n]*'\?$", re.MULTILINE)


def without_version_decorations(text):
    return SUGGESTION.sub("", CARET_LINE.sub("", text))


def comparable(text):
    """A traceback or report without the harness's frames and without the
    decorations that vary between interpreter versions."""
    return without_version_decorations(without_harness_frames(text))


def summary(passed, failed):
    """The summary that ends a text report."""
    return f"\nSummary: {passed} passed, {failed} failed\n"


# What follows an error line to say where the error came from.
BACKTRACE_BLOCK = "\n\nStack backtrace:\n"


def split_backtrace(err):
    """Standard error without the backtrace block that ends it, and the
    block's backtrace (None when there is none)."""
    head, block, backtrace = err.partition(BACKTRACE_BLOCK)
    if not block:
        return err, None
    return head + "\n", backtrace.removesuffix("\n")


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.full_err = proc.stderr
        # Most tests compare the error line itself; the backtrace names
        # harness lines that move whenever the harness changes, so those
        # that care about it read `backtrace`.
        self.err, self.backtrace = split_backtrace(proc.stderr)

    def __repr__(self):
        return (f"<status {self.status}>\n--- stdout\n{self.out}"
                f"--- stderr\n{self.full_err}")


def environment(env=None):
    """The environment vellorand runs in: this one without PYTHONPATH and
    the colour switches, bytecode caches off, then `env` applied (a None
    value removes the variable)."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONPATH", None)
    full_env["PYTHONDONTWRITEBYTECODE"] = "1"
    for key in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "CI"):
        full_env.pop(key, None)
    if env:
        for key, value in env.items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
    return full_env


def run(*args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120,
        preexec_fn=None):
    """Runs vellorand with args; output decoded as UTF-8 with replacement.
    `preexec_fn` runs in the child before vellorand starts (limits, signal
    dispositions)."""
    proc = subprocess.run([VELLORAND, *args], cwd=cwd, env=environment(env),
                          stdin=stdin, capture_output=True, timeout=timeout,
                          preexec_fn=preexec_fn)
    proc.stdout = proc.stdout.decode("utf-8", "replace")
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return Run(proc)


def write_tree(root, files):
    """Writes {relative path: text} below root, dedenting each text."""
    root = pathlib.Path(root)
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
    return root


class TreeTestCase(unittest.TestCase):
    """A test case with a fresh temporary directory in self.tmp."""

    maxDiff = None

    def setUp(self):
        self._tmp = tempfile.mkdtemp(prefix="vellorand-e2e-")
        self.tmp = pathlib.Path(self._tmp)
        # Reports and node ids name the tree by its resolved path.
        self.root = str(self.tmp.resolve())

    def tearDown(self):
        shutil.rmtree(self._tmp, ignore_errors=True)

    def tree(self, files):
        return write_tree(self.tmp, files)

    def text(self, result):
        """Standard output with the tree's path as ROOT and the harness's
        frames left out."""
        return comparable(result.out.replace(self.root, "ROOT"))

    def run_vellorand(self, *args, **kwargs):
        kwargs.setdefault("cwd", self.tmp)
        return run(*args, **kwargs)

    def assertRun(self, result, status, out=None, err=None):
        """Compares the status and, when given, the whole stdout/stderr."""
        if out is not None:
            self.assertEqual(result.out, out, repr(result))
        if err is not None:
            self.assertEqual(result.err, err, repr(result))
        self.assertEqual(result.status, status, repr(result))
