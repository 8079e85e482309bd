"""The built-in fixtures: each value's behaviour, and how the cleanup list
undoes the values with lasting effects after a test."""

import io
import json
import logging
import os
import pathlib
import shutil
import stat
import sys
import tempfile
import threading
import unittest
import warnings
from unittest import mock

from harness_loader import load_harness

H = load_harness()

ENV_VAR = "VELLORAND_FIXTURE_TEST_VAR"


def build(name, test_name="test_x"):
    """A new value of a built-in fixture, as resolution builds it."""
    factory = H._get_builtin_fixture(None, name, set(), "unused.py", test_name)
    return factory()


class FixtureCase(unittest.TestCase):
    """Each test is one entry; whatever it leaves on the list is drained.
    The directories that fixtures make land in a scratch directory."""

    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="vellorand-fixtures-")
        self.addCleanup(shutil.rmtree, scratch, True)
        patcher = mock.patch.object(tempfile, "tempdir", scratch)
        patcher.start()
        self.addCleanup(patcher.stop)
        H._begin_entry()
        self.addCleanup(H._cleanup_fixtures)

    def fake_stdio(self):
        """Replaces sys.stdout/sys.stderr with buffers for the test."""
        out, err = io.StringIO(), io.StringIO()
        patcher = mock.patch.multiple(sys, stdout=out, stderr=err)
        patcher.start()
        self.addCleanup(patcher.stop)
        return out, err


class FactoryTests(FixtureCase):

    def test_every_builtin_name_has_a_factory_and_no_other(self):
        for name in sorted(H._BUILTIN_FIXTURES):
            with self.subTest(name=name):
                factory = H._get_builtin_fixture(None, name, set(), "p", "t")
                self.assertTrue(callable(factory))
        for name in ("tmp", "capsys2", "", "Request"):
            with self.subTest(name=name):
                self.assertIsNone(
                    H._get_builtin_fixture(None, name, set(), "p", "t"))

    def test_values_are_new_at_every_call_and_tracked_as_the_table_says(self):
        self.fake_stdio()
        tracked = {"capfd", "capsys", "capfdbinary", "capsysbinary",
                   "capteesys", "caplog", "monkeypatch", "recwarn"}
        for name in sorted(H._BUILTIN_FIXTURES):
            with self.subTest(name=name):
                H._cleanup_fixtures()
                first, second = build(name), build(name)
                self.assertIsNot(first, second)
                if isinstance(first, dict):
                    self.assertEqual(first, {})
                expected = [first, second] if name in tracked else []
                self.assertEqual(H._fixture_cleanups(), expected)
                H._cleanup_fixtures()


class CaptureTests(FixtureCase):

    def test_readouterr_stops_and_returns_the_same_pair_again(self):
        out, err = self.fake_stdio()
        capsys = build("capsys")
        print("first")
        print("oops", file=sys.stderr)
        self.assertEqual(capsys.readouterr(), ("first\n", "oops\n"))
        print("second")
        self.assertEqual(capsys.readouterr(), ("first\n", "oops\n"))
        self.assertEqual(out.getvalue(), "second\n")
        self.assertEqual(err.getvalue(), "")

    def test_unread_captures_are_undone_in_any_order(self):
        for names in (("capsys", "capfd"), ("capfd", "capsys"),
                      ("capsysbinary", "capteesys", "capsys")):
            with self.subTest(names=names):
                out, err = self.fake_stdio()
                for name in names:
                    build(name)
                self.assertIsNot(sys.stdout, out)
                H._cleanup_fixtures()
                self.assertIs(sys.stdout, out)
                self.assertIs(sys.stderr, err)

    def test_captures_that_end_in_any_order_give_the_streams_back(self):
        # Overlapping captures are what tests of a parallel run make: the
        # one built first may end first, and no output may be left going to
        # a capture that has ended.
        out, err = self.fake_stdio()
        outer = build("capsys")
        inner = build("capsys")
        outer.stop()
        self.assertIs(sys.stdout, inner.stdout)
        inner.stop()
        self.assertIs(sys.stdout, out)
        self.assertIs(sys.stderr, err)
        first, second, third = build("capsys"), build("capsys"), build("capsys")
        second.stop()
        self.assertIs(sys.stdout, third.stdout)
        third.stop()
        self.assertIs(sys.stdout, first.stdout)
        first.stop()
        self.assertIs(sys.stdout, out)

    def test_binary_capture(self):
        self.fake_stdio()
        capture = build("capsysbinary")
        sys.stdout.write("é")
        sys.stdout.write("\udc80")
        sys.stdout.write(b"\x00raw")
        sys.stderr.write("x")
        self.assertEqual(capture.readouterr(), (b"\xc3\xa9?\x00raw", b"x"))

    def test_text_capture_rejects_bytes(self):
        self.fake_stdio()
        capture = build("capsys")
        with self.assertRaises(TypeError):
            sys.stdout.write(b"bytes")
        self.assertEqual(capture.readouterr(), ("", ""))

    def test_tee_capture_passes_text_on(self):
        out, _ = self.fake_stdio()
        capture = build("capteesys")
        print("both")
        self.assertEqual(out.getvalue(), "both\n")
        self.assertEqual(capture.readouterr(), ("both\n", ""))

    def test_tee_capture_swallows_a_failing_stream(self):
        class Broken:
            def write(self, text):
                raise OSError("closed")

            def flush(self):
                raise OSError("closed")

        self.fake_stdio()
        sys.stdout = Broken()
        capture = build("capteesys")
        print("kept", flush=True)
        self.assertEqual(capture.readouterr(), ("kept\n", ""))

    def test_captured_stream_is_a_writable_text_stream(self):
        self.fake_stdio()
        for fixture, errors in (("capsys", "strict"),
                                ("capsysbinary", "replace")):
            with self.subTest(fixture):
                capture = build(fixture)
                stream = sys.stdout
                self.assertIsInstance(stream, io.TextIOBase)
                self.assertEqual((stream.encoding, stream.errors),
                                 ("utf-8", errors))
                self.assertEqual(
                    (stream.isatty(), stream.writable(), stream.readable(),
                     stream.seekable(), stream.closed),
                    (False, True, False, False, False))
                with self.assertRaises(io.UnsupportedOperation):
                    stream.fileno()
                self.assertIsNone(stream.flush())
                self.assertIsNone(stream.write("x"))
                stream.writelines(["y", "z\n"])
                out, _ = capture.readouterr()
                self.assertEqual(out, "xyz\n" if errors == "strict"
                                 else b"xyz\n")


class LogCaptureTests(FixtureCase):

    def test_records_of_every_level_then_restored(self):
        root = logging.getLogger()
        old_level, old_handlers = root.level, list(root.handlers)
        root.setLevel(logging.WARNING)
        self.addCleanup(root.setLevel, old_level)
        caplog = build("caplog")
        logging.getLogger("vellorand.fixture.test").debug("quiet %s", 1)
        try:
            raise ValueError("bad")
        except ValueError:
            logging.getLogger("vellorand.fixture.test").exception("failed")
        text = caplog.text
        self.assertTrue(text.startswith("quiet 1\nfailed\nTraceback"), text)
        self.assertTrue(text.endswith("ValueError: bad\n"), text)
        H._cleanup_fixtures()
        self.assertEqual(root.level, logging.WARNING)
        self.assertEqual(root.handlers, old_handlers)

    def test_stop_ends_capture_early(self):
        _, err = self.fake_stdio()
        caplog = build("caplog")
        caplog.stop()
        logging.getLogger("vellorand.fixture.test").warning("after")
        self.assertEqual(caplog.text, "")
        self.assertEqual(err.getvalue(), "after\n")


class MonkeyPatchTests(FixtureCase):

    def setUp(self):
        super().setUp()
        saved = os.environ.get(ENV_VAR)
        self.addCleanup(self.restore_env, saved)
        os.environ.pop(ENV_VAR, None)

    @staticmethod
    def restore_env(saved):
        if saved is None:
            os.environ.pop(ENV_VAR, None)
        else:
            os.environ[ENV_VAR] = saved

    def test_undo_restores_the_first_value(self):
        cases = [
            # (value before, steps, value while patched)
            (None, [("set", "a"), ("set", "b")], "b"),
            ("orig", [("set", "a"), ("del",)], None),
            ("orig", [("del",)], None),
            (None, [("del_quiet",), ("set", "x")], "x"),
        ]
        for before, steps, during in cases:
            with self.subTest(before=before, steps=steps):
                self.restore_env(before)
                monkeypatch = build("monkeypatch")
                for step in steps:
                    if step[0] == "set":
                        monkeypatch.setenv(ENV_VAR, step[1], prepend=":")
                    elif step[0] == "del":
                        monkeypatch.delenv(ENV_VAR)
                    else:
                        monkeypatch.delenv(ENV_VAR, raising=False)
                self.assertEqual(os.environ.get(ENV_VAR), during)
                H._cleanup_fixtures()
                self.assertEqual(os.environ.get(ENV_VAR), before)
                monkeypatch.undo()
                self.assertEqual(os.environ.get(ENV_VAR), before)

    def test_failed_changes_are_still_undone(self):
        monkeypatch = build("monkeypatch")
        with self.assertRaises(KeyError) as caught:
            monkeypatch.delenv(ENV_VAR)
        self.assertEqual(caught.exception.args, (ENV_VAR,))
        os.environ[ENV_VAR] = "set behind its back"
        with self.assertRaises(TypeError):
            monkeypatch.setenv(ENV_VAR, 5)
        monkeypatch.undo()
        self.assertNotIn(ENV_VAR, os.environ)


class RecWarnTests(FixtureCase):

    def test_records_pops_and_restores_filters(self):
        before = list(warnings.filters)
        recwarn = build("recwarn")
        warnings.warn("one", UserWarning)
        warnings.warn("two", DeprecationWarning)
        self.assertEqual((len(recwarn), recwarn.len()), (2, 2))
        self.assertEqual(str(recwarn.pop(Warning).message), "one")
        with self.assertRaises(KeyError) as caught:
            recwarn.pop(UserWarning)
        self.assertEqual(caught.exception.args, (UserWarning,))
        self.assertEqual([str(w.message) for w in recwarn.list], ["two"])
        with self.assertRaises(TypeError):
            iter(recwarn)
        H._cleanup_fixtures()
        self.assertEqual(warnings.filters, before)


class PathTests(FixtureCase):

    def owned_dir(self, path):
        path = pathlib.Path(path)
        self.assertEqual(path.parent, pathlib.Path(tempfile.gettempdir()))
        self.assertTrue(path.is_dir())
        self.assertEqual(list(path.iterdir()), [])
        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o700)
        return path

    def test_each_request_makes_a_new_directory(self):
        first, second = build("tmp_path"), build("tmp_path")
        self.assertIsInstance(first, pathlib.Path)
        self.assertNotEqual(self.owned_dir(first), self.owned_dir(second))
        self.assertIsInstance(build("tmpdir"), H._PyPath)

    def test_path_wrapper(self):
        tmpdir = build("tmpdir")
        base = self.owned_dir(tmpdir)
        self.assertEqual(str(tmpdir), str(base))
        self.assertEqual(os.fspath(tmpdir), str(base))
        sub = tmpdir.mkdir("a/b", "ignored")
        self.assertTrue(sub.is_dir())
        with self.assertRaises(FileExistsError):
            tmpdir.mkdir("a/b")
        self.assertTrue(tmpdir.mkdir("a/b", exist_ok=True).is_dir())
        target = sub.join("c.txt")
        self.assertFalse(target.is_dir())
        self.assertFalse(os.path.exists(target))
        self.assertIsNone(target.write_text("é"))
        self.assertEqual((base / "a/b/c.txt").read_bytes(), b"\xc3\xa9")
        self.assertEqual(target.read_text(), "é")
        self.assertEqual(target.read_text(encoding="latin-1"), "Ã©")
        self.assertIsNone(target.write("plain"))
        self.assertEqual(target.read(), "plain")
        with self.assertRaises(TypeError):
            tmpdir / "x"

    def test_mktemp_numbering(self):
        for name in ("tmp_path_factory", "tmpdir_factory"):
            with self.subTest(name=name):
                factory = build(name)
                self.owned_dir(factory.base)
                made = [factory.mktemp("a"), factory.mktemp("b"),
                        factory.mktemp("a", numbered=False),
                        factory.mktemp("a")]
                self.assertTrue(all(isinstance(p, H._PyPath) for p in made))
                self.assertEqual([os.path.relpath(p, factory.base)
                                  for p in made], ["a1", "b2", "a", "a4"])
                self.assertTrue(factory.mktemp("a", numbered=False).is_dir())


class SmallValueTests(FixtureCase):

    def test_request(self):
        request = build("request", "TestA.test_b[1]")
        self.assertEqual(request.node.name, "TestA.test_b[1]")
        self.assertEqual(request.fixturename, "request")
        self.assertIsNone(request.param)
        self.assertIsInstance(request.config, H._FixtureConfig)
        self.assertIsNone(build("request", None).node.name)

    def test_config(self):
        config = build("vellorandconfig")
        self.assertEqual(config.getoption("verbose"), 0)
        self.assertEqual(config.getoption("verbose", 3), 0)
        self.assertIsNone(config.getoption("quiet"))
        self.assertEqual(config.getoption("quiet", "d"), "d")
        config.cache.set("k", [1])
        self.assertEqual(config.cache.get("k"), [1])
        self.assertEqual(config.cache.get("missing", 2), 2)
        self.assertIsNone(build("vellorandconfig").cache.get("k"))

    def test_record_property(self):
        for name in ("record_property", "record_testsuite_property"):
            with self.subTest(name=name):
                record = build(name)
                record("k", 1)
                record("k", 2)
                self.assertEqual(record.get("k"), 2)
                self.assertEqual(record.get("other", "d"), "d")

    def test_subtests_block_runs_as_plain_code(self):
        subtests = build("subtests")
        reached = []
        with self.assertRaises(AssertionError):
            with subtests.test("name", i=1) as block:
                self.assertIsInstance(block, H._NoopContext)
                reached.append(1)
                assert False
            reached.append(2)
        self.assertEqual(reached, [1])


class TestdirTests(FixtureCase):

    def test_makepyfile_numbers_files_in_one_directory(self):
        for name in ("testdir", "vellorander"):
            with self.subTest(name=name):
                testdir = build(name)
                first = testdir.makepyfile("x = 'é'\r\n")
                second = testdir.makepyfile("y = 2\n")
                self.assertEqual(first, testdir.tmpdir / "test_1.py")
                self.assertEqual(second, testdir.tmpdir / "test_2.py")
                self.assertEqual(first.read_bytes(), "x = 'é'\r\n".encode())

    def test_counting_of_a_run_summary(self):
        summary = {"results": [
            {"passed": True, "output": ""},
            {"passed": True, "output": "skipped: slow"},
            {"passed": True, "output": "xfail: known"},
            {"passed": False, "output": "Traceback ...\nskipped: no"},
            {"passed": False, "output": "skipped: not really"},
            {"passed": True, "output": "skipped: "},
        ], "passed": 4, "failed": 2}
        result = H._outcome_counts(summary)
        self.assertEqual((result.passed, result.failed, result.skipped),
                         (2, 2, 2))
        result.assert_outcomes(passed=2, failed=2, skipped=2)
        result.assert_outcomes()
        with self.assertRaises(AssertionError) as caught:
            result.assert_outcomes(passed=2, failed=1, skipped=0)
        self.assertEqual(str(caught.exception), "Expected failed=1, got 2")
        with self.assertRaises(AttributeError):
            result.assert_outcomes(errors=0)

    def test_summary_is_found_after_what_tests_printed(self):
        document = json.dumps({"results": [{"passed": True, "output": ""}],
                               "passed": 1, "failed": 0}, indent=2)
        cases = [
            (document + "\n", 1),
            ("{\nprinted by a test\n{\n" + document + "\n", 1),
            ("nothing here\n", None),
            ("", None),
        ]
        for text, results in cases:
            with self.subTest(text=text):
                summary = H._summary_from_output(text)
                if results is None:
                    self.assertIsNone(summary)
                else:
                    self.assertEqual(len(summary["results"]), results)

    def fake_vellorand(self, stdout, status=0, stderr=""):
        """A stand-in for the running executable that records its
        arguments and prints a canned answer."""
        directory = pathlib.Path(tempfile.mkdtemp(prefix="vellorand-fake-"))
        self.addCleanup(shutil.rmtree, directory, True)
        script = directory / "vellorand"
        script.write_text(
            f"#!{sys.executable}\n"
            "import sys, pathlib\n"
            f"pathlib.Path({str(directory / 'args')!r}).write_text("
            "'\\n'.join(sys.argv[1:]))\n"
            f"sys.stdout.write({stdout!r})\n"
            f"sys.stderr.write({stderr!r})\n"
            f"sys.exit({status})\n", encoding="utf-8")
        script.chmod(0o755)
        patcher = mock.patch.object(H, "_running_executable",
                                    lambda: str(script))
        patcher.start()
        self.addCleanup(patcher.stop)
        return directory / "args"

    def test_runvellorand_runs_its_directory_and_counts(self):
        document = json.dumps({"results": [
            {"file": "f", "full_name": "test_a", "passed": True,
             "output": "", "marks": []},
            {"file": "f", "full_name": "test_b", "passed": False,
             "output": "Traceback", "marks": []},
            {"file": "f", "full_name": "test_c", "passed": True,
             "output": "skipped: later", "marks": []},
        ], "passed": 2, "failed": 1}, indent=2)
        # A run with a failing test ends with status 1 after its summary.
        args_file = self.fake_vellorand(
            "output of a test\n" + document + "\n", status=1)
        testdir = build("vellorander")
        testdir.makepyfile("def test_a():\n    pass\n")
        result = testdir.runvellorand()
        self.assertEqual((result.passed, result.failed, result.skipped),
                         (1, 1, 1))
        self.assertEqual(args_file.read_text().split("\n"),
                         ["--json", str(testdir.tmpdir)])

    def test_runvellorand_reports_a_failed_run(self):
        document = json.dumps({"results": [], "passed": 0, "failed": 0},
                              indent=2)
        cases = [
            ("", 1, "Error: no such file\n", "ended with status 1: "
             "Error: no such file"),
            (document + "\n", 2, "usage\n", "ended with status 2: usage"),
            ("not json\n", 0, "", "printed no JSON summary"),
        ]
        for stdout, status, stderr, message in cases:
            with self.subTest(status=status):
                self.fake_vellorand(stdout, status, stderr)
                testdir = build("testdir")
                with self.assertRaises(RuntimeError) as caught:
                    testdir.runvellorand()
                self.assertIn(message, str(caught.exception))


class CleanupListTests(FixtureCase):

    def test_drain_order_and_errors(self):
        calls = []

        class Undoable:
            def __init__(self, name, error=None):
                self.name, self.error = name, error

            def undo(self):
                calls.append(self.name)
                if self.error:
                    raise self.error

        class Both(Undoable):
            def cleanup(self):
                calls.append("cleanup of " + self.name)

        class CleanupOnly:
            def cleanup(self):
                calls.append("cleanup")

        plain = object()
        values = [Undoable("first"), CleanupOnly(), Both("both"),
                  Undoable("failing", ValueError("x")), plain]
        for value in values:
            self.assertIs(H._track_cleanup(value), value)
        self.assertEqual(H._fixture_cleanups(), values[:4])
        H._cleanup_fixtures()
        self.assertEqual(calls, ["failing", "both", "cleanup", "first"])
        self.assertEqual(H._fixture_cleanups(), [])

    def test_interrupt_stops_the_drain(self):
        class Interrupting:
            def undo(self):
                raise KeyboardInterrupt

        waiting = H._track_cleanup(mock.Mock(spec=["undo"]))
        H._track_cleanup(Interrupting())
        with self.assertRaises(KeyboardInterrupt):
            H._cleanup_fixtures()
        self.assertEqual(H._fixture_cleanups(), [waiting])
        H._fixture_cleanups().clear()

    def test_other_threads_have_their_own_list(self):
        self.fake_stdio()
        mine = build("monkeypatch")
        seen = []

        def worker():
            H._begin_entry()
            build("monkeypatch")
            seen.append(list(H._fixture_cleanups()))
            H._cleanup_fixtures()

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        self.assertEqual(len(seen[0]), 1)
        self.assertIsNot(seen[0][0], mine)
        self.assertEqual(H._fixture_cleanups(), [mine])


if __name__ == "__main__":
    unittest.main()
