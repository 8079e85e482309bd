"""Tests share the interpreter with the runner and may patch or break the
standard library; a failing test is still reported as failed, with its
traceback, and the run still ends with its report."""

import textwrap
import unittest

from e2e_util import TreeTestCase, summary

# test_1 holds a patch from before test_2 fails on the other worker until
# test_3 starts, which on two workers is after test_2's outcome has been
# handed back: items go out in order, and test_1's worker is busy.
OVERLAP = """
    import threading
    from unittest import mock

    PATCHED = threading.Event()
    DONE = threading.Event()


    def test_1_patches():
        with mock.patch(PATCH_ARGS):
            PATCHED.set()
            assert DONE.wait(30)


    def test_2_fails():
        assert PATCHED.wait(30)
        raise ValueError("boom")


    def test_3_ends_the_patch():
        DONE.set()
"""

# The interpreter's own traceback of test_2_fails.
TRACEBACK = """\
Traceback (most recent call last):
  File "ROOT/test_overlap.py", line 16, in test_2_fails
    raise ValueError("boom")
ValueError: boom
"""

# test_1 holds a stub of the standard library while the other workers go
# on: test_2 creates a file beside the tests, and test_5, the first test to
# start after that on two or four workers (tests 3 and 4 wait for the
# file), is loaded, fails and is reported while the stub is still held.
HELD_STUB = """
    import threading
    from unittest import mock

    HERE = __file__.rpartition("/")[0]
    PATCHED = threading.Event()
    CREATED = threading.Event()
    DONE = threading.Event()


    def test_1_holds_a_stub():
        with mock.patch(PATCH_ARGS):
            PATCHED.set()
            assert DONE.wait(30)


    def test_2_creates_a_file():
        assert PATCHED.wait(30)
        open(HERE + "/made.txt", "w").close()
        CREATED.set()


    def test_3_waits():
        assert CREATED.wait(30)


    def test_4_waits():
        assert CREATED.wait(30)


    def test_5_fails():
        raise ValueError("boom")


    def test_6_ends_the_stub():
        DONE.set()
"""

# The first test of the first file replaces one name of the standard library
# with a stub that raises, and leaves it there while the tests of the next
# file run; the last file's test puts it back.
LEFT_STUB = """
    import sys
    import OWNER

    ORIGINAL = OWNER.__dict__["NAME"]


    def stub(*args, **kwargs):
        raise RuntimeError("mocked NAME")


    def put_back():
        OWNER.__dict__["NAME"] = ORIGINAL


    def test_1_leaves_a_stub():
        OWNER.__dict__["NAME"] = stub
        sys.put_stub_back = put_back


    def test_2_passes():
        pass
"""

# An audit hook cannot be removed: it refuses to open files until the last
# file's test tells it to stop.
LEFT_AUDIT_HOOK = """
    import sys

    REFUSING = []


    def refuse_to_open(event, args):
        if REFUSING and event == "open":
            raise RuntimeError("mocked open")


    def test_1_leaves_a_stub():
        sys.addaudithook(refuse_to_open)
        REFUSING.append(True)
        sys.put_stub_back = REFUSING.clear


    def test_2_passes():
        pass
"""

UNDER_THE_STUB = """
    import pytest


    @pytest.fixture
    def number():
        return 3


    def test_1_passes():
        pass


    @pytest.mark.slow
    def test_2_fails():
        assert 1 == 2


    def test_3_uses_a_fixture(number):
        assert number == 3
"""

PUTS_THE_STUB_BACK = """
    import sys


    def test_puts_the_stub_back():
        sys.put_stub_back()
"""

# What the stubs replace, as (module, name); None for the audit hook.
LEFT_STUBS = [("os", "fspath"), ("os.path", "basename"), ("sys", "intern"),
              ("pathlib", "Path"), ("pathlib", "PurePath"),
              ("pathlib", "PosixPath")] + [
    ("builtins", name) for name in (
        "repr", "hasattr", "sorted", "dict", "list", "set", "setattr", "dir",
        "range", "any", "object", "int", "bytes", "reversed", "OSError",
        "ValueError", "id", "zip")] + [None]


class PatchedLibraryTest(TreeTestCase):
    def report(self, failed_output, path="ROOT/test_overlap.py"):
        return (f"ok {path}:test_1_patches\n"
                f"FAILED {path}:test_2_fails\n" + failed_output + "\n"
                f"ok {path}:test_3_ends_the_patch\n" + summary(2, 1))

    def test_patches_on_another_worker_change_no_outcome(self):
        cases = [
            # Writers that would hand back no payload, or a pass.
            ('"json.dumps", return_value="{}"', TRACEBACK),
            ('"json.dumps", return_value=\'[true, ""]\'', TRACEBACK),
            # What formatting the traceback once looked up at the moment.
            ('"traceback.format_exc", return_value=""', TRACEBACK),
            ('"sys.exc_info", return_value=(None, None, None)', TRACEBACK),
            ('"importlib.import_module", side_effect=ImportError("no")',
             TRACEBACK),
            # Formatting itself broken: the frames and the exception, as
            # far as they can be had without the source.
            ('"traceback.TracebackException", side_effect=RuntimeError',
             "Traceback (most recent call last):\n"
             '  File "ROOT/test_overlap.py", line 16, in test_2_fails\n'
             "ValueError: boom\n"),
        ]
        for patch, failed_output in cases:
            with self.subTest(patch):
                self.tree({"test_overlap.py": OVERLAP.replace("PATCH_ARGS", patch)})
                result = self.run_vellorand(".", "-j", "2")
                self.assertEqual(self.text(result),
                                 self.report(failed_output), repr(result))
                self.assertRun(result, 1, err="")

    def test_a_stub_held_on_another_worker_ends_no_run(self):
        # The stubs reach what loading, the directory watch's changes and
        # formatting call; formatting then falls back to the frames alone.
        path = "ROOT/test_stub.py"

        def report(source_line):
            return "".join(
                f"ok {path}:{name}\n" for name in (
                    "test_1_holds_a_stub", "test_2_creates_a_file",
                    "test_3_waits", "test_4_waits")) + (
                f"FAILED {path}:test_5_fails\n"
                "Traceback (most recent call last):\n"
                f'  File "{path}", line 31, in test_5_fails\n'
                + source_line + "ValueError: boom\n\n"
                f"ok {path}:test_6_ends_the_stub\n" + summary(5, 1))

        held = report("")
        # On four workers, test_6 may start beside test_5 and end the stub
        # before test_5's failure is formatted; on two, test_5 and test_6
        # run one after the other on the worker test_1 leaves free.
        reports = {"2": {held},
                   "4": {held, report('    raise ValueError("boom")\n')}}
        stubs = ['"os.path.join", side_effect=RuntimeError("mocked join")',
                 '"os.fspath", side_effect=RuntimeError("mocked fspath")']
        for stub in stubs:
            for jobs in ("2", "4"):
                with self.subTest(stub=stub, jobs=jobs):
                    self.tree({"test_stub.py":
                               HELD_STUB.replace("PATCH_ARGS", stub)})
                    (self.tmp / "made.txt").unlink(missing_ok=True)
                    result = self.run_vellorand(".", "-j", jobs)
                    self.assertIn(self.text(result), reports[jobs],
                                  repr(result))
                    self.assertRun(result, 1, err="")

    def test_a_stub_left_in_place_changes_no_outcome_with_or_without_kept_facts(self):
        # Without kept facts, every test's own road through the harness
        # (its file read and parsed, loaded, registered, its items built)
        # runs under the stub; with them, most of it was done before.
        outcomes = "".join(
            f"{outcome} ROOT/{name}\n" for outcome, name in (
                ("ok", "test_a.py:test_1_leaves_a_stub"),
                ("ok", "test_b.py:test_1_passes"),
                ("FAILED", "test_b.py:test_2_fails"),
                ("ok", "test_a.py:test_2_passes"),
                ("ok", "test_b.py:test_3_uses_a_fixture"),
                ("ok", "test_c.py:test_puts_the_stub_back"))
        ) + summary(5, 1).lstrip("\n")
        for stub in LEFT_STUBS:
            if stub is None:
                first = LEFT_AUDIT_HOOK
            else:
                first = LEFT_STUB.replace("OWNER", stub[0]).replace(
                    "NAME", stub[1])
            self.tree({"test_a.py": first, "test_b.py": UNDER_THE_STUB,
                       "test_c.py": PUTS_THE_STUB_BACK})
            reports = {}
            for switch in (None, "1"):
                with self.subTest(stub=stub, no_cache=switch):
                    result = self.run_vellorand(
                        ".", "-j", "1", env={"VELLORAND_NO_CACHE": switch})
                    self.assertRun(result, 1, err="")
                    report = self.text(result)
                    self.assertEqual(
                        "".join(line + "\n" for line in report.split("\n")
                                if line.startswith(("ok ", "FAILED ",
                                                    "Summary: "))),
                        outcomes, repr(result))
                    reports[switch] = report
            with self.subTest(stub=stub):
                self.assertEqual(reports.get(None), reports.get("1"))

    def test_a_library_left_broken_changes_no_outcome(self):
        # With sys.path empty, what formatting imports at its first use on
        # some interpreters (to read source lines, to measure a line that
        # is not ASCII) must be there already.
        self.tree({"test_broken.py": """
            import sys


            def test_1_breaks_the_library():
                sys.path[:] = []
                sys.modules["json"] = None
                sys.modules["traceback"] = None


            def test_2_fails():
                raise ValueError("boom")


            def test_3_fails_on_a_line_that_is_not_ascii():
                assert {"\u00e9": 1}["missing"]
        """})
        path = "ROOT/test_broken.py"
        result = self.run_vellorand(".", "-j", "1")
        self.assertEqual(self.text(result), (
            f"ok {path}:test_1_breaks_the_library\n"
            f"FAILED {path}:test_2_fails\n"
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 11, in test_2_fails\n'
            '    raise ValueError("boom")\n'
            "ValueError: boom\n\n"
            f"FAILED {path}:test_3_fails_on_a_line_that_is_not_ascii\n"
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 15, in '
            "test_3_fails_on_a_line_that_is_not_ascii\n"
            '    assert {"\u00e9": 1}["missing"]\n'
            "KeyError: 'missing'\n\n" + summary(1, 2)), repr(result))
        self.assertRun(result, 1, err="")

    def test_a_formatting_module_hidden_before_the_run_ends_no_run(self):
        # The conftest file runs while the tests are collected, before the
        # reporting tools are bound. Whether the source line can then be
        # read depends on the interpreter; the failure is reported.
        self.tree({
            "conftest.py": "import sys\nimport traceback\n"
                           'sys.modules["tokenize"] = None\n',
            "test_fails.py": 'def test_fails():\n    raise ValueError("boom")\n',
        })
        result = self.run_vellorand(".", "-j", "1")
        self.assertRun(result, 1, err="")
        report = self.text(result)
        self.assertTrue(report.startswith(
            "FAILED ROOT/test_fails.py:test_fails\n"
            "Traceback (most recent call last):\n"
            '  File "ROOT/test_fails.py", line 2, in test_fails\n'), report)
        self.assertTrue(report.endswith(
            "ValueError: boom\n\n" + summary(0, 1)), report)

    def test_a_stubbed_id_held_while_a_file_is_registered_ends_no_run(self):
        # While test_1 holds the stub, test_2 rebinds a global of a file
        # with a hook; the tests after it wait for that, one more than the
        # workers, so that the last test starts after it, and its file is
        # registered afresh under the stub. The first of them has a mark
        # whose warning filter is put in and taken out under the stub.
        waiting = "".join(("@vellorand.mark.filterwarnings('ignore')\n"
                           if n == 3 else "")
                          + f"def test_{n}_waits():\n"
                          "    assert REBOUND.wait(30)\n\n\n"
                          for n in range(3, 10))
        self.tree({
            "conftest.py": """
                import sys
                import threading

                sys.stub_events = tuple(threading.Event() for _ in range(3))
                """,
            "test_a.py": """
                import sys
                from unittest import mock

                PATCHED, REBOUND, DONE = sys.stub_events


                def test_1_holds_a_stub():
                    with mock.patch("builtins.id",
                                    side_effect=RuntimeError("mocked id")):
                        PATCHED.set()
                        assert DONE.wait(30)
                """,
            "test_b.py": textwrap.dedent("""
                import sys
                import vellorand

                PATCHED, REBOUND, DONE = sys.stub_events
                counter = 0


                @vellorand.hookimpl(specname="vellorand_runtest_call")
                def call(item):
                    pass


                def test_2_rebinds():
                    global counter
                    assert PATCHED.wait(30)
                    counter += 1
                    REBOUND.set()


                """) + waiting + "def test_z_ends_the_stub():\n"
                                 "    DONE.set()\n",
        })
        names = (["test_2_rebinds"]
                 + [f"test_{n}_waits" for n in range(3, 10)]
                 + ["test_z_ends_the_stub"])
        for jobs in ("2", "8"):
            with self.subTest(jobs=jobs):
                result = self.run_vellorand(".", "-j", jobs)
                self.assertRun(result, 0, (
                    "ok ROOT/test_a.py:test_1_holds_a_stub\n"
                    + "".join(f"ok ROOT/test_b.py:{name}\n"
                              for name in names)
                    + summary(10, 0)).replace("ROOT", self.root), "")


if __name__ == "__main__":
    unittest.main()


# test_0_holds in test_1_holds.py holds a stub, or a broken sys.path or
# sys.modules, until every test of test_2_victims.py has ended (each says
# so in its teardown, which runs however it ends) or ten seconds have gone.
# The fillers keep the other workers busy until the stub is in place, so
# that the victims start while it is held.
HOLDER = """
    import sys
    import time

    HERE = __file__.rpartition("/")[0]


    def wait_for(name, size):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(HERE + "/" + name) as marker:
                    if len(marker.read()) >= size:
                        return True
            except OSError:
                pass
            time.sleep(0.01)
        return False


    def hold():
        HOLD


    def release(held):
        RELEASE


    def test_0_holds():
        held = hold()
        try:
            open(HERE + "/held", "w").close()
            assert wait_for("done", VICTIMS)
        finally:
            release(held)
"""

FILLER = """

    def test_1_filler_{number}():
        assert wait_for("held", 0)
"""

VICTIMS_FILE = """
    import pytest

    HERE = __file__.rpartition("/")[0]


    def teardown_function(function):
        with open(HERE + "/done", "a") as marker:
            marker.write("x")
"""

# (what hold() does, what release() does) to leave a stub in place. The
# mock module is imported there: it imports the ast module, which the
# harness once imported for the first time after a test had emptied
# sys.path.
def patch_held(patch):
    return ("from unittest import mock\n"
            f"        patcher = mock.patch({patch})\n"
            "        patcher.start()\n"
            "        return patcher",
            "held.stop()")


SYS_PATH_EMPTIED = ("held = sys.path\n"
                    "        sys.path = []\n"
                    "        return held",
                    "sys.path = held")

AST_HIDDEN = ('held = sys.modules.get("ast")\n'
              '        sys.modules["ast"] = None\n'
              "        return held",
              'sys.modules["ast"] = held')


class HeldOnAnotherWorkerTest(TreeTestCase):
    def held_tree(self, held, victims, count, jobs, extra=None):
        """The holder's file for `jobs` workers, test_2_victims.py with
        `count` tests after VICTIMS_FILE, and `extra` files."""
        hold, release = held
        holder = (HOLDER.replace("HOLD", hold).replace("RELEASE", release)
                  .replace("VICTIMS", str(count))
                  + "".join(FILLER.format(number=number)
                            for number in range(1, int(jobs) - 1 + 1)))
        for marker in ("held", "done"):
            (self.tmp / marker).unlink(missing_ok=True)
        self.tree({"test_1_holds.py": holder,
                   "test_2_victims.py": (textwrap.dedent(VICTIMS_FILE)
                                         + textwrap.dedent(victims)),
                   **(extra or {})})

    def report(self, jobs, victims):
        lines = ["ok ROOT/test_1_holds.py:test_0_holds"] + [
            f"ok ROOT/test_1_holds.py:test_1_filler_{number}"
            for number in range(1, int(jobs))] + [
            f"ok ROOT/test_2_victims.py:{name}" for name in victims]
        return "\n".join(lines) + "\n" + summary(len(lines), 0)

    def test_parameter_values_come_from_the_harness_alone(self):
        params = """

            @pytest.mark.parametrize("n, expected", [(-2, 4), (3, 9)])
            def test_square(n, expected):
                assert n * n == expected
        """
        # A signed number is a literal whose reading asks for the number
        # types.
        cases = [patch_held('"ast.literal_eval", '
                            'return_value={"debug": True}'),
                 patch_held('"builtins.int", side_effect=RuntimeError'),
                 SYS_PATH_EMPTIED, AST_HIDDEN]
        for held in cases:
            for jobs in ("2", "8"):
                with self.subTest(held=held[0], jobs=jobs):
                    self.held_tree(held, params, 2, jobs)
                    result = self.run_vellorand(".", "-j", jobs)
                    self.assertEqual(
                        self.text(result),
                        self.report(jobs, ["test_square[0]",
                                           "test_square[1]"]), repr(result))
                    self.assertRun(result, 0, err="")

    def test_nodes_of_a_file_are_built_whatever_is_patched(self):
        # A run-time hook has every test's nodes built while tests run.
        plain = """

            def test_a():
                pass


            def test_b():
                pass
        """
        conftest = {"conftest.py": """
            import vellorand


            @vellorand.hookimpl
            def vellorand_runtest_setup(item):
                pass
        """}
        fspath = patch_held('"os.fspath", '
                            'side_effect=RuntimeError("mocked fspath")')
        cases = [(patch_held('"pathlib.Path"'), "2"),
                 (patch_held('"pathlib.Path"'), "8"),
                 (fspath, "2"), (fspath, "4")]
        for held, jobs in cases:
            with self.subTest(held=held[0], jobs=jobs):
                self.held_tree(held, plain, 2, jobs, conftest)
                result = self.run_vellorand(".", "-j", jobs)
                self.assertEqual(self.text(result),
                                 self.report(jobs, ["test_a", "test_b"]),
                                 repr(result))
                self.assertRun(result, 0, err="")
