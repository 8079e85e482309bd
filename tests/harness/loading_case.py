"""A test case for the loading and run entries: a fresh temporary tree per
test, the hook tables reset, no session begun, and an event log that the
tree's Python files reach as `import vl_events; vl_events.log.append(...)`.

Loaded modules stay in sys.modules for the life of the process, so every
test writes its files into a directory of its own."""

import contextlib
import io
import pathlib
import shutil
import sys
import tempfile
import textwrap
import types
import unittest

from harness_loader import load_harness


class LoadingCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.h = load_harness()
        self.h._begin_entry()
        self.h._ensure_vellorand_module()
        self.h._ensure_pytest_module()
        self.v = sys.modules["vellorand"]
        self.v._reset_hooks()
        for name in ("_active_config", "_active_session"):
            if hasattr(self.v, name):
                delattr(self.v, name)
        self.events = types.ModuleType("vl_events")
        self.events.log = []
        sys.modules["vl_events"] = self.events
        self.tmp = pathlib.Path(
            tempfile.mkdtemp(prefix="vl-harness-")).resolve()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        saved_path = list(sys.path)
        self.addCleanup(sys.path.__setitem__, slice(None), saved_path)

    @property
    def log(self):
        return self.events.log

    def tree(self, files):
        """Writes {relative path: text} below the test's directory."""
        for rel, text in files.items():
            path = self.tmp / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text).lstrip("\n"),
                            encoding="utf-8")
        return self.tmp

    def path(self, rel):
        return str(self.tmp / rel)

    def module_name(self, path, prefix):
        """The module name that loading derives for the file at `path` (it
        need not exist) with the prefix of its kind."""
        return self.h._derive_module_name(str(pathlib.Path(path).resolve()),
                                          prefix)

    def entry(self, function_name, *args):
        """Calls a harness function as one driver entry does."""
        self.h._begin_entry()
        return getattr(self.h, function_name)(*args)

    def entry_printing(self, function_name, *args):
        """As entry(), also returning what the call printed."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            result = self.entry(function_name, *args)
        return result, out.getvalue()
