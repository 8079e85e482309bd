"""Loads the harness the way the executable does, for tests that exercise it
directly under the same CPython: the sections joined in name order, one
newline before the text, compiled as "vellorand_helper.py" and executed as the
module vellorand_helper."""

import pathlib
import sys
import tempfile
import types
import unittest

SECTIONS = pathlib.Path(__file__).resolve().parents[2] / "harness" / "sections"


def harness_sections():
    """(file name, text) of each section, in the order the build joins them."""
    return [(path.name, path.read_text(encoding="utf-8"))
            for path in sorted(SECTIONS.glob("*.py"))]


def harness_text():
    return "".join(text for _, text in harness_sections())


def load_harness():
    """Returns the module vellorand_helper, executing it on first use."""
    module = sys.modules.get("vellorand_helper")
    if module is not None:
        return module
    code = compile("\n" + harness_text(), "vellorand_helper.py", "exec")
    module = types.ModuleType("vellorand_helper")
    module.__file__ = "vellorand_helper.py"
    sys.modules["vellorand_helper"] = module
    exec(code, module.__dict__)
    return module


def entry(function_name, *args):
    """Calls a harness function as one driver entry would."""
    module = load_harness()
    module._begin_entry()
    return getattr(module, function_name)(*args)


class TreeCase(unittest.TestCase):
    """A test with a scratch directory `root` (resolved) and tree(*files),
    which makes empty files below it."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = pathlib.Path(scratch.name).resolve()

    def tree(self, *relative_files):
        for relative in relative_files:
            target = self.root / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("", encoding="utf-8")
