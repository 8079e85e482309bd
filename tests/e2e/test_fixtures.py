"""Built-in fixtures, fixture resolution and the marks that act when a test
runs, through the built vellorand. The test trees assert the fixture
behaviour inside their tests, so the report's "ok"/"FAILED" lines and the
summary show whether it holds; what escapes a capture is seen on the run's
own standard output."""

import json
import os
import pathlib
import re
import unittest

from e2e_util import (BUFFERED, TreeTestCase, summary,
                       without_version_decorations)

# Test output and the report share standard output: keep the interpreter's
# streams unbuffered so that what tests print comes out as it is printed.
ENV = {"PYTHONUNBUFFERED": "1", "PYTHONDONTWRITEBYTECODE": "1"}

# Frames of the runner's own harness carry line numbers that move whenever
# the harness changes; a run of them is shown as one marker line.
HARNESS_FRAMES = re.compile(
    r'(  File "vellorand_helper\.py", line \d+, in \w+\n)+')


class FixtureTreeCase(TreeTestCase):
    """Runs with the interpreter's temporary directory inside the test's own
    directory, beside the tree, so the directories that fixtures make are
    removed with it."""

    def env(self):
        scratch = self.tmp / "scratch"
        scratch.mkdir(exist_ok=True)
        return dict(ENV, TMPDIR=str(scratch))


def folded(text, root):
    """text with the tree's path as ROOT and each run of harness frames in a
    traceback folded into one line."""
    text = text.replace(str(pathlib.Path(root).resolve()), "ROOT")
    return without_version_decorations(
        HARNESS_FRAMES.sub("  <harness>\n", text))


def outcomes(result):
    """{full_name: (passed, output)} of a --json run that printed nothing
    else."""
    document = json.loads(result.out)
    return {entry["full_name"]: (entry["passed"], entry["output"])
            for entry in document["results"]}


def ok_lines(file, names):
    return "".join(f"ok ROOT/{file}:{name}\n" for name in names)


def failure(file, name, traceback):
    return f"FAILED ROOT/{file}:{name}\n{traceback}\n"


def harness_failure(file, name, last_line, frames=""):
    """A failure whose traceback leaves the harness at once, or after the
    given frames of the test file."""
    return failure(file, name, "Traceback (most recent call last):\n"
                   "  <harness>\n" + frames + last_line + "\n")


BUILTINS_TREE = {
    "suite/test_builtins.py": '''
        import logging
        import os
        import pathlib
        import sys
        import tempfile
        import warnings

        import vellorand

        logging.getLogger().setLevel(logging.WARNING)
        ROOT_HANDLERS = list(logging.getLogger().handlers)
        FILTERS = []
        RECORD = pathlib.Path(os.environ["VELLO_RECORD"])


        def test_capsys_1_read_twice(capsys):
            print("captured")
            sys.stderr.write("to err\\n")
            assert capsys.readouterr() == ("captured\\n", "to err\\n")
            print("printed after readouterr")
            assert capsys.readouterr() == ("captured\\n", "to err\\n")


        def test_capsys_2_left_unread(capsys, capfd):
            print("swallowed")
            print("swallowed too", file=sys.stderr)


        def test_capsys_3_next_test_is_not_captured():
            print("printed by the next test")
            print("on stderr", file=sys.stderr)


        def test_capsysbinary(capsysbinary):
            print("\\u00e9\\udcff")
            sys.stdout.write(b"raw\\n")
            assert capsysbinary.readouterr() == (b"\\xc3\\xa9?\\nraw\\n", b"")


        def test_capteesys(capteesys):
            print("teed")
            assert capteesys.readouterr() == ("teed\\n", "")


        def test_caplog_1_every_level(caplog):
            logging.getLogger("app.db").debug("debug %s", "line")
            logging.getLogger("app").error("an error")
            assert caplog.text == "debug line\\nan error\\n"


        def test_caplog_2_root_logger_restored():
            root = logging.getLogger()
            assert root.level == logging.WARNING
            assert root.handlers == ROOT_HANDLERS


        def test_monkeypatch_1_changes(monkeypatch):
            monkeypatch.setenv("VELLO_ABSENT", "1")
            monkeypatch.setenv("VELLO_ABSENT", "2")
            monkeypatch.delenv("VELLO_PRESENT")
            assert os.environ["VELLO_ABSENT"] == "2"
            assert "VELLO_PRESENT" not in os.environ
            with vellorand.raises(KeyError):
                monkeypatch.delenv("VELLO_NEVER")
            monkeypatch.delenv("VELLO_NEVER", raising=False)


        def test_monkeypatch_2_undone_for_the_next_test():
            assert "VELLO_ABSENT" not in os.environ
            assert os.environ["VELLO_PRESENT"] == "kept"
            assert "VELLO_NEVER" not in os.environ


        def test_recwarn_1_filters_before():
            FILTERS.append(list(warnings.filters))


        def test_recwarn_2_records(recwarn):
            warnings.warn("once", UserWarning)
            assert len(recwarn) == 1
            assert str(recwarn.pop(UserWarning).message) == "once"
            with vellorand.raises(KeyError):
                recwarn.pop(UserWarning)
            assert recwarn.list == []


        def test_recwarn_3_filters_after():
            assert warnings.filters == FILTERS[0]


        @vellorand.fixture
        def fixture_dir(tmp_path):
            return tmp_path


        def test_tmp_path_per_request(tmp_path, fixture_dir):
            assert isinstance(tmp_path, pathlib.Path)
            assert tmp_path != fixture_dir
            assert tmp_path.parent == pathlib.Path(tempfile.gettempdir())
            assert list(tmp_path.iterdir()) == []
            RECORD.write_text(f"{tmp_path}\\n{fixture_dir}\\n")


        def test_tmpdir(tmpdir):
            sub = tmpdir.mkdir("sub")
            target = sub.join("f.txt")
            assert not os.path.exists(target)
            target.write_text("\\u00e9")
            assert open(target, encoding="utf-8").read() == "\\u00e9"
            assert str(target) == os.path.join(str(tmpdir), "sub", "f.txt")
            with vellorand.raises(FileExistsError):
                tmpdir.mkdir("sub")
            assert tmpdir.mkdir("sub", exist_ok=True).is_dir()


        def test_mktemp_numbering(tmp_path_factory, tmpdir_factory):
            made = [tmp_path_factory.mktemp("a"), tmp_path_factory.mktemp("b"),
                    tmp_path_factory.mktemp("a", numbered=False),
                    tmp_path_factory.mktemp("a")]
            assert [os.path.basename(p) for p in made] == ["a1", "b2", "a", "a4"]
            assert not isinstance(made[0], pathlib.Path)
            assert all(p.is_dir() for p in made)
            assert tmp_path_factory.mktemp("a", numbered=False).is_dir()
            assert os.path.basename(tmpdir_factory.mktemp("a")) == "a1"


        @vellorand.fixture
        def fixture_request(request):
            return request


        class TestRequest:
            @vellorand.mark.parametrize("x", [0, 1])
            def test_node_name(self, request, fixture_request, x):
                assert request.node.name == f"TestRequest.test_node_name[{x}]"
                assert fixture_request.node.name is None
                assert (request.fixturename, request.param) == ("request", None)


        def test_config(vellorandconfig, request):
            for config in (vellorandconfig, request.config):
                assert config.getoption("verbose") == 0
                assert config.getoption("other", "default") == "default"
                config.cache.set("k", 1)
                assert config.cache.get("k") == 1
            assert request.config.cache.get("missing", 2) == 2


        @vellorand.fixture
        def filled_namespace(doctest_namespace):
            doctest_namespace["x"] = 1
            return doctest_namespace


        def test_small_values(doctest_namespace, filled_namespace,
                              record_property, subtests):
            assert doctest_namespace == {} and filled_namespace == {"x": 1}
            record_property("k", 1)
            record_property("k", 2)
            assert record_property.get("k") == 2
            with subtests.test("block", i=1) as block:
                ran = block is not None
            assert ran


        def test_vellorander(vellorander):
            first = vellorander.makepyfile(
                "def test_one():\\n    pass\\n\\n"
                "def test_two():\\n    assert 1 == 2\\n")
            second = vellorander.makepyfile(
                "import vellorand\\n\\n"
                "@vellorand.mark.skip(reason='later')\\n"
                "def test_three():\\n    pass\\n")
            assert (first.name, second.name) == ("test_1.py", "test_2.py")
            assert first.parent == second.parent == vellorander.tmpdir
            result = vellorander.runvellorand()
            result.assert_outcomes(passed=1, failed=1, skipped=1)
            try:
                result.assert_outcomes(passed=1, failed=0)
            except AssertionError as error:
                assert str(error) == "Expected failed=0, got 1"
            else:
                raise AssertionError("assert_outcomes accepted a wrong count")


        def test_testdir_counts_a_clean_run(testdir):
            testdir.makepyfile("def test_one():\\n    pass\\n")
            testdir.runvellorand().assert_outcomes(passed=1, failed=0, skipped=0)
    ''',
}

BUILTIN_TEST_NAMES = [
    "TestRequest.test_node_name[0]",
    "TestRequest.test_node_name[1]",
    "test_caplog_1_every_level",
    "test_caplog_2_root_logger_restored",
    "test_capsys_1_read_twice",
    "test_capsys_2_left_unread",
    "test_capsys_3_next_test_is_not_captured",
    "test_capsysbinary",
    "test_capteesys",
    "test_config",
    "test_mktemp_numbering",
    "test_monkeypatch_1_changes",
    "test_monkeypatch_2_undone_for_the_next_test",
    "test_recwarn_1_filters_before",
    "test_recwarn_2_records",
    "test_recwarn_3_filters_after",
    "test_small_values",
    "test_testdir_counts_a_clean_run",
    "test_tmp_path_per_request",
    "test_tmpdir",
    "test_vellorander",
]


class BuiltinFixtures(FixtureTreeCase):
    def test_each_fixture_acts_and_is_undone_after_its_test(self):
        self.tree(BUILTINS_TREE)
        record = self.tmp / "record"
        env = dict(self.env(), VELLO_RECORD=str(record),
                   VELLO_PRESENT="kept", VELLO_ABSENT=None, VELLO_NEVER=None)
        # -v: the fixtures' configuration reports verbosity 0 all the same.
        result = self.run_vellorand("-j", "1", "-v", "suite", env=env)
        self.assertRun(result, 0, err="on stderr\n")
        self.assertEqual(
            folded(result.out, self.tmp),
            "printed after readouterr\n"
            "printed by the next test\n"
            "teed\n"
            + ok_lines("suite/test_builtins.py", BUILTIN_TEST_NAMES)
            + summary(len(BUILTIN_TEST_NAMES), 0))
        # The temporary directories stay after the run.
        made = record.read_text().split()
        self.assertEqual(len(made), 2)
        for directory in made:
            self.assertTrue(os.path.isdir(directory), directory)


MARKS_TREE = {
    "test_marks.py": """
        import os
        import sys
        import warnings

        import pytest
        import vellorand
        from vellorand import mark

        # A reason the source reader cannot evaluate.
        REASON_FROM_A_NAME = "a name"

        @vellorand.mark.skip(reason="slow")
        def test_skip_reason_keyword(capsys):
            raise AssertionError("a skipped test ran")


        @pytest.mark.skip
        def test_skip_bare():
            raise AssertionError("a skipped test ran")


        @mark.skip("positional")
        def test_skip_positional():
            raise AssertionError("a skipped test ran")


        @vellorand.mark.skip(reason=REASON_FROM_A_NAME)
        def test_skip_reason_that_does_not_evaluate():
            pass


        @vellorand.mark.skipif(True, reason="r")
        def test_skipif_true():
            raise AssertionError("a skipped test ran")


        @vellorand.mark.skipif(False, reason="r")
        def test_skipif_false():
            pass


        @vellorand.mark.skipif("sys.platform")
        def test_skipif_text_condition():
            raise AssertionError("a skipped test ran")


        @vellorand.mark.skipif(sys.platform == "linux", reason="never")
        def test_skipif_comparison_never_skips():
            pass


        @vellorand.mark.skipif(True, reason=REASON_FROM_A_NAME)
        def test_skipif_true_with_reason_that_does_not_evaluate():
            pass


        @vellorand.mark.skip(reason="class mark")
        class TestMarkedClass:
            def test_runs(self):
                pass

            @vellorand.mark.skip(reason="method mark")
            def test_skipped(self):
                raise AssertionError("a skipped test ran")


        @vellorand.mark.xfail(reason="r")
        def test_xfail_failing():
            assert False


        @vellorand.mark.xfail(reason="r")
        def test_xfail_passing():
            pass


        @vellorand.mark.xfail
        def test_xfail_bare_failing():
            raise ValueError("boom")


        @vellorand.mark.xfail()
        def test_xfail_bare_passing():
            pass


        @vellorand.mark.xfail(False, reason="r")
        def test_xfail_false_condition():
            pass


        @vellorand.mark.xfail(strict=True)
        def test_xfail_strict_passing():
            pass


        @vellorand.mark.xfail(raises=KeyError, reason="any error")
        def test_xfail_raises_other_error():
            raise ValueError("not a KeyError")


        @vellorand.mark.xfail
        def test_xfail_skip_inside():
            pytest.skip("skipped inside")


        @vellorand.mark.xfail(reason="r")
        @vellorand.mark.usefixtures("no_such_fixture")
        def test_xfail_missing_fixture():
            pass


        @vellorand.fixture
        def patched(monkeypatch):
            monkeypatch.setenv("VELLO_USED", "1")


        @vellorand.mark.usefixtures("patched")
        def test_usefixtures_1_builds():
            assert os.environ["VELLO_USED"] == "1"


        def test_usefixtures_2_undone():
            assert "VELLO_USED" not in os.environ


        FILTERS = []


        def test_filterwarnings_0_before():
            FILTERS.append(list(warnings.filters))


        @vellorand.mark.filterwarnings("error::DeprecationWarning")
        def test_filterwarnings_1_error():
            warnings.warn("old", DeprecationWarning)


        def test_filterwarnings_2_restored():
            warnings.warn("old", DeprecationWarning)
            assert warnings.filters == FILTERS[0]


        @vellorand.mark.filterwarnings("ignore::UserWarning")
        def test_filterwarnings_3_before_recwarn(recwarn):
            warnings.warn("dropped", UserWarning)
            warnings.warn("kept", RuntimeWarning)
            assert [str(w.message) for w in recwarn.list] == ["kept"]


        @vellorand.mark.filterwarnings("error")
        @vellorand.mark.filterwarnings("ignore:quiet")
        def test_filterwarnings_4_lower_mark_first():
            warnings.warn("quiet please")
    """,
}


class MarksAtRunTime(FixtureTreeCase):
    def test_skip_xfail_usefixtures_and_filterwarnings(self):
        self.tree(MARKS_TREE)
        result = self.run_vellorand("--json", "-j", "1", ".", env=self.env())
        self.assertRun(result, 1, err="")
        expected = {
            "TestMarkedClass.test_runs": (True, ""),
            "TestMarkedClass.test_skipped": (True, "skipped: method mark"),
            "test_filterwarnings_0_before": (True, ""),
            "test_filterwarnings_1_error": (False, (
                "Traceback (most recent call last):\n"
                "  <harness>\n"
                '  File "ROOT/test_marks.py", line 136, in '
                "test_filterwarnings_1_error\n"
                '    warnings.warn("old", DeprecationWarning)\n'
                "DeprecationWarning: old\n")),
            "test_filterwarnings_2_restored": (True, ""),
            "test_filterwarnings_3_before_recwarn": (True, ""),
            "test_filterwarnings_4_lower_mark_first": (True, ""),
            "test_skip_bare": (True, "skipped: "),
            "test_skip_positional": (True, "skipped: positional"),
            "test_skip_reason_keyword": (True, "skipped: slow"),
            "test_skip_reason_that_does_not_evaluate": (True, ""),
            "test_skipif_comparison_never_skips": (True, ""),
            "test_skipif_false": (True, ""),
            "test_skipif_text_condition": (True, "skipped: "),
            "test_skipif_true": (True, "skipped: r"),
            "test_skipif_true_with_reason_that_does_not_evaluate": (True, ""),
            "test_usefixtures_1_builds": (True, ""),
            "test_usefixtures_2_undone": (True, ""),
            "test_xfail_bare_failing": (True, "xfail: boom"),
            "test_xfail_bare_passing": (True, "xfail: expected xfail"),
            "test_xfail_failing": (True, "xfail: r"),
            "test_xfail_false_condition": (True, "xfail: r"),
            # Not finding a fixture is no failure of the test under its mark.
            "test_xfail_missing_fixture": (False, (
                "Traceback (most recent call last):\n"
                "  <harness>\n"
                "KeyError: 'Fixture no_such_fixture not found'\n")),
            "test_xfail_passing": (True, "xfail: r"),
            "test_xfail_raises_other_error": (True, "xfail: any error"),
            "test_xfail_skip_inside": (True, "xfail: skipped inside"),
            "test_xfail_strict_passing": (True, "xfail: expected xfail"),
        }
        self.assertEqual(
            {name: (passed, folded(output, self.tmp))
             for name, (passed, output) in outcomes(result).items()},
            expected)


RESOLUTION_TREE = {
    "test_params.py": """
        import pytest
        import vellorand

        LIMIT = 3


        @pytest.mark.parametrize("a, b", [(1, 2), (3, 4)])
        def test_pair(request, a, b):
            expected = {"test_pair[0]": (1, 2), "test_pair[1]": (3, 4)}
            assert (a, b) == expected[request.node.name]


        @vellorand.mark.parametrize(
            "x", [vellorand.param(1, id="one"), 2, LIMIT, len("ab")])
        def test_value_forms(request, x):
            index = int(request.node.name[-2])
            assert x == [1, 2, None, None][index]


        # The ids come from the list; the values from the first decorator.
        @pytest.mark.parametrize("x", (10, 20))
        @pytest.mark.parametrize("y", [1, 2, 3])
        def test_ids_and_values_differ(request, x, y=None):
            assert (x, y) == ({"[0]": 10, "[1]": 20}[request.node.name[-3:]], None)


        @pytest.mark.parametrize("tmp_path", ["text"])
        def test_value_replaces_fixture(tmp_path):
            assert tmp_path == "text"
    """,
    "test_resolution.py": """
        import inspect

        import vellorand

        BUILT = []


        @vellorand.fixture
        def a(b):
            return "a"


        @vellorand.fixture
        def b(a):
            return "b"


        def test_circular(a):
            pass


        class Holder:
            @vellorand.fixture
            def held(self):
                return 1


        def test_fixture_in_a_class(held):
            pass


        @vellorand.fixture
        def needs_value(other):
            return other


        def test_fixture_needs_a_value(needs_value):
            pass


        @vellorand.fixture
        def shared():
            return object()


        @vellorand.fixture
        def first(shared):
            return shared


        @vellorand.fixture
        def second(shared):
            return shared


        def test_shared_dependency_built_per_request(first, second):
            assert first is not second


        @vellorand.fixture
        def generator():
            BUILT.append("generator")
            yield 1


        def test_yield_fixture_body_never_runs(generator):
            assert inspect.isgenerator(generator)
            assert BUILT == []


        def tmp_path():
            return "the module's own"


        def test_module_callable_wins(tmp_path):
            assert tmp_path == "the module's own"
    """,
    "test_subtests.py": """
        def test_subtest_failure_ends_the_test(subtests):
            with subtests.test(msg="first", i=1):
                raise AssertionError("inside the block")
            print("after the block")
    """,
    "test_state.py": """
        import os

        import vellorand


        @vellorand.fixture
        def patched(monkeypatch):
            monkeypatch.setenv("VELLO_LEAK", "1")


        @vellorand.fixture
        def broken():
            raise RuntimeError("fixture failed")


        def test_1_fixture_fails_after_others_were_built(capsys, patched, broken):
            pass


        def test_2_next_test_starts_clean():
            print("printed by the next test")
            assert "VELLO_LEAK" not in os.environ
    """,
}


class ResolutionAndParameters(FixtureTreeCase):
    def test_values_errors_and_the_state_a_failed_build_leaves(self):
        self.tree(RESOLUTION_TREE)
        env = dict(self.env(), VELLO_LEAK=None)
        result = self.run_vellorand("-j", "1", ".", env=env)
        self.assertRun(result, 1, err="")
        params, resolution = "test_params.py", "test_resolution.py"
        self.assertEqual(
            folded(result.out, self.tmp),
            # What the next test prints is no longer captured by the
            # capture of the test whose fixture failed.
            "printed by the next test\n"
            + harness_failure(
                "test_state.py",
                "test_1_fixture_fails_after_others_were_built",
                "RuntimeError: fixture failed",
                '  File "ROOT/test_state.py", line 13, in broken\n'
                '    raise RuntimeError("fixture failed")\n')
            + ok_lines("test_state.py", ["test_2_next_test_starts_clean"])
            + harness_failure(
                resolution, "test_circular",
                "RuntimeError: Circular fixture dependency: a -> b -> a")
            + harness_failure(
                resolution, "test_fixture_in_a_class",
                "KeyError: 'Fixture held not found'")
            + harness_failure(
                resolution, "test_fixture_needs_a_value",
                "TypeError: needs_value() missing 1 required positional "
                "argument: 'other'")
            + ok_lines(params, ["test_ids_and_values_differ[0]",
                                "test_ids_and_values_differ[1]"])
            + harness_failure(
                params, "test_ids_and_values_differ[2]",
                "IndexError: Parameter index out of range")
            + ok_lines(resolution, ["test_module_callable_wins"])
            + ok_lines(params, ["test_pair[0]", "test_pair[1]"])
            + ok_lines(resolution,
                       ["test_shared_dependency_built_per_request"])
            + harness_failure(
                "test_subtests.py", "test_subtest_failure_ends_the_test",
                "AssertionError: inside the block",
                '  File "ROOT/test_subtests.py", line 3, in '
                "test_subtest_failure_ends_the_test\n"
                '    raise AssertionError("inside the block")\n')
            + ok_lines(params, [f"test_value_forms[{i}]" for i in range(4)]
                       + ["test_value_replaces_fixture[0]"])
            + ok_lines(resolution, ["test_yield_fixture_body_never_runs"])
            + summary(13, 6))
        # The tmp_path replaced by a parameter value was made all the same.
        made = list((self.tmp / "scratch").iterdir())
        self.assertEqual(len(made), 1)
        self.assertTrue(made[0].is_dir())



class OverlappingMarkFilters(FixtureTreeCase):
    """A filterwarnings mark's filters end with its test, also where marked
    tests of a parallel run overlap and the first to start ends first."""

    def test_filters_of_overlapping_marks_end_with_their_tests(self):
        # test_b's filters go in after test_a's, which ends first; test_c
        # and test_d warn after both have ended. The ignore filter of test_b
        # is equal to one of the interpreter's own, which goes back to its
        # place.
        self.tree({"test_marked.py": """
            import threading
            import time
            import warnings

            import pytest

            BEFORE = []
            a_started = threading.Event()
            b_ending = threading.Event()
            c_warning = threading.Event()


            @pytest.fixture
            def filters_before():
                BEFORE.append(list(warnings.filters))


            @pytest.fixture
            def after_a():
                assert a_started.wait(30)


            @pytest.mark.filterwarnings("error::UserWarning")
            def test_a(filters_before):
                a_started.set()
                time.sleep(0.2)


            @pytest.mark.filterwarnings("ignore::DeprecationWarning")
            def test_b(after_a):
                time.sleep(0.4)
                b_ending.set()


            def test_c():
                assert b_ending.wait(30)
                time.sleep(0.2)
                c_warning.set()
                warnings.warn("c", UserWarning)


            def test_d():
                assert c_warning.wait(30)
                time.sleep(0.2)
                warnings.warn("d", UserWarning)
                assert warnings.filters == BEFORE[0]
        """})
        for jobs in ("3", "8"):
            with self.subTest(jobs=jobs):
                result = self.run_vellorand("-j", jobs, ".", env=self.env())
                self.assertEqual(
                    self.text(result),
                    ok_lines("test_marked.py",
                             ["test_a", "test_b", "test_c", "test_d"])
                    + summary(4, 0), repr(result))
                # The two warnings are shown on standard error.
                self.assertEqual(result.status, 0, repr(result))


class CaptureStreamInterface(FixtureTreeCase):
    def test_capture_stream_is_a_writable_text_stream(self):
        # Code written against a text stream, as command-line tools are.
        self.tree({"test_tool.py": """
            import io
            import sys


            def report(lines, stream=None):
                stream = stream or sys.stdout
                if stream.isatty() or not stream.writable():
                    raise AssertionError("not a plain writable stream")
                stream.writelines(line + "\\n" for line in lines)
                stream.write(stream.encoding + " " + stream.errors + "\\n")
                stream.flush()


            def interface(stream):
                try:
                    stream.fileno()
                except io.UnsupportedOperation:
                    fileno = "unsupported"
                return (isinstance(stream, io.TextIOBase), stream.readable(),
                        stream.seekable(), stream.closed, fileno)


            def test_capsys(capsys):
                report(["a", "b"])
                report(["e"], sys.stderr)
                assert interface(sys.stdout) == (
                    True, False, False, False, "unsupported")
                assert sys.stdout.write("x") is None
                assert capsys.readouterr() == (
                    "a\\nb\\nutf-8 strict\\nx", "e\\nutf-8 strict\\n")


            def test_capfd(capfd):
                report(["c"])
                assert capfd.readouterr() == ("c\\nutf-8 strict\\n", "")


            def test_capsysbinary(capsysbinary):
                report(["\\u00e9"])
                assert capsysbinary.readouterr() == (
                    "\\u00e9\\nutf-8 replace\\n".encode(), b"")
        """})
        result = self.run_vellorand("-j", "1", ".", env=self.env())
        self.assertRun(result, 0, err="")
        self.assertEqual(self.text(result),
                         ok_lines("test_tool.py", ["test_capfd", "test_capsys",
                                                   "test_capsysbinary"])
                         + summary(3, 0))


class OverlappingCaptures(TreeTestCase):
    """Tests of a parallel run share the standard streams, so their captures
    overlap and end in any order; once they have all ended, output must
    reach the terminal again."""

    CONFTEST = """
        import vellorand

        @vellorand.hookimpl
        def vellorand_terminal_summary(terminalreporter, exitstatus, config):
            print("summary line")
    """

    LATE = """
        import sys
        import time

        def test_late():
            # Waits for the other tests' captures to end.
            for _ in range(1000):
                if type(sys.stdout).__name__ != "_StreamCapture":
                    break
                time.sleep(0.01)
            print("late output")
    """

    def assertOutputReachesTheTerminal(self, jobs):
        result = self.run_vellorand("-j", jobs, ".", env=BUFFERED)
        path = f"{self.root}/test_overlap.py"
        late = f"{self.root}/test_whenever.py"
        self.assertRun(result, 0, out=(
            "late output\n"
            "summary line\n"
            f"ok {path}:test_a\n"
            f"ok {path}:test_b\n"
            f"ok {path}:test_c\n"
            f"ok {late}:test_late\n" + summary(4, 0)), err="")

    def test_output_after_overlapping_captures_is_not_lost(self):
        # Each test puts its capture in place only after the one before it
        # has, and ends it only after the one before it has ended its own: the
        # three are in place at once, and the two older ones end beneath a
        # newer one.
        self.tree({
            "conftest.py": self.CONFTEST,
            "test_whenever.py": self.LATE,
            "test_overlap.py": """
                import threading

                import vellorand

                in_place = {name: threading.Event() for name in "abc"}
                ended = {name: threading.Event() for name in "abc"}

                def wait_for(event):
                    assert event.wait(60), "the other tests never came"

                @vellorand.fixture
                def after_a():
                    wait_for(in_place["a"])

                @vellorand.fixture
                def after_b():
                    wait_for(in_place["b"])

                def test_a(capsys):
                    in_place["a"].set()
                    wait_for(in_place["c"])
                    print("a")
                    capsys.readouterr()
                    ended["a"].set()

                def test_b(after_a, capsys):
                    in_place["b"].set()
                    wait_for(ended["a"])
                    print("b")
                    capsys.readouterr()
                    ended["b"].set()

                def test_c(after_b, capsys):
                    in_place["c"].set()
                    wait_for(ended["b"])
                    print("c")
                    capsys.readouterr()
            """,
        })
        self.assertOutputReachesTheTerminal("4")

    def test_output_after_captures_in_turn_is_not_lost(self):
        self.tree({
            "conftest.py": self.CONFTEST,
            "test_whenever.py": self.LATE,
            "test_overlap.py": """
                def test_a(capsys):
                    print("a")

                def test_b(capsys):
                    print("b")

                def test_c(capsys):
                    print("c")
            """,
        })
        self.assertOutputReachesTheTerminal("1")


if __name__ == "__main__":
    unittest.main()
