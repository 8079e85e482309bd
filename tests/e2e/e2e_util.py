"""Shared helpers for end-to-end tests: run the built vellorand on a small
tree and compare its whole output."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
import unittest

VELLORAND = os.environ.get("VELLORAND_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "vellorand")
FIXTURES = pathlib.Path(__file__).resolve().parent / "trees"


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def __repr__(self):
        return (f"<status {self.status}>\n--- stdout\n{self.out}"
                f"--- stderr\n{self.err}")


def run(*args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120):
    """Runs vellorand with args; output decoded as UTF-8 with replacement."""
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
    proc = subprocess.run([VELLORAND, *args], cwd=cwd, env=full_env,
                          stdin=stdin, capture_output=True, timeout=timeout)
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

    def tearDown(self):
        shutil.rmtree(self._tmp, ignore_errors=True)

    def tree(self, files):
        return write_tree(self.tmp, files)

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
