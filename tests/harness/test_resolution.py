"""Fixture resolution and the marked invocation of one test: marks and
parameter sets read from the test's own decorators, fixtures resolved by
name, warning filters, expected failures, and the cleanups after the call."""

import itertools
import os
import pathlib
import shutil
import sys
import tempfile
import textwrap
import types
import unittest
import warnings
from unittest import mock

from harness_loader import entry, load_harness

H = load_harness()

_MODULE_NUMBERS = itertools.count()


class _AnyMark:
    """What `mark.NAME` / `mark.NAME(...)` must do for a test file to import:
    leave the function as it is (the runner reads marks from source)."""

    def __getattr__(self, name):
        def marker(*args, **kwargs):
            if len(args) == 1 and callable(args[0]) and not kwargs:
                return args[0]
            return lambda func: func
        return marker


def _decorator_names():
    namespace = types.SimpleNamespace(
        mark=_AnyMark(), fixture=lambda func: func,
        param=lambda *args, **kwargs: args)
    return {"mark": namespace.mark, "fixture": namespace.fixture,
            "param": namespace.param, "pytest": namespace,
            "vellorand": namespace}


class ResolutionCase(unittest.TestCase):
    """Writes a test file, imports it and invokes one of its tests."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vellorand-res-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def load(self, source, filename="test_mod.py"):
        path = self.dir / filename
        path.write_text(textwrap.dedent(source).lstrip("\n"),
                        encoding="utf-8")
        module = types.ModuleType(f"vres_mod_{next(_MODULE_NUMBERS)}")
        module.__file__ = str(path)
        module.__dict__.update(_decorator_names())
        exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"),
             module.__dict__)
        return path, module

    def invoke(self, path, module, test_name):
        """The test's outcome as ("passed", value), ("skipped", reason) or
        ("xfail", reason); other exceptions propagate."""
        base = test_name.split("[")[0]
        if "." in base:
            class_name, method = base.split(".", 1)
            func = getattr(getattr(module, class_name)(), method)
        else:
            func = getattr(module, base)
        try:
            value = entry("_call_test_with_fixtures", func, module,
                          str(path), test_name)
        except H._SkipTest as outcome:
            return ("skipped", str(outcome))
        except H._XFailed as outcome:
            return ("xfail", str(outcome))
        return ("passed", value)

    def run_test(self, source, test_name):
        path, module = self.load(source)
        return self.invoke(path, module, test_name)


class RunTimeMarkTests(ResolutionCase):

    def test_skip_and_skipif_forms(self):
        cases = [
            ("@mark.skip(reason='slow')", ("skipped", "slow")),
            ("@mark.skip", ("skipped", "")),
            ("@pytest.mark.skip('positional')", ("skipped", "positional")),
            ("@mark.skipif(True, reason='r')", ("skipped", "r")),
            ("@mark.skipif(False, reason='r')", ("passed", "ran")),
            ("@mark.skipif('some text')", ("skipped", "")),
            ("@mark.skipif(condition=True, reason='kw')", ("skipped", "kw")),
            # A comparison does not evaluate, so it never skips.
            ("@mark.skipif(sys.platform == sys.platform, reason='r')",
             ("passed", "ran")),
            # Neither does a reason written as an unknown name.
            ("@mark.skipif(True, reason=some_reason)", ("passed", "ran")),
            # A later skip whose reason does not evaluate cancels the first.
            ("@mark.skip(reason='a')\n@mark.skip(reason=unknown)",
             ("passed", "ran")),
            ("@mark.skip(reason='a')\n@mark.skip(reason='b')",
             ("skipped", "b")),
            ("@mark.slow", ("passed", "ran")),
        ]
        for decorators, expected in cases:
            with self.subTest(decorators=decorators):
                source = ("import sys\nsome_reason = unknown = 'defined'\n"
                          + decorators
                          + "\ndef test_a():\n    return 'ran'\n")
                self.assertEqual(self.run_test(source, "test_a"), expected)

    def test_skip_builds_no_fixture(self):
        path, module = self.load("""
            built = []

            @fixture
            def thing():
                built.append(1)

            @mark.skip(reason='later')
            def test_a(thing, capsys):
                pass
            """)
        stdout = sys.stdout
        self.assertEqual(self.invoke(path, module, "test_a"),
                         ("skipped", "later"))
        self.assertEqual(module.built, [])
        self.assertIs(sys.stdout, stdout)

    def test_class_marks_do_not_act_method_marks_do(self):
        path, module = self.load("""
            @mark.skip(reason='class')
            class TestA:
                def test_plain(self):
                    return 'ran'

                @mark.skip(reason='method')
                def test_marked(self):
                    pass
            """)
        self.assertEqual(self.invoke(path, module, "TestA.test_plain"),
                         ("passed", "ran"))
        self.assertEqual(self.invoke(path, module, "TestA.test_marked"),
                         ("skipped", "method"))

    def test_xfail_reasons(self):
        raising = "    raise ValueError('boom')\n"
        passing = "    pass\n"
        cases = [
            ("@mark.xfail(reason='r')", raising, ("xfail", "r")),
            ("@mark.xfail(reason='r')", passing, ("xfail", "r")),
            ("@mark.xfail", raising, ("xfail", "boom")),
            ("@mark.xfail", passing, ("xfail", "expected xfail")),
            ("@mark.xfail(False, reason='r')", raising, ("xfail", "r")),
            ("@mark.xfail('positional')", raising, ("xfail", "positional")),
            # A reason that does not evaluate: no expected failure.
            ("@mark.xfail(reason=unknown)", passing, ("passed", None)),
        ]
        for decorator, body, expected in cases:
            with self.subTest(decorator=decorator, body=body):
                source = ("unknown = 'defined'\n" + decorator
                          + "\ndef test_a():\n" + body)
                self.assertEqual(self.run_test(source, "test_a"), expected)

    def test_skip_inside_xfail_test_is_expected_failure(self):
        path, module = self.load("""
            @mark.xfail
            def test_a():
                raise SKIP('not here')
            """)
        module.SKIP = H._SkipTest
        self.assertEqual(self.invoke(path, module, "test_a"),
                         ("xfail", "not here"))

    def test_xfail_does_not_cover_fixture_errors(self):
        with self.assertRaises(KeyError) as caught:
            self.run_test("""
                @mark.xfail(reason='r')
                @mark.usefixtures('missing')
                def test_a():
                    pass
                """, "test_a")
        self.assertEqual(caught.exception.args, ("Fixture missing not found",))

    def test_xfail_lets_interrupts_through(self):
        with self.assertRaises(KeyboardInterrupt):
            self.run_test("""
                @mark.xfail(reason='r')
                def test_a():
                    raise KeyboardInterrupt
                """, "test_a")

    def test_usefixtures_builds_and_undoes(self):
        undone = []

        class SpyPatch(H._MonkeyPatch):
            def undo(self):
                undone.append(self)
                super().undo()

        path, module = self.load("""
            made = []

            @fixture
            def recorder():
                made.append('recorder')

            @mark.usefixtures('monkeypatch', ['recorder'], 7)
            def test_a():
                return 'ran'
            """)
        with mock.patch.object(H, "_MonkeyPatch", SpyPatch):
            self.assertEqual(self.invoke(path, module, "test_a"),
                             ("passed", "ran"))
        self.assertEqual(module.made, ["recorder"])
        self.assertEqual(len(undone), 1)

    def test_usefixtures_of_a_requested_fixture_is_not_built_again(self):
        path, module = self.load("""
            made = []

            @fixture
            def thing():
                made.append(1)
                return 'value'

            @mark.usefixtures('thing')
            def test_a(thing):
                return thing
            """)
        self.assertEqual(self.invoke(path, module, "test_a"),
                         ("passed", "value"))
        self.assertEqual(module.made, [1])

    def test_filterwarnings(self):
        cases = [
            ("'error::DeprecationWarning'", "DeprecationWarning",
             DeprecationWarning),
            ("'error::DeprecationWarning'", "UserWarning", None),
            # An unknown category name filters every warning.
            ("'error::NoSuchWarning'", "UserWarning", UserWarning),
            ("'error:match.*this:UserWarning'", "UserWarning", UserWarning),
            ("'error:other:UserWarning'", "UserWarning", None),
            ("'error', category=UserWarning", "UserWarning", UserWarning),
        ]
        for mark_args, category, raised in cases:
            with self.subTest(mark_args=mark_args, category=category):
                source = (f"import warnings\n"
                          f"@mark.filterwarnings({mark_args})\n"
                          f"def test_a():\n"
                          f"    warnings.warn('match this', {category})\n"
                          f"    return 'ran'\n")
                before = list(warnings.filters)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    inner = list(warnings.filters)
                    if raised is None:
                        self.assertEqual(self.run_test(source, "test_a"),
                                         ("passed", "ran"))
                    else:
                        with self.assertRaises(raised):
                            self.run_test(source, "test_a")
                    self.assertEqual(warnings.filters, inner)
                self.assertEqual(warnings.filters, before)

    def test_lower_filterwarnings_mark_is_consulted_first(self):
        result = self.run_test("""
            import warnings
            @mark.filterwarnings('error::UserWarning')
            @mark.filterwarnings('ignore::UserWarning')
            def test_a():
                warnings.warn('x', UserWarning)
                return 'ran'
            """, "test_a")
        self.assertEqual(result, ("passed", "ran"))

    def test_invalid_filter_is_an_expected_failure_under_xfail(self):
        result = self.run_test("""
            @mark.xfail
            @mark.filterwarnings('bogus::UserWarning')
            def test_a():
                pass
            """, "test_a")
        self.assertEqual(result[0], "xfail")

    def test_marks_come_from_the_first_definition_found(self):
        path, _ = self.load("""
            @mark.first
            @mark.second(1, key='v')
            def test_a():
                pass

            @mark.redefined
            def test_a():
                pass

            def test_unmarked():
                pass

            @mark.unmarked_twin
            def test_unmarked():
                pass

            class TestC:
                def other(self):
                    pass

            class TestC:
                @mark.in_second_class
                def test_m(self):
                    pass

            if True:
                @mark.nested
                def test_nested():
                    pass
            """)
        cases = [
            ("test_a[3]", ["first", "second"]),
            ("test_unmarked", []),
            ("TestC.test_m", ["in_second_class"]),
            ("test_nested", []),
            ("test_missing", []),
        ]
        for test_name, names in cases:
            with self.subTest(test_name=test_name):
                marks = entry("_source_index", str(path)).marks(test_name)
                self.assertEqual([m["name"] for m in marks], names)
        second = entry("_source_index", str(path)).marks("test_a")[1]
        self.assertEqual((second["args"], second["kwargs"]), ([1], {"key": "v"}))

    def test_edited_file_is_read_anew(self):
        path, module = self.load("def test_a():\n    return 'ran'\n")
        self.assertEqual(self.invoke(path, module, "test_a"),
                         ("passed", "ran"))
        path.write_text("@mark.skip(reason='edited')\n"
                        "def test_a():\n    return 'ran'\n", encoding="utf-8")
        self.assertEqual(self.invoke(path, module, "test_a"),
                         ("skipped", "edited"))

    def test_unreadable_file_raises_the_interpreter_error(self):
        path, module = self.load("def test_a():\n    pass\n")
        path.unlink()
        with self.assertRaises(FileNotFoundError):
            self.invoke(path, module, "test_a")


class ParameterTests(ResolutionCase):

    def test_values_by_index(self):
        source = """
            NAME = 'defined'
            other = mark

            def f():
                return 'called'

            @mark.parametrize('a, b', [(1, 2), (3, 4)])
            def test_pair(a, b):
                return (a, b)

            @pytest.mark.parametrize('x', [param(1, id='one'), 2, NAME, f()])
            def test_one(x):
                return x

            @mark.parametrize('x', [vellorand.param(), param(1, 2)])
            def test_param_forms(x):
                return x

            @mark.parametrize('a,b', [(1,), (1, 2, 3)])
            def test_zip(a=None, b=None):
                return (a, b)

            @mark.slow
            @other.parametrize('x', ((5,), (6,)))
            def test_tuple(x):
                return x

            def test_redefined(x=None):
                return x

            @mark.parametrize('x', ['second'])
            def test_redefined(x):
                return x

            class TestC:
                @mark.parametrize('x', [10, 20])
                def test_m(self, x):
                    return x

            # Value sets that are no literal give no parameter information.
            @mark.parametrize('x', list(range(3)))
            @mark.parametrize('x', [7])
            def test_computed(x):
                return x
            """
        path, module = self.load(source)
        cases = [
            ("test_pair[1]", (3, 4)),
            ("test_pair[0]", (1, 2)),
            ("test_one[0]", 1),
            ("test_one[1]", 2),
            ("test_one[2]", None),
            ("test_one[3]", None),
            ("test_param_forms[0]", ()),
            ("test_param_forms[1]", (1, 2)),
            ("test_zip[0]", (1, None)),
            ("test_zip[1]", (1, 2)),
            ("test_tuple[1]", (6,)),
            ("test_redefined[0]", "second"),
            ("TestC.test_m[1]", 20),
            ("test_computed[0]", 7),
        ]
        for test_name, value in cases:
            with self.subTest(test_name=test_name):
                self.assertEqual(self.invoke(path, module, test_name),
                                 ("passed", value))

    def test_bad_indices(self):
        path, module = self.load("""
            @mark.parametrize('a, b', [(1, 2), None])
            def test_a(a=0, b=0):
                pass

            def test_plain(x=0):
                return x
            """)
        cases = [
            ("test_a[2]", IndexError, "Parameter index out of range"),
            ("test_a[-1]", IndexError, "Parameter index out of range"),
            ("test_a[1]", TypeError, None),
            # A test without a parametrize decorator needs its parameter.
            ("test_plain[0]", None, 0),
            ("test_a[x]", None, None),
        ]
        for test_name, error, message in cases:
            with self.subTest(test_name=test_name):
                if error is None:
                    self.assertEqual(self.invoke(path, module, test_name),
                                     ("passed", message))
                    continue
                with self.assertRaises(error) as caught:
                    self.invoke(path, module, test_name)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)

    def test_parameter_value_replaces_fixture_that_is_still_built(self):
        made = []
        real_mkdtemp = tempfile.mkdtemp

        def counting_mkdtemp(*args, **kwargs):
            made.append(1)
            return real_mkdtemp(*args, **kwargs)

        path, module = self.load("""
            @mark.parametrize('tmp_path', ['text'])
            def test_a(tmp_path):
                return tmp_path
            """)
        with mock.patch.object(tempfile, "mkdtemp", counting_mkdtemp):
            self.assertEqual(self.invoke(path, module, "test_a[0]"),
                             ("passed", "text"))
        self.assertEqual(made, [1])


class FixtureResolutionTests(ResolutionCase):

    def test_each_top_level_request_builds_its_own_values(self):
        path, module = self.load("""
            made = []

            @fixture
            def c():
                made.append('c')
                return object()

            @fixture
            def a(c):
                return c

            @fixture
            def b(c, x=5):
                return (c, x)

            @fixture
            def d(c, a):
                return c is a

            def test_ab(a, b):
                return a is not b[0] and b[1] == 5

            def test_shared(d):
                return d
            """)
        self.assertEqual(self.invoke(path, module, "test_ab"),
                         ("passed", True))
        self.assertEqual(module.made, ["c", "c"])
        self.assertEqual(self.invoke(path, module, "test_shared"),
                         ("passed", True))

    def test_resolution_errors(self):
        path, module = self.load("""
            @fixture
            def a(b):
                pass

            @fixture
            def b(a):
                pass

            @fixture
            def self_loop(self_loop):
                pass

            class Holder:
                @fixture
                def held(self):
                    pass

            def test_circular(a):
                pass

            def test_self_loop(self_loop):
                pass

            def test_class_fixture(held):
                pass

            def test_needs_value(other):
                pass
            """)
        cases = [
            ("test_circular", RuntimeError,
             "Circular fixture dependency: a -> b -> a"),
            ("test_self_loop", RuntimeError,
             "Circular fixture dependency: self_loop -> self_loop"),
            ("test_class_fixture", KeyError, "'Fixture held not found'"),
            ("test_needs_value", TypeError, None),
        ]
        for test_name, error, message in cases:
            with self.subTest(test_name=test_name):
                with self.assertRaises(error) as caught:
                    self.invoke(path, module, test_name)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)

    def test_module_callable_wins_over_builtin(self):
        result = self.run_test("""
            def tmp_path():
                return 'mine'

            def test_a(tmp_path):
                return tmp_path
            """, "test_a")
        self.assertEqual(result, ("passed", "mine"))

    def test_yield_fixture_hands_over_its_generator_unstarted(self):
        path, module = self.load("""
            ran = []

            @fixture
            def gen():
                ran.append(1)
                yield 5

            def test_a(gen):
                return gen
            """)
        outcome, value = self.invoke(path, module, "test_a")
        self.assertIsInstance(value, types.GeneratorType)
        self.assertEqual(module.ran, [])

    def test_request_node_name(self):
        path, module = self.load("""
            @fixture
            def via_fixture(request):
                return request.node.name

            class TestA:
                @mark.parametrize('x', [0, 1])
                def test_b(self, request, via_fixture, x):
                    return (request.node.name, via_fixture,
                            request.fixturename, request.param)
            """)
        self.assertEqual(self.invoke(path, module, "TestA.test_b[1]"),
                         ("passed", ("TestA.test_b[1]", None, "request",
                                     None)))

    def test_method_parameters_not_named_self(self):
        result = self.run_test("""
            class TestA:
                def test_b(this, tmp_path):
                    return tmp_path.is_dir()
            """, "TestA.test_b")
        self.assertEqual(result, ("passed", True))


class CleanupTests(ResolutionCase):
    """Built-in values are undone after the test, whatever its outcome."""

    def assertProcessStateRestored(self, stdout, stderr):
        self.assertIs(sys.stdout, stdout)
        self.assertIs(sys.stderr, stderr)
        self.assertNotIn("VELLORAND_RES_VAR", os.environ)
        self.assertEqual(H._fixture_cleanups(), [])

    def test_cleanups_after_every_outcome(self):
        bodies = [
            ("    return 1\n", ("passed", 1), None),
            ("    raise ValueError('x')\n", None, ValueError),
            ("    raise SKIP('inside')\n", ("skipped", "inside"), None),
        ]
        for body, expected, error in bodies:
            with self.subTest(body=body):
                path, module = self.load(
                    "def test_a(capsys, monkeypatch, capfd):\n"
                    "    monkeypatch.setenv('VELLORAND_RES_VAR', '1')\n"
                    + body)
                module.SKIP = H._SkipTest
                stdout, stderr = sys.stdout, sys.stderr
                if error is None:
                    self.assertEqual(self.invoke(path, module, "test_a"),
                                     expected)
                else:
                    with self.assertRaises(error):
                        self.invoke(path, module, "test_a")
                self.assertProcessStateRestored(stdout, stderr)

    def test_failing_fixture_undoes_what_was_built_before_it(self):
        path, module = self.load("""
            import os

            @fixture
            def env(monkeypatch):
                monkeypatch.setenv('VELLORAND_RES_VAR', 'set')

            @fixture
            def broken():
                raise LookupError('fixture failed')

            def test_a(capsys, env, broken):
                pass
            """)
        stdout, stderr = sys.stdout, sys.stderr
        with self.assertRaises(LookupError) as caught:
            self.invoke(path, module, "test_a")
        self.assertEqual(str(caught.exception), "fixture failed")
        self.assertProcessStateRestored(stdout, stderr)

    def test_cleanups_of_an_earlier_test_are_not_drained_again(self):
        path, module = self.load("def test_a():\n    return 1\n")
        stale = mock.Mock(spec=["undo"])
        H._fixture_cleanups().append(stale)
        # Not through entry(): the stale object stays on this entry's list.
        func = module.test_a
        self.assertEqual(H._call_test_with_fixtures(func, module, str(path),
                                                    "test_a"), 1)
        stale.undo.assert_not_called()


if __name__ == "__main__":
    unittest.main()
