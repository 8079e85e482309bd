"""The run of one test through the built vellorand: the order of setup and
teardown functions and of the run-time hooks, what becomes a failed test and
what ends the whole run instead, and outcome texts that must survive their
way from the interpreter to the report unchanged."""

import json
import re
import shutil
import unittest

from e2e_util import BUFFERED, TreeTestCase


class ProtocolCase(TreeTestCase):
    def fresh(self, files):
        shutil.rmtree(self.tmp)
        self.tmp.mkdir()
        self.tree(files)


# Prints every run-time hook with the item it receives: its name, the file
# it names and its marks.
HOOKS_CONFTEST = """
import vellorand


def describe(item):
    if item is None:
        return None
    return f"{item.full_name} {item.path.name} {item.marks}"


@vellorand.hookimpl
def vellorand_runtest_setup(item):
    print("hook setup", describe(item))
    if "refused" in item.marks:
        vellorand.skip("refused by the hook")


@vellorand.hookimpl
def vellorand_runtest_call(item):
    print("hook call", item.full_name)


@vellorand.hookimpl
def vellorand_runtest_teardown(item, nextitem):
    print("hook teardown", item.full_name, "->", describe(nextitem))
"""

FUNCTION_TESTS = """
import pytest


def setup_module(module):
    print("setup_module", module.__name__ == __name__)


def teardown_module(module):
    print("teardown_module", module.__name__ == __name__)


def setup_function(name):
    print("setup_function", name)


def teardown_function(name):
    print("teardown_function", name)


@pytest.mark.slow
@pytest.mark.parametrize("n", [1, 2])
def test_p(n):
    print("test_p", n)


@pytest.mark.refused
def test_refused():
    print("never runs")
"""

CLASS_TESTS = """
import pytest


@pytest.mark.on_class
class TestK:
    made = 0

    def __init__(self):
        TestK.made += 1
        self.number = TestK.made
        print("instance", self.number)

    def setup_class(cls):
        print("setup_class", cls.__name__)

    def teardown_class(cls):
        print("teardown_class", cls.__name__)

    def setup_method(self, method):
        print("setup_method", self.number, method)

    def teardown_method(self, method):
        print("teardown_method", self.number, method)

    @pytest.mark.parametrize("x", ["a", "b"])
    def test_m(self, x):
        print("test_m", self.number, x)
"""


class OrderTest(ProtocolCase):
    def test_setup_test_and_teardown_around_every_single_test(self):
        self.tree({"conftest.py": HOOKS_CONFTEST,
                   "test_f.py": FUNCTION_TESTS,
                   "test_k.py": CLASS_TESTS})
        result = self.run_vellorand(".", "-j", "1", env=BUFFERED)
        self.assertEqual(self.text(result), (
            # A class's tests each get a new instance; the class's own mark
            # is not among the item's marks.
            "instance 1\n"
            "hook setup TestK.test_m[0] test_k.py ['parametrize']\n"
            "setup_class TestK\n"
            "setup_method 1 test_m\n"
            "hook call TestK.test_m[0]\n"
            "test_m 1 a\n"
            "teardown_method 1 test_m\n"
            "teardown_class TestK\n"
            "hook teardown TestK.test_m[0] -> "
            "TestK.test_m[1] test_k.py ['parametrize']\n"
            "instance 2\n"
            "hook setup TestK.test_m[1] test_k.py ['parametrize']\n"
            "setup_class TestK\n"
            "setup_method 2 test_m\n"
            "hook call TestK.test_m[1]\n"
            "test_m 2 b\n"
            "teardown_method 2 test_m\n"
            "teardown_class TestK\n"
            # The next test lies in another file: only its name is known,
            # so it is described by this test's file, with no marks.
            "hook teardown TestK.test_m[1] -> test_p[0] test_k.py []\n"
            "hook setup test_p[0] test_f.py ['slow', 'parametrize']\n"
            "setup_module True\n"
            "setup_function test_p\n"
            "hook call test_p[0]\n"
            "test_p 1\n"
            "teardown_function test_p\n"
            "teardown_module True\n"
            "hook teardown test_p[0] -> "
            "test_p[1] test_f.py ['slow', 'parametrize']\n"
            "hook setup test_p[1] test_f.py ['slow', 'parametrize']\n"
            "setup_module True\n"
            "setup_function test_p\n"
            "hook call test_p[1]\n"
            "test_p 2\n"
            "teardown_function test_p\n"
            "teardown_module True\n"
            "hook teardown test_p[1] -> test_refused test_f.py ['refused']\n"
            # Skipped by the setup hook: no setup function has run, the
            # teardown functions run all the same.
            "hook setup test_refused test_f.py ['refused']\n"
            "teardown_function test_refused\n"
            "teardown_module True\n"
            "hook teardown test_refused -> None\n"
            "ok ROOT/test_k.py:TestK.test_m[0]\n"
            "ok ROOT/test_k.py:TestK.test_m[1]\n"
            "ok ROOT/test_f.py:test_p[0]\n"
            "ok ROOT/test_f.py:test_p[1]\n"
            "ok ROOT/test_f.py:test_refused\n"
            "\n"
            "Summary: 5 passed, 0 failed\n"), repr(result))
        self.assertRun(result, 0, err="")


# Reports every call of the makereport hook; refuses the report of a pass.
REFUSING_CONFTEST = """
import vellorand


@vellorand.hookimpl
def vellorand_runtest_makereport(item, call):
    print("makereport", item.full_name, repr(call.excinfo))
    if call.excinfo is None and item.full_name == "test_3_refused":
        raise RuntimeError("report refused")
"""

FAILING_TESTS = """
def setup_function(name):
    if name == "test_1_setup":
        raise ValueError("setup broke")


def teardown_function(name):
    print("teardown_function", name)


def test_1_setup():
    print("never runs")


def test_2a_removes_the_next():
    global test_2b_removed
    del test_2b_removed


def test_2b_removed():
    pass


def test_3_refused():
    pass
"""


class FailureTest(ProtocolCase):
    def test_failures_of_setup_lookup_and_reporting(self):
        self.tree({"conftest.py": REFUSING_CONFTEST,
                   "test_x.py": FAILING_TESTS})
        name = "vellorand_module_" + re.sub(
            "[^A-Za-z0-9]+", "_", self.root + "/test_x.py")
        result = self.run_vellorand(".", "-j", "1", env=BUFFERED)
        self.assertEqual(self.text(result), (
            "makereport test_1_setup ValueError('setup broke')\n"
            "teardown_function test_1_setup\n"
            "makereport test_2a_removes_the_next None\n"
            "teardown_function test_2a_removes_the_next\n"
            "makereport test_2b_removed AttributeError(\"module "
            f"'{name}' has no attribute 'test_2b_removed'\")\n"
            "teardown_function test_2b_removed\n"
            # A makereport hook that fails on a pass fails the test and is
            # asked once more, with the failure.
            "makereport test_3_refused None\n"
            "makereport test_3_refused RuntimeError('report refused')\n"
            "teardown_function test_3_refused\n"
            "FAILED ROOT/test_x.py:test_1_setup\n"
            "Traceback (most recent call last):\n"
            '  File "ROOT/test_x.py", line 3, in setup_function\n'
            '    raise ValueError("setup broke")\n'
            "ValueError: setup broke\n"
            "\n"
            "ok ROOT/test_x.py:test_2a_removes_the_next\n"
            "FAILED ROOT/test_x.py:test_2b_removed\n"
            "Traceback (most recent call last):\n"
            f"AttributeError: module '{name}' has no attribute "
            "'test_2b_removed'\n"
            "\n"
            "FAILED ROOT/test_x.py:test_3_refused\n"
            "Traceback (most recent call last):\n"
            '  File "ROOT/conftest.py", line 8, in '
            "vellorand_runtest_makereport\n"
            '    raise RuntimeError("report refused")\n'
            "RuntimeError: report refused\n"
            "\n"
            "\n"
            "Summary: 1 passed, 3 failed\n"), repr(result))
        self.assertRun(result, 1, err="")


def hook_conftest(hook, signature, body):
    return ("import vellorand\n\n\n"
            "@vellorand.hookimpl\n"
            f"def {hook}({signature}):\n"
            f"    {body}\n")


class RunErrorTest(ProtocolCase):
    """What escapes the run of one test ends the whole run: status 1, the
    error line, and no report of the tests that ran before."""

    def test_errors_before_the_test_in_teardown_and_in_outcome_hooks(self):
        passing = "def test_a():\n    pass\n\n\ndef test_b():\n    pass\n"
        broken_teardown = ("def {0}({1}):\n"
                           "    raise RuntimeError('{0} broke')\n\n\n")
        cases = [
            ("teardown_module",
             {"test_x.py": broken_teardown.format("teardown_module", "m")
              + passing},
             "RuntimeError: teardown_module broke"),
            ("teardown_function",
             {"test_x.py": broken_teardown.format("teardown_function", "n")
              + passing},
             "RuntimeError: teardown_function broke"),
            ("teardown_method",
             {"test_x.py": "class TestK:\n"
                           "    def teardown_method(self, name):\n"
                           "        raise RuntimeError('method broke')\n\n"
                           "    def test_m(self):\n"
                           "        pass\n"},
             "RuntimeError: method broke"),
            ("teardown hook",
             {"conftest.py": hook_conftest(
                 "vellorand_runtest_teardown", "item, nextitem",
                 "raise RuntimeError('hook broke')"),
              "test_x.py": passing},
             "RuntimeError: hook broke"),
            ("constructor that needs an argument",
             {"test_x.py": "class TestK:\n"
                           "    def __init__(self, needed):\n"
                           "        pass\n\n"
                           "    def test_m(self):\n"
                           "        pass\n"},
             "TypeError: TestK.__init__() missing 1 required positional "
             "argument: 'needed'"),
            ("setup lookup that fails otherwise than by absence",
             {"test_x.py": "def __getattr__(name):\n"
                           "    raise LookupError(name)\n\n\n" + passing},
             "LookupError: setup_module"),
            ("test file that can no longer be read for the marks",
             {"test_x.py": "import pathlib\n\n\n"
                           "def test_a():\n"
                           "    pathlib.Path(__file__).write_bytes(\n"
                           "        b'# caf\\xe9\\n')\n\n\n"
                           "def test_b():\n"
                           "    pass\n"},
             "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in "
             "position 5: invalid continuation byte"),
            ("makereport hook on a skip",
             {"conftest.py": hook_conftest(
                 "vellorand_runtest_makereport", "item, call",
                 "raise RuntimeError('no report')"),
              "test_x.py": "import pytest\n\n\n"
                           "def test_a():\n"
                           "    pytest.skip('later')\n"},
             "RuntimeError: no report"),
            ("exception hook on a failure",
             {"conftest.py": hook_conftest(
                 "vellorand_exception_interact", "item, call, report",
                 "raise RuntimeError('no interaction')"),
              "test_x.py": "def test_a():\n    assert False\n"},
             "RuntimeError: no interaction"),
        ]
        for label, files, error in cases:
            with self.subTest(label):
                self.fresh(files)
                result = self.run_vellorand(".", "-j", "1")
                self.assertRun(result, 1, "", f"Error: {error}\n")

    def test_keyboard_interrupt_raised_by_a_test(self):
        self.tree({
            "conftest.py": """
                import vellorand


                @vellorand.hookimpl
                def vellorand_keyboard_interrupt(excinfo):
                    print("keyboard_interrupt", repr(excinfo))


                @vellorand.hookimpl(wrapper=True)
                def vellorand_runtest_makereport(item, call):
                    report = (yield).get_result()
                    print("makereport", repr(call.excinfo), report.outcome,
                          report.longrepr)
                    return report


                @vellorand.hookimpl
                def vellorand_runtest_teardown(item, nextitem):
                    print("teardown hook", item.full_name)
            """,
            "test_k.py": """
                def teardown_function(name):
                    print("teardown_function", name)


                def test_1():
                    pass


                def test_2():
                    raise KeyboardInterrupt()


                def test_3():
                    print("never runs")
            """,
        })
        result = self.run_vellorand(".", "-j", "1", env=BUFFERED)
        self.assertRun(result, 1, (
            "makereport None passed \n"
            "teardown_function test_1\n"
            "teardown hook test_1\n"
            "keyboard_interrupt KeyboardInterrupt()\n"
            "makereport KeyboardInterrupt() failed keyboard interrupt\n"
            "teardown_function test_2\n"
            "teardown hook test_2\n"), "Error: KeyboardInterrupt: \n")


class OutcomeTextTest(ProtocolCase):
    """Reasons and failure messages reach the report unchanged, whatever
    characters they hold."""

    TEXTS = [
        'quote " and backslash \\',
        "line\nbreak\ttab\rreturn\x08\x0c",
        "control \x01 and delete \x7f",
        "caf\u00e9 \u00fc \u20ac",
        "beyond the basic plane \U0001f600",
    ]

    def test_reasons_and_messages_survive_the_payload(self):
        tests = ["import pytest\n\nTEXTS = " + repr(self.TEXTS) + "\n"]
        for index in range(len(self.TEXTS)):
            tests.append(
                f"\ndef test_{index}_skip():\n"
                f"    pytest.skip(TEXTS[{index}])\n"
                f"\ndef test_{index}_xfail():\n"
                f"    pytest.xfail(TEXTS[{index}])\n"
                f"\ndef test_{index}_fail():\n"
                f"    raise ValueError(TEXTS[{index}])\n")
        self.tree({"test_texts.py": "".join(tests)})
        result = self.run_vellorand(".", "-j", "1", "--json")
        self.assertRun(result, 1, err="")
        outputs = {r["full_name"]: (r["passed"], r["output"])
                   for r in json.loads(result.out)["results"]}
        for index, text in enumerate(self.TEXTS):
            with self.subTest(text=text):
                self.assertEqual(outputs[f"test_{index}_skip"],
                                 (True, "skipped: " + text))
                self.assertEqual(outputs[f"test_{index}_xfail"],
                                 (True, "xfail: " + text))
                passed, output = outputs[f"test_{index}_fail"]
                self.assertFalse(passed)
                self.assertTrue(output.endswith(f"ValueError: {text}\n"),
                                output)


if __name__ == "__main__":
    unittest.main()
