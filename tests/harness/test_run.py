"""The run protocol for one test: setup and teardown order, the hooks around
a test, the outcomes and their payloads, and what ends the run."""

import json
import traceback
import unittest
from unittest import mock

from harness_loader import load_harness
from loading_case import LoadingCase

# Records every run-time hook; the makereport wrapper sees the report that
# the protocol built as the hook's default.
RECORDING_CONFTEST = """
import vellorand, vl_events
log = vl_events.log


def node(item):
    if item is None:
        return None
    return (item.full_name, str(item.path), list(item.marks))


@vellorand.hookimpl
def vellorand_runtest_setup(item):
    log.append(("hook setup", item.name, item.full_name, list(item.marks)))


@vellorand.hookimpl
def vellorand_runtest_call(item):
    log.append(("hook call", item.full_name))


@vellorand.hookimpl(wrapper=True)
def vellorand_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    log.append(("makereport", call.when, type(call.excinfo).__name__,
                report.outcome, report.longrepr.splitlines()[-1:]))


@vellorand.hookimpl
def vellorand_exception_interact(item, call, report):
    log.append(("interact", type(call.excinfo).__name__, report.outcome))


@vellorand.hookimpl
def vellorand_keyboard_interrupt(excinfo):
    log.append(("keyboard interrupt", type(excinfo).__name__))


@vellorand.hookimpl
def vellorand_runtest_teardown(item, nextitem):
    log.append(("hook teardown", item.full_name, node(nextitem)))
"""

FUNCTION_FIXTURES = """
import pytest, vellorand, vl_events
log = vl_events.log


def setup_module(module):
    log.append(("setup_module", module.__name__ == __name__))


def teardown_module(module):
    log.append(("teardown_module", module.__name__ == __name__))


def setup_function(name):
    log.append(("setup_function", name))


def teardown_function(name):
    log.append(("teardown_function", name))
"""


class RunCase(LoadingCase):

    def write(self, source, conftest=RECORDING_CONFTEST, name="test_x.py"):
        files = {name: source}
        if conftest is not None:
            files["conftest.py"] = conftest
        self.tree(files)
        return self.path(name)

    def run_test(self, path, test_name, next_test_name=None):
        return self.entry("run_test_marshaled", path, test_name, {},
                          next_test_name)


class FunctionTestProtocolTest(RunCase):

    def test_order_of_setup_hooks_test_and_teardown(self):
        path = self.write(FUNCTION_FIXTURES + """
@pytest.mark.parametrize("x", [1, 2])
@vellorand.mark.slow
def test_p(x):
    log.append(("test", x))
""")
        payload = self.run_test(path, "test_p[1]")
        self.assertEqual(payload, '{"passed": true, "output": ""}')
        self.assertEqual(self.log, [
            ("hook setup", "test_p", "test_p[1]", ["parametrize", "slow"]),
            ("setup_module", True),
            ("setup_function", "test_p"),
            ("hook call", "test_p[1]"),
            ("test", 2),
            ("makereport", "call", "NoneType", "passed", []),
            ("teardown_function", "test_p"),
            ("teardown_module", True),
            ("hook teardown", "test_p[1]", None),
        ])

    def test_failure_reports_and_its_hooks(self):
        path = self.write(FUNCTION_FIXTURES + """
def test_fails():
    raise ValueError("boom")
""")
        result = json.loads(self.run_test(path, "test_fails"))
        self.assertFalse(result["passed"])
        self.assertTrue(result["output"].startswith(
            "Traceback (most recent call last):\n"))
        self.assertTrue(result["output"].endswith(
            'raise ValueError("boom")\nValueError: boom\n'))
        self.assertEqual(self.log[4:], [
            ("interact", "ValueError", "failed"),
            ("makereport", "call", "ValueError", "failed",
             ["ValueError: boom"]),
            ("teardown_function", "test_fails"),
            ("teardown_module", True),
            ("hook teardown", "test_fails", None),
        ])

    def test_missing_function_fails_the_test(self):
        path = self.write("", conftest=None)
        result = json.loads(self.run_test(path, "test_gone"))
        self.assertFalse(result["passed"])
        self.assertRegex(result["output"],
                         "AttributeError: module '.*' has no attribute "
                         "'test_gone'\n$")

    def test_skip_requested_by_the_setup_hook(self):
        conftest = RECORDING_CONFTEST.replace(
            "    log.append((\"hook setup\"",
            "    vellorand.skip(\"from hook\")\n"
            "    log.append((\"hook setup\"")
        path = self.write(FUNCTION_FIXTURES + """
def test_a():
    log.append("test ran")
""", conftest=conftest)
        self.assertEqual(self.run_test(path, "test_a"),
                         '{"passed": true, "output": "skipped: from hook"}')
        self.assertEqual(self.log, [
            ("makereport", "call", "NoneType", "skipped",
             ["skipped: from hook"]),
            ("teardown_function", "test_a"),
            ("teardown_module", True),
            ("hook teardown", "test_a", None),
        ])

    def test_makereport_raising_on_a_pass_fails_the_test(self):
        conftest = RECORDING_CONFTEST + """

@vellorand.hookimpl(specname="vellorand_runtest_makereport")
def refuse_passed_report(item, call):
    if call.excinfo is None:
        raise RuntimeError("report refused")
"""
        path = self.write("def test_a():\n    pass\n", conftest=conftest)
        result = json.loads(self.run_test(path, "test_a"))
        self.assertFalse(result["passed"])
        self.assertTrue(result["output"].endswith(
            "RuntimeError: report refused\n"))
        self.assertEqual(
            [event[:3] for event in self.log if event[0] != "hook setup"], [
                ("hook call", "test_a"),
                ("interact", "RuntimeError", "failed"),
                ("makereport", "call", "RuntimeError"),
                ("hook teardown", "test_a", None),
            ])

    def test_next_item(self):
        path = self.write("""
import vellorand


def test_a():
    pass


@vellorand.mark.slow
def test_b():
    pass


class TestK:
    @vellorand.mark.own
    def test_m(self):
        pass
""")
        cases = [
            (None, None),
            ("", None),
            ("test_b", ("test_b", path, ["slow"])),
            ("test_b[3]", ("test_b[3]", path, ["slow"])),
            ("TestK.test_m", ("TestK.test_m", path, ["own"])),
            # A next test of another file is described with this file.
            ("test_elsewhere", ("test_elsewhere", path, [])),
        ]
        for next_name, expected in cases:
            with self.subTest(next_name=next_name):
                del self.log[:]
                self.v._reset_hooks()
                self.run_test(path, "test_a", next_name)
                self.assertEqual(self.log[-1],
                                 ("hook teardown", "test_a", expected))

    def test_colliding_file_names_run_their_own_tests(self):
        source = ("import vl_events\n\n"
                  "def test_who():\n"
                  "    vl_events.log.append({!r})\n")
        self.tree({"test-a.py": source.format("dash"),
                   "test_a.py": source.format("underscore")})
        for name in ("test-a.py", "test_a.py", "test-a.py"):
            self.run_test(self.path(name), "test_who")
        self.assertEqual(self.log, ["dash", "underscore", "dash"])


CLASS_SOURCE = """
import vellorand, vl_events
log = vl_events.log


@vellorand.mark.on_class
class TestK:
    def __init__(self):
        log.append(("init",))

    def setup_class(cls):
        log.append(("setup_class", cls.__name__))

    def teardown_class(cls):
        log.append(("teardown_class", cls.__name__))

    def setup_method(self, method):
        log.append(("setup_method", method))

    def teardown_method(self, method):
        log.append(("teardown_method", method))

    @vellorand.mark.parametrize("x", [1, 2])
    @vellorand.mark.own
    def test_m(self, x):
        log.append(("test", x))
"""


class ClassTestProtocolTest(RunCase):

    def test_order_of_class_setup_and_teardown(self):
        path = self.write(CLASS_SOURCE)
        for name in ("TestK.test_m[0]", "TestK.test_m[1]"):
            self.assertEqual(self.run_test(path, name),
                             '{"passed": true, "output": ""}')
        first, second = self.log[:10], self.log[10:]
        self.assertEqual(first, [
            ("init",),
            ("hook setup", "test_m", "TestK.test_m[0]",
             ["parametrize", "own"]),
            ("setup_class", "TestK"),
            ("setup_method", "test_m"),
            ("hook call", "TestK.test_m[0]"),
            ("test", 1),
            ("makereport", "call", "NoneType", "passed", []),
            ("teardown_method", "test_m"),
            ("teardown_class", "TestK"),
            ("hook teardown", "TestK.test_m[0]", None),
        ])
        self.assertEqual(second[0], ("init",))
        self.assertEqual(second[5], ("test", 2))
        self.assertEqual(second[-1], ("hook teardown", "TestK.test_m[1]",
                                      None))

    def test_class_setup_in_every_form(self):
        forms = {
            "plain function": "def {name}(cls):\n"
                              "        log.append(('{name}', cls.__name__))",
            "class method": "@classmethod\n"
                            "    def {name}(cls):\n"
                            "        log.append(('{name}', cls.__name__))",
            "static method": "@staticmethod\n"
                             "    def {name}():\n"
                             "        log.append(('{name}', 'TestK'))",
        }
        for index, (label, form) in enumerate(forms.items()):
            with self.subTest(label):
                del self.log[:]
                self.v._reset_hooks()
                source = (
                    "import vl_events\nlog = vl_events.log\n\n"
                    "class TestK:\n"
                    "    " + form.format(name="setup_class") + "\n\n"
                    "    " + form.format(name="teardown_class") + "\n\n"
                    "    def test_m(self):\n"
                    "        log.append(('test',))\n")
                self.tree({f"form{index}/test_k.py": source})
                payload = self.run_test(self.path(f"form{index}/test_k.py"),
                                        "TestK.test_m")
                self.assertEqual(payload, '{"passed": true, "output": ""}')
                self.assertEqual(self.log, [("setup_class", "TestK"),
                                            ("test",),
                                            ("teardown_class", "TestK")])

    def test_errors_before_the_test_end_the_run(self):
        cases = [
            ("constructor needs an argument",
             "class TestK:\n"
             "    def __init__(self, needed):\n"
             "        pass\n\n"
             "    def test_m(self):\n"
             "        pass\n",
             "TestK.test_m", TypeError),
            ("class missing", "", "TestGone.test_m", AttributeError),
        ]
        for index, (label, source, name, error) in enumerate(cases):
            with self.subTest(label):
                del self.log[:]
                self.v._reset_hooks()
                self.tree({f"e{index}/conftest.py": RECORDING_CONFTEST,
                           f"e{index}/test_k.py": source})
                with self.assertRaises(error):
                    self.run_test(self.path(f"e{index}/test_k.py"), name)
                self.assertEqual(self.log, [])

    def test_missing_method_fails_the_test(self):
        path = self.write(CLASS_SOURCE, conftest=None)
        result = json.loads(self.run_test(path, "TestK.test_gone"))
        self.assertFalse(result["passed"])
        self.assertTrue(result["output"].endswith(
            "AttributeError: 'TestK' object has no attribute 'test_gone'\n"))
        self.assertEqual(self.log[-2:], [("teardown_method", "test_gone"),
                                         ("teardown_class", "TestK")])


class OutcomeTest(RunCase):

    def test_outcomes_and_their_payloads(self):
        cases = [
            ("pass", "pass", '{"passed": true, "output": ""}', "passed"),
            ("skip", "pytest.skip('why')",
             '{"passed": true, "output": "skipped: why"}', "skipped"),
            ("xfail", "vellorand.xfail('later')",
             '{"passed": true, "output": "xfail: later"}', "passed"),
            ("SkipTest raised directly", "raise pytest.SkipTest('direct')",
             '{"passed": true, "output": "skipped: direct"}', "skipped"),
            ("XFailed raised directly", "raise vellorand.XFailed('direct')",
             '{"passed": true, "output": "xfail: direct"}', "passed"),
            ("skip without reason", "raise vellorand.SkipTest()",
             '{"passed": true, "output": "skipped: "}', "skipped"),
            ("reason with escapes", "pytest.skip('q\"b\\\\ é\\n')",
             '{"passed": true, "output": "skipped: q\\"b\\\\ \\u00e9\\n"}',
             "skipped"),
        ]
        for index, (label, body, payload, outcome) in enumerate(cases):
            with self.subTest(label):
                del self.log[:]
                self.v._reset_hooks()
                self.tree({
                    f"o{index}/conftest.py": RECORDING_CONFTEST,
                    f"o{index}/test_o.py": (
                        "import pytest, vellorand\n\n"
                        f"def test_o():\n    {body}\n"),
                })
                self.assertEqual(
                    self.run_test(self.path(f"o{index}/test_o.py"), "test_o"),
                    payload)
                reports = [e for e in self.log if e[0] == "makereport"]
                self.assertEqual(len(reports), 1)
                self.assertEqual(reports[0][2:4], ("NoneType", outcome))

    def test_failure_payload_is_ascii_json(self):
        path = self.write(
            "def test_f():\n"
            "    assert False, 'tab\\t quote\" é \\U0001F600'\n",
            conftest=None)
        payload = self.run_test(path, "test_f")
        self.assertTrue(payload.isascii())
        self.assertTrue(payload.startswith(
            '{"passed": false, "output": "Traceback (most recent call '
            'last):\\n'))
        self.assertTrue(payload.endswith(
            'AssertionError: tab\\t quote\\" \\u00e9 \\ud83d\\ude00\\n"}'))
        self.assertEqual(payload, json.dumps(json.loads(payload)))

    def test_lone_surrogates_become_replacement_characters(self):
        path = self.write(
            "def test_bytes():\n"
            "    raise ValueError(b'bad \\xff\\xfe'.decode('utf-8',"
            " 'surrogateescape'))\n\n"
            "def test_pairs():\n"
            "    raise ValueError('\\ud83d\\ude00 \\ud800\\ud800\\udc00 "
            "\\udc00\\udc00')\n",
            conftest=None)
        cases = [
            ("test_bytes", "ValueError: bad \\ufffd\\ufffd\\n"),
            # A leading-trailing pair is kept as json.dumps writes it.
            ("test_pairs", "ValueError: \\ud83d\\ude00 \\ufffd\\ud800\\udc00"
                           " \\ufffd\\ufffd\\n"),
        ]
        for name, last_line in cases:
            with self.subTest(name):
                payload = self.run_test(path, name)
                self.assertTrue(payload.endswith(last_line + '"}'), payload)
                output = json.loads(payload)["output"]
                output.encode("utf-8")  # no lone surrogate left

    def test_what_ends_the_run(self):
        cases = [
            ("exit", "pytest.exit('bye')", SystemExit, [
                ("teardown_function", "test_e"),
                ("teardown_module", True),
                ("hook teardown", "test_e", None)]),
            ("keyboard interrupt", "raise KeyboardInterrupt()",
             KeyboardInterrupt, [
                 ("keyboard interrupt", "KeyboardInterrupt"),
                 ("makereport", "call", "KeyboardInterrupt", "failed",
                  ["keyboard interrupt"]),
                 ("teardown_function", "test_e"),
                 ("teardown_module", True),
                 ("hook teardown", "test_e", None)]),
            ("BaseException subclass",
             "raise type('Halt', (BaseException,), {})()", BaseException, [
                 ("teardown_function", "test_e"),
                 ("teardown_module", True),
                 ("hook teardown", "test_e", None)]),
        ]
        for index, (label, body, error, tail) in enumerate(cases):
            with self.subTest(label):
                del self.log[:]
                self.v._reset_hooks()
                self.tree({
                    f"x{index}/conftest.py": RECORDING_CONFTEST,
                    f"x{index}/test_e.py": FUNCTION_FIXTURES + (
                        f"\n\ndef test_e():\n    {body}\n"),
                })
                with self.assertRaises(error):
                    self.run_test(self.path(f"x{index}/test_e.py"), "test_e")
                self.assertEqual(self.log[4:], tail)

    def test_raising_teardown_replaces_the_outcome(self):
        path = self.write(FUNCTION_FIXTURES.replace(
            '    log.append(("teardown_module", module.__name__ == __name__))',
            '    raise RuntimeError("teardown broke")') + """

def test_a():
    pass
""")
        with self.assertRaisesRegex(RuntimeError, "teardown broke"):
            self.run_test(path, "test_a")
        self.assertEqual(self.log[-2:], [
            ("makereport", "call", "NoneType", "passed", []),
            ("teardown_function", "test_a")])

    def test_raising_outcome_hook_ends_the_run(self):
        conftest = RECORDING_CONFTEST + """

@vellorand.hookimpl
def vellorand_exception_interact(item, call, report):
    raise RuntimeError("interact broke")
"""
        path = self.write("def test_a():\n    assert False\n",
                          conftest=conftest)
        with self.assertRaisesRegex(RuntimeError, "interact broke"):
            self.run_test(path, "test_a")
        self.assertEqual(self.log[-1], ("hook teardown", "test_a", None))


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raised(exception):
    """exception, raised and caught, with its traceback."""
    def fail():
        raise exception
    try:
        fail()
    except BaseException as caught:
        return caught


class ReportingToolsTest(unittest.TestCase):
    """The payload and the failure text are built by tools bound before any
    test runs; the text stays right when formatting fails."""

    def setUp(self):
        self.h = load_harness()

    def test_payload_is_what_json_dumps_writes(self):
        outputs = ["", "plain", 'quote " backslash \\', "\x00\x1f\x7f\x80",
                   "\b\f\n\r\t", "\u2028 \u00e9 \u20ac", "\U0001F600",
                   "\ud83d\ude00"]
        for passed in (True, False):
            for output in outputs:
                with self.subTest(passed=passed, output=output):
                    self.assertEqual(
                        self.h._marshal_outcome(passed, output),
                        json.dumps({"passed": passed, "output": output}))

    def test_failure_text(self):
        module = "" if __name__ == "__main__" else __name__ + "."
        cases = [
            (ValueError("boom"), "ValueError: boom\n"),
            (KeyError(), "KeyError\n"),
            (Unprintable(), f"{module}Unprintable: <exception str() failed>\n"),
        ]
        for exception, last_line in cases:
            with self.subTest(last_line):
                exception = raised(exception)
                formatted = "".join(traceback.format_exception(
                    type(exception), exception, exception.__traceback__))
                self.assertEqual(self.h._failure_text(exception), formatted)
                self.assertTrue(formatted.endswith(last_line))
                # Without formatting: the same lines, less the source.
                with mock.patch.object(traceback, "TracebackException",
                                       side_effect=RuntimeError):
                    plain = self.h._failure_text(exception)
                self.assertEqual(plain, "".join(
                    line for line in formatted.splitlines(True)
                    if not line.startswith("    ")))
        self.assertEqual(self.h._failure_text(ValueError("no frames")),
                         "ValueError: no frames\n")


if __name__ == "__main__":
    unittest.main()
