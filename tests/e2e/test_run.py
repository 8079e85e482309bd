"""Runs through the built vellorand: the text report and the JSON summary,
the stop rules and the choice between the sequential and the parallel runner,
the order in which test files are loaded, the collection hooks' rewriting of
the items, the errors that end a run, and tests of a parallel run that
overlap in time."""

import json
import os
import resource
import shutil
import unittest

from e2e_util import BUFFERED, TreeTestCase, comparable, run, summary


def exit_status(failed):
    """A run that completes ends with 1 when a test failed, else with 0."""
    return 1 if failed else 0


def outcome_lines(out):
    """The "ok" and "FAILED" lines and the summary line of a text report."""
    return [line for line in out.splitlines()
            if line.startswith(("ok ", "FAILED ", "Summary: "))]


class RunTestCase(TreeTestCase):
    def log(self, name):
        path = self.tmp / name
        return path.read_text() if path.exists() else None


REPORT_TREE = {
    "test_report.py": """
        import pytest


        def test_pass():
            pass


        def test_fail_trailing_blanks():
            raise ValueError("boom \\t ")


        @pytest.mark.skip(reason="later")
        def test_skipped():
            pass


        @pytest.mark.xfail(reason="known")
        def test_xfail():
            raise RuntimeError("x")


        def test_fail_last():
            raise KeyError("last")
    """,
}


class ReportTest(RunTestCase):
    def test_text_report(self):
        self.tree(REPORT_TREE)
        result = self.run_vellorand(".", "-j", "1")
        f = f"{self.root}/test_report.py"
        # Failures are followed by their output without trailing blanks and
        # one empty line; skips and expected failures are plain "ok" lines;
        # an empty line stands before the summary.
        self.assertEqual(comparable(result.out), (
            f"FAILED {f}:test_fail_last\n"
            "Traceback (most recent call last):\n"
            f'  File "{f}", line 23, in test_fail_last\n'
            '    raise KeyError("last")\n'
            "KeyError: 'last'\n"
            "\n"
            f"FAILED {f}:test_fail_trailing_blanks\n"
            "Traceback (most recent call last):\n"
            f'  File "{f}", line 9, in test_fail_trailing_blanks\n'
            '    raise ValueError("boom \\t ")\n'
            "ValueError: boom\n"
            "\n"
            f"ok {f}:test_pass\n"
            f"ok {f}:test_skipped\n"
            f"ok {f}:test_xfail\n"
            "\n"
            "Summary: 3 passed, 2 failed\n"), repr(result))
        self.assertRun(result, 1, err="")

    def test_json_summary(self):
        self.tree({
            "test_json.py": """
                import pytest


                @pytest.mark.slow
                def test_pass():
                    pass


                @pytest.mark.skip(reason="later")
                def test_skip_mark():
                    pass


                def test_skip_call():
                    pytest.skip("not today")


                @pytest.mark.xfail(reason="known")
                def test_xfail():
                    assert False
            """,
        })
        result = self.run_vellorand(".", "--json", "-j", "1")
        f = f"{self.root}/test_json.py"

        def entry(name, output, marks):
            return {"file": f, "full_name": name, "passed": True,
                    "output": output, "marks": marks}

        expected = {
            "results": [
                entry("test_pass", "", ["slow"]),
                entry("test_skip_call", "skipped: not today", []),
                entry("test_skip_mark", "skipped: later", ["skip"]),
                entry("test_xfail", "xfail: known", ["xfail"]),
            ],
            "passed": 4,
            "failed": 0,
        }
        self.assertRun(result, 0, json.dumps(expected, indent=2) + "\n", "")

    def test_json_summary_of_a_failure_keeps_its_whole_output(self):
        self.tree({"test_fail.py":
                   'def test_f():\n    raise ValueError("b  ")\n'})
        result = self.run_vellorand(".", "--json", "-j", "1")
        self.assertRun(result, 1, err="")
        summary = json.loads(result.out)
        self.assertEqual((summary["passed"], summary["failed"]), (0, 1))
        [failure] = summary["results"]
        self.assertFalse(failure["passed"])
        self.assertTrue(failure["output"].startswith("Traceback"), failure)
        self.assertTrue(failure["output"].endswith("ValueError: b  \n"), failure)


STOP_TREE = {
    "conftest.py": """
        import pathlib

        import vellorand

        LOG = pathlib.Path(__file__).with_name("teardown.log")


        @vellorand.hookimpl
        def vellorand_runtest_teardown(item, nextitem):
            following = nextitem.full_name if nextitem is not None else None
            with LOG.open("a") as log:
                log.write(f"{item.full_name} -> {following}\\n")
    """,
    "test_stop.py": """
        import pytest


        def test_1():
            pass


        def test_2():
            pytest.skip("not here")


        @pytest.mark.xfail(reason="known")
        def test_3():
            assert False


        def test_4():
            assert False


        def test_5():
            pass


        def test_6():
            assert False


        def test_7():
            pass
    """,
}

# Outcomes of test_1 to test_7: passed, skipped, expected failure, failed,
# passed, failed, passed.
FAILING = {"test_4", "test_6"}


def chain(count):
    """The teardown log of a sequential run of the first `count` tests."""
    names = [f"test_{i}" for i in range(1, 8)]
    following = names[1:] + [None]
    return "".join(f"{names[i]} -> {following[i]}\n" for i in range(count))


class StopRuleTest(RunTestCase):
    def test_stop_rules_and_runner_choice(self):
        # args, number of tests that ran, teardown log (None: every test of a
        # parallel run, in any order, told that no test follows).
        cases = [
            (["-j", "1"], 7, chain(7)),
            (["-j", "0"], 7, chain(7)),
            # Skips and expected failures never stop a run; the failing
            # test has run and is reported, and was told the next name.
            (["-x", "-j", "8"], 4, chain(4)),
            (["--maxfail", "0", "-j", "8"], 1, chain(1)),
            (["--maxfail", "2", "-j", "1"], 6, chain(6)),
            (["--maxfail", "3", "-j", "1"], 7, chain(7)),
            (["-j", "2"], 7, None),
            (["-j", "16"], 7, None),
        ]
        for args, ran, teardowns in cases:
            with self.subTest(args=args):
                self.tree(STOP_TREE)
                (self.tmp / "teardown.log").unlink(missing_ok=True)
                result = self.run_vellorand(".", *args)
                names = [f"test_{i}" for i in range(1, ran + 1)]
                failed = len(FAILING.intersection(names))
                f = f"{self.root}/test_stop.py"
                self.assertEqual(outcome_lines(result.out), [
                    *(f"{'FAILED' if n in FAILING else 'ok'} {f}:{n}"
                      for n in names),
                    f"Summary: {ran - failed} passed, {failed} failed",
                ], repr(result))
                self.assertRun(result, exit_status(failed), err="")
                log = self.log("teardown.log")
                if teardowns is None:
                    self.assertEqual(sorted(log.splitlines()),
                                     [f"{n} -> None" for n in names])
                else:
                    self.assertEqual(log, teardowns)

    def test_parallel_results_keep_item_order(self):
        # Earlier tests sleep longer, so they finish last.
        self.tree({"test_order.py": "import time\n\n" + "".join(
            f"def test_{i}():\n    time.sleep({(8 - i) / 100})\n\n"
            for i in range(8))})
        result = self.run_vellorand(".", "-j", "4")
        f = f"{self.root}/test_order.py"
        self.assertRun(result, 0, "".join(
            f"ok {f}:test_{i}\n" for i in range(8))
            + "\nSummary: 8 passed, 0 failed\n", "")


    def test_tests_that_wait_for_each_other_run_side_by_side(self):
        # Each test waits until all of them have started: on a pool that
        # joins waiting tests they all pass; one that kept them apart would
        # leave each to time out alone.
        tests = "".join(f"def test_{i}():\n    ARRIVED.wait(timeout=30)\n\n"
                        for i in range(4))
        self.tree({"test_meet.py": "import threading\n\n"
                                   "ARRIVED = threading.Barrier(4)\n\n"
                                   + tests})
        result = self.run_vellorand(".", "-j", "4")
        f = f"{self.root}/test_meet.py"
        self.assertRun(result, 0, "".join(
            f"ok {f}:test_{i}\n" for i in range(4))
            + "\nSummary: 4 passed, 0 failed\n", "")


class CollectorTest(RunTestCase):
    def test_tests_and_hooks_find_the_collector_as_the_user_left_it(self):
        # The runner pauses the cyclic collector for some of its own work;
        # user code, hooks included, always sees it as it was left.
        conftest = """
            import gc

            import vellorand

            SETTING

            @vellorand.hookimpl
            def vellorand_collection_modifyitems(config, items):
                print("collection hook", gc.isenabled())
            """
        tests = ("import gc\n\n"
                 "print('import', gc.isenabled())\n\n"
                 "def test_a():\n    print('test', gc.isenabled())\n\n"
                 "def test_b():\n    print('test', gc.isenabled())\n")
        for setting, state in (("", True), ("gc.disable()", False)):
            for jobs in ("1", "2"):
                with self.subTest(setting=setting, jobs=jobs):
                    shutil.rmtree(self.tmp)
                    self.tmp.mkdir()
                    self.tree({
                        "conftest.py": conftest.replace("SETTING", setting),
                        "test_gc.py": tests})
                    result = self.run_vellorand(".", "-j", jobs, "-s",
                                                env=BUFFERED)
                    lines = result.out.splitlines()
                    self.assertEqual(
                        sorted(line for line in lines
                               if line.endswith(("True", "False"))),
                        sorted([f"collection hook {state}",
                                f"import {state}", f"test {state}",
                                f"test {state}"]), repr(result))
                    self.assertRun(result, 0, err="")


class LoadingTest(RunTestCase):
    def test_each_file_is_loaded_once_in_the_order_of_its_first_test(self):
        self.tree({
            # A test module is registered at every load, and once more when
            # the session begins.
            "conftest.py": """
                import pathlib

                import vellorand

                LOG = pathlib.Path(__file__).with_name("load.log")


                def note(line):
                    with LOG.open("a") as log:
                        log.write(line + "\\n")


                @vellorand.hookimpl
                def vellorand_plugin_registered(plugin, name, manager):
                    if name.startswith("vellorand_module_"):
                        note(pathlib.Path(plugin.__file__).name)


                @vellorand.hookimpl
                def vellorand_sessionstart(session):
                    note("session")
            """,
            "z.py": "print('import z')\n\ndef test_a():\n    pass\n",
            "a.py": """
                import pytest

                print("import a")


                def test_b():
                    pass


                @pytest.mark.parametrize("x", [1, 2])
                def test_c(x):
                    pass
            """,
        })
        result = self.run_vellorand(".", "-j", "1", env=BUFFERED)
        self.assertRun(result, 0, (
            "import z\n"
            "import a\n"
            f"ok {self.root}/z.py:test_a\n"
            f"ok {self.root}/a.py:test_b\n"
            f"ok {self.root}/a.py:test_c[0]\n"
            f"ok {self.root}/a.py:test_c[1]\n"
            "\n"
            "Summary: 4 passed, 0 failed\n"), "")
        before_session = self.log("load.log").split("session\n")[0]
        self.assertEqual(before_session, "z.py\na.py\n" * 2)


# A conftest for the run path that shows when the session begins and ends,
# and that rewrites the items as MODIFY says.
SESSION_CONFTEST = """
    import pathlib

    import vellorand

    LOG = pathlib.Path(__file__).parent.parent / "session.log"


    @vellorand.hookimpl
    def vellorand_report_header(config):
        return "session header"


    @vellorand.hookimpl
    def vellorand_collection_modifyitems(config, items):
        MODIFY


    @vellorand.hookimpl
    def vellorand_sessionfinish(session, failed):
        LOG.write_text(f"finished: {session.testscollected} collected, "
                       f"{failed} failed\\n")
"""


def session_tree(modify, tests=None):
    """A run path "suite" holding the conftest and `tests`; "extra/check.py"
    lies outside it."""
    conftest = SESSION_CONFTEST.replace("MODIFY", modify)
    files = {"suite/conftest.py": conftest,
             "extra/check.py": "def test_extra():\n    pass\n"}
    for name, text in (tests or {}).items():
        files["suite/" + name] = text
    return files


TWO_FILES = {
    "test_one.py": "def test_a():\n    pass\n\ndef test_c():\n    pass\n",
    "test_two.py": "def test_b():\n    assert False\n",
}


class CollectionHookTest(RunTestCase):
    def test_hooks_reorder_drop_and_add_items(self):
        s = f"{self.root}/suite"
        add_extra = (
            "items.append(vellorand.Function('test_extra', path=LOG.parent"
            " / 'extra' / 'check.py', full_name='test_extra'))")
        cases = [
            ("items.reverse()", TWO_FILES,
             [f"ok {s}/test_one.py:test_c", f"FAILED {s}/test_two.py:test_b",
              f"ok {s}/test_one.py:test_a", "Summary: 2 passed, 1 failed"],
             "finished: 3 collected, 1 failed\n"),
            ("del items[1:]", TWO_FILES,
             [f"ok {s}/test_one.py:test_a", "Summary: 1 passed, 0 failed"],
             "finished: 1 collected, 0 failed\n"),
            # Nothing left: the session is never ended.
            ("items.clear()", TWO_FILES, ["Summary: 0 passed, 0 failed"], None),
            ("pass", {}, ["Summary: 0 passed, 0 failed"], None),
            # A test added to an empty selection, from a file that no item
            # named, is loaded by its own call.
            (add_extra, {},
             [f"ok {self.root}/extra/check.py:test_extra",
              "Summary: 1 passed, 0 failed"],
             "finished: 1 collected, 0 failed\n"),
        ]
        for modify, tests, lines, finished in cases:
            with self.subTest(modify=modify, tests=sorted(tests)):
                shutil.rmtree(self.tmp)
                self.tmp.mkdir()
                self.tree(session_tree(modify, tests))
                result = self.run_vellorand("suite", "-j", "1", env=BUFFERED)
                self.assertTrue(result.out.startswith("session header\n"),
                                repr(result))
                self.assertEqual(outcome_lines(result.out), lines,
                                 repr(result))
                failed = not lines[-1].endswith(" 0 failed")
                self.assertRun(result, exit_status(failed), err="")
                self.assertEqual(self.log("session.log"), finished)

    def test_empty_selection_prints_an_empty_report(self):
        self.tree({"suite/notes.txt": "nothing to run\n"})
        for path in ("suite", "suite/notes.txt"):
            with self.subTest(path=path):
                result = self.run_vellorand(path, "-j", "1")
                self.assertRun(result, 0, "\nSummary: 0 passed, 0 failed\n", "")

    def test_marker_added_by_a_hook_is_the_last_of_the_result_marks(self):
        self.tree(session_tree(
            "items[0].add_marker('slow')",
            {"test_m.py": "import pytest\n\n@pytest.mark.fast\n"
                          "def test_m():\n    pass\n"}))
        result = self.run_vellorand("suite", "--json", "-j", "1",
                                    env=BUFFERED)
        # The header goes to standard error, beside the JSON document.
        self.assertRun(result, 0, err="session header\n")
        summary = json.loads(result.out)
        self.assertEqual(summary["results"][0]["marks"], ["fast", "slow"])


class RunErrorTest(RunTestCase):
    """Errors end the run with status 1 and an "Error: " line, and no report
    is printed, whatever tests ran before."""

    def check_errors(self, cases):
        for files, args, err in cases:
            with self.subTest(args=args, err=err):
                shutil.rmtree(self.tmp)
                self.tmp.mkdir()
                self.tree(files)
                result = self.run_vellorand(".", *args)
                self.assertRun(result, 1, "", err)

    def test_errors_of_test_code(self):
        passes = "".join(f"def test_{i}():\n    pass\n\n" for i in range(1, 4))
        exits = passes + "def test_4():\n    pytest.exit('stop here')\n"
        self.check_errors([
            # The file of the first test fails to import; the file of the
            # second is never loaded, so its top-level print never shows.
            ({"test_broken.py": "import no_such_module_here\n\n"
                                "def test_a():\n    pass\n",
              "test_later.py": "print('imported later')\n\n"
                               "def test_b():\n    pass\n"},
             ["-j", "1"],
             "Error: ModuleNotFoundError: No module named "
             "'no_such_module_here'\n"),
            ({"test_exit.py": "import pytest\n\n" + exits}, ["-j", "1"],
             "Error: SystemExit: stop here\n"),
            ({"test_exit.py": "import pytest\n\n" + exits}, ["-j", "4"],
             "Error: SystemExit: stop here\n"),
        ])

    def test_errors_of_session_hooks(self):
        def conftest(hook, signature):
            return {"conftest.py": (
                "import vellorand\n\n@vellorand.hookimpl\n"
                f"def {hook}({signature}):\n"
                f"    raise RuntimeError('{hook} failed')\n"),
                "test_a.py": "def test_a():\n    pass\n"}

        self.check_errors([
            (conftest("vellorand_sessionstart", "session"), ["-j", "1"],
             "Error: RuntimeError: vellorand_sessionstart failed\n"),
            (conftest("vellorand_collection_modifyitems", "config, items"),
             ["-j", "1"],
             "Error: RuntimeError: vellorand_collection_modifyitems failed\n"),
            (conftest("vellorand_sessionfinish", "session, failed"),
             ["-j", "1"], "Error: RuntimeError: vellorand_sessionfinish failed\n"),
            (conftest("vellorand_terminal_summary", "reporter, failed, config"),
             ["-j", "2"],
             "Error: RuntimeError: vellorand_terminal_summary failed\n"),
        ])

    def test_session_end_that_fails_after_every_test_ran(self):
        self.tree({
            "conftest.py": """
                import vellorand


                @vellorand.hookimpl
                def vellorand_sessionfinish(session, failed):
                    raise RuntimeError("finish failed")
            """,
            "test_a.py": """
                import pathlib


                def test_a():
                    pathlib.Path(__file__).with_name("ran").write_text("yes")
            """,
        })
        result = self.run_vellorand(".", "-j", "1")
        self.assertRun(result, 1, "", "Error: RuntimeError: finish failed\n")
        self.assertEqual(self.log("ran"), "yes")

    def test_items_that_the_collection_hooks_cannot_hand_back(self):
        def hook(item_dict):
            return {
                "conftest.py": (
                    "import vellorand\n\n"
                    "class Odd:\n"
                    "    def to_dict(self):\n"
                    f"        return {item_dict}\n\n"
                    "@vellorand.hookimpl\n"
                    "def vellorand_collection_modifyitems(config, items):\n"
                    "    items.append(Odd())\n"),
                "test_a.py": "def test_a():\n    pass\n",
            }

        full = "'file': 'x.py', 'name': 'n', 'full_name': 'n', "
        self.check_errors([
            (hook("'text'"), ["-j", "1"],
             "Error: Collection hook returned invalid test item: 'str' object "
             "cannot be converted to 'PyDict'\n"),
            (hook("{" + full + "'marks': 'slow', 'extra_keywords': []}"),
             ["-j", "1"], "Error: TypeError: Can't extract `str` to `Vec`\n"),
            (hook("{'file': 1, 'name': 'n', 'full_name': 'n', 'marks': [], "
                  "'extra_keywords': []}"), ["-j", "1"],
             "Error: TypeError: 'int' object cannot be converted to "
             "'PyString'\n"),
            (hook("{'file': 'x.py', 'full_name': 'n', 'marks': [], "
                  "'extra_keywords': []}"), ["-j", "1"],
             "Error: KeyError: missing key 'name' in test item\n"),
        ])


class ParallelErrorTest(RunTestCase):
    def test_a_test_under_way_finishes_before_the_error_is_reported(self):
        # test_1 ends the run once test_2 has started on the other worker;
        # the run waits for test_2 before it reports the error.
        self.tree({"test_p.py": """
            import pathlib
            import time

            import pytest

            HERE = pathlib.Path(__file__).parent


            def test_1():
                for _ in range(6000):
                    if (HERE / "started_2").exists():
                        pytest.exit("stop")
                    time.sleep(0.01)


            def test_2():
                (HERE / "started_2").write_text("")
                time.sleep(0.2)
                (HERE / "finished_2").write_text("")
        """})
        result = self.run_vellorand(".", "-j", "2")
        self.assertRun(result, 1, "", "Error: SystemExit: stop\n")
        self.assertTrue((self.tmp / "finished_2").exists())


class ParallelIsolationTest(RunTestCase):
    """Tests that overlap in time on different workers each keep their own
    fixture values and cleanups, and their skips and expected failures are
    recognised, while the process's streams and environment stay shared."""

    def test_overlapping_tests_keep_their_own_state(self):
        self.tree({
            "conftest.py": """
                import os
                import pathlib

                import vellorand

                LOG = pathlib.Path(__file__).with_name("session.log")


                @vellorand.hookimpl
                def vellorand_sessionfinish(session, failed):
                    left = sorted(k for k in os.environ
                                  if k.startswith("ISOLATION_"))
                    LOG.write_text(f"failed={failed} left={left}\\n")
            """,
            "test_isolation.py": """
                import os
                import time

                import pytest


                @pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 6, 7])
                def test_patch_and_capture(monkeypatch, capsys, n):
                    monkeypatch.setenv(f"ISOLATION_{n}", str(n))
                    print("captured", n)
                    time.sleep(0.05 + 0.01 * (n % 3))
                    # No other test's teardown has undone this patch.
                    assert os.environ[f"ISOLATION_{n}"] == str(n)
                    out, err = capsys.readouterr()
                    assert isinstance(out, str) and isinstance(err, str)


                @pytest.mark.parametrize("n", [0, 1, 2, 3])
                def test_skip_later(monkeypatch, capfd, n):
                    monkeypatch.setenv(f"ISOLATION_SKIP_{n}", "1")
                    time.sleep(0.03)
                    pytest.skip(f"skip {n}")


                @pytest.mark.parametrize("n", [0, 1])
                def test_xfail_later(monkeypatch, n):
                    monkeypatch.setenv(f"ISOLATION_XFAIL_{n}", "1")
                    time.sleep(0.04)
                    pytest.xfail(f"xfail {n}")
            """,
        })
        result = self.run_vellorand(".", "--json", "-j", "4")
        self.assertRun(result, 0, err="")
        summary = json.loads(result.out)
        outcomes = [(r["full_name"], r["passed"], r["output"])
                    for r in summary["results"]]
        self.assertEqual(outcomes, [
            *((f"test_patch_and_capture[{n}]", True, "") for n in range(8)),
            *((f"test_skip_later[{n}]", True, f"skipped: skip {n}")
              for n in range(4)),
            *((f"test_xfail_later[{n}]", True, f"xfail: xfail {n}")
              for n in range(2)),
        ])
        # Every test's patches were undone, none twice or by another test.
        self.assertEqual(self.log("session.log"), "failed=0 left=[]\n")


def run_with_address_space(limit, *args, cwd):
    """Runs vellorand with its address space limited to `limit` bytes."""
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return run(*args, cwd=cwd, preexec_fn=limit_address_space)


class PoolStartTest(RunTestCase):
    def test_a_worker_that_cannot_start_ends_the_run_before_any_test(self):
        self.tree({"test_a.py": "".join(
            f"def test_{i}():\n"
            f"    __import__('pathlib').Path('ran_{i}').write_text('')\n\n"
            for i in range(2))})
        # With 1 GiB of address space, thread stacks run out long before
        # 65,535 workers exist.
        result = run_with_address_space(1 << 30, ".", "-j", "100000",
                                        cwd=self.tmp)
        if "AddressSanitizer" in result.err:
            self.skipTest("a sanitized build cannot start in 1 GiB")
        # The workers' stacks are tried smaller down to 8 MiB, from as much
        # as the stack's limit when that is more.
        soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
        stack = 8 << 20
        if soft != resource.RLIM_INFINITY:
            stack = min(stack, soft)
        text = "Resource temporarily unavailable (os error 11)"
        self.assertRun(result, 1, "",
                       f"Error: could not make a worker's stack of {stack} "
                       f"bytes: {text}\n\nCaused by:\n    {text}\n")
        self.assertEqual(list(self.tmp.glob("ran_*")), [])


if __name__ == "__main__":
    unittest.main()
