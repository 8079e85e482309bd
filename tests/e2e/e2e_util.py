"""Shared helpers for end-to-end tests: run the built vellorand on a small
tree and compare its whole output."""

import functools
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
# since 3.12 (". Did you mean: 'name'?", and since 3.15 also ". Did you mean
# 'name' instead of 'other'?").
CARET_LINE = re.compile(r"^ +[\^~]+ *\n", re.MULTILINE)
SUGGESTION = re.compile(
    r"\. Did you mean(: '[^'\n]*'| '[^'\n]*' instead of '[^'\n]*')\?$",
    re.MULTILINE)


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


@functools.cache
def embedded_interpreter():
    """The program and version of the interpreter that vellorand embeds, as
    a test run by it sees them; it need not be the one running these
    tests."""
    with tempfile.TemporaryDirectory(prefix="vellorand-e2e-") as tmp:
        write_tree(tmp, {"test_interpreter.py": """
            import pathlib
            import platform
            import sys


            def test_interpreter():
                pathlib.Path(__file__).with_name("interpreter").write_text(
                    sys.executable + "\\n" + platform.python_version())
        """})
        result = run(tmp)
        if result.status != 0:
            raise AssertionError(f"vellorand could not run a test: {result!r}")
        program, version = (pathlib.Path(tmp) / "interpreter").read_text(
            encoding="utf-8").split("\n")
    return program, version


def interpreter_cannot_run(script, preexec_fn=None):
    """Why the interpreter that vellorand embeds fails to run `script` as a
    plain program on its main thread (after `preexec_fn` set the child's
    limits), or None when it runs it. A test of what tests reach on
    vellorand's threads (a recursion depth, say) skips with this reason
    where the interpreter itself stops short of it."""
    program, version = embedded_interpreter()
    proc = subprocess.run([program, "-c", script], env=environment(),
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace", timeout=120,
                          preexec_fn=preexec_fn)
    if proc.returncode == 0:
        return None
    lines = proc.stderr.strip().splitlines()
    if proc.returncode < 0:
        why = f"killed by signal {-proc.returncode}"
    else:
        why = lines[-1] if lines else f"exit status {proc.returncode}"
    return f"CPython {version} fails it as a plain script: {why}"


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
