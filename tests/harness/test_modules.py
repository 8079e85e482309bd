"""The test-facing modules vellorand and pytest as test code sees them."""

import importlib
import importlib.util
import pathlib
import sys
import tempfile
import types
import unittest
import warnings

from harness_loader import load_harness

VELLORAND_NAMES = [
    "fixture", "hookspec", "hookimpl", "_call_hook", "_call_hook_with_default",
    "_reset_hooks", "_register_plugin_object", "_plugin_manager", "_Parser",
    "Node", "Collector", "Item", "File", "FSCollector", "_Config", "_Session",
    "Session", "Package", "Module", "Class", "Function", "FunctionDefinition",
    "_TestItem", "_Node", "_Collector", "_Item", "_File", "_FSCollector",
    "_Package", "_Module", "_Class", "_Function", "_FunctionDefinition",
    "_Report", "_CallInfo", "_TerminalReporter", "mark", "param", "approx",
    "fail", "skip", "importorskip", "xfail", "exit", "main", "raises",
    "deprecated_call", "register_assert_rewrite", "warns", "freeze_includes",
    "SkipTest", "XFailed",
]

PYTEST_NAMES = [
    "fixture", "approx", "fail", "skip", "importorskip", "xfail", "exit",
    "main", "param", "raises", "deprecated_call", "register_assert_rewrite",
    "warns", "freeze_includes", "SkipTest", "XFailed", "mark",
]


def build_modules():
    harness = load_harness()
    harness._ensure_vellorand_module()
    harness._ensure_pytest_module()
    return harness, sys.modules["vellorand"], sys.modules["pytest"]


def public_names(module):
    return [name for name in vars(module)
            if not (name.startswith("__") and name.endswith("__"))]


class ModuleTestCase(unittest.TestCase):
    def setUp(self):
        self.harness, self.vellorand, self.pytest = build_modules()
        self.both = (self.vellorand, self.pytest)
        saved = warnings.catch_warnings()
        saved.__enter__()
        self.addCleanup(saved.__exit__, None, None, None)


class BuilderTests(ModuleTestCase):
    def test_name_tables(self):
        self.assertEqual(public_names(self.vellorand)[:len(VELLORAND_NAMES)],
                         VELLORAND_NAMES)
        self.assertEqual(
            [n for n in public_names(self.vellorand)[len(VELLORAND_NAMES):]
             if n not in ("_active_config", "_active_session")], [])
        self.assertEqual(public_names(self.pytest), PYTEST_NAMES)

    def test_modules_are_plain_and_distinct(self):
        h, v, p = self.harness, self.vellorand, self.pytest
        for module in self.both:
            # A spec without a loader: find_spec answers, nothing can load.
            self.assertEqual(module.__spec__.name, module.__name__)
            self.assertIsNone(module.__spec__.loader)
            self.assertIs(importlib.util.find_spec(module.__name__),
                          module.__spec__)
            self.assertFalse(hasattr(module, "__file__"))
            self.assertFalse(hasattr(module, "__path__"))
            self.assertIs(module.SkipTest, h._SkipTest)
            self.assertIs(module.XFailed, h._XFailed)
        self.assertIsNot(type(v.approx(1)), type(p.approx(1)))
        self.assertIsNot(type(v.param(1)), type(p.param(1)))
        self.assertIsNot(type(v.mark), type(p.mark))
        self.assertIs(v.Session, v._Session)
        self.assertIs(v._TestItem, v.Function)
        self.assertIs(v.Node, v._Node)
        # The session configuration, not the fixtures' class of that name.
        self.assertTrue(hasattr(v._Config(), "getoption"))
        self.assertIs(importlib.import_module("vellorand"), v)
        from pytest import approx  # noqa: F401  (importing a name works)

    def test_builders_never_replace(self):
        v, p = self.vellorand, self.pytest
        self.harness._ensure_vellorand_module()
        self.harness._ensure_pytest_module()
        self.assertIs(sys.modules["vellorand"], v)
        self.assertIs(sys.modules["pytest"], p)
        for name, placeholder in (("pytest", types.ModuleType("pytest")),
                                  ("vellorand", None)):
            with self.subTest(name):
                sys.modules[name] = placeholder
                try:
                    getattr(self.harness, f"_ensure_{name}_module")()
                    self.assertIs(sys.modules[name], placeholder)
                    self.assertFalse(hasattr(placeholder, "approx"))
                finally:
                    sys.modules[name] = v if name == "vellorand" else p


class SimpleFunctionTests(ModuleTestCase):
    def test_outcome_functions(self):
        h = self.harness
        cases = [
            (lambda m: m.skip("x"), h._SkipTest, ("x",)),
            (lambda m: m.skip(), h._SkipTest, ("",)),
            (lambda m: m.xfail("y"), h._XFailed, ("y",)),
            (lambda m: m.xfail(), h._XFailed, ("",)),
            (lambda m: m.fail("m"), AssertionError, ("m",)),
            (lambda m: m.fail(pytrace=False), AssertionError, ("",)),
            (lambda m: m.exit("bye"), SystemExit, ("bye",)),
            (lambda m: m.exit(), SystemExit, ("",)),
            (lambda m: m.importorskip("no_such_module_here"), h._SkipTest,
             ("no_such_module_here not available",)),
            (lambda m: m.importorskip("no_such_module_here", reason="why"),
             h._SkipTest, ("why",)),
            (lambda m: m.importorskip("no_such_module_here", "1.0", ""),
             h._SkipTest, ("no_such_module_here not available",)),
        ]
        for module in self.both:
            for index, (call, error, args) in enumerate(cases):
                with self.subTest(module=module.__name__, case=index):
                    with self.assertRaises(error) as caught:
                        call(module)
                    self.assertIs(type(caught.exception), error)
                    self.assertEqual(caught.exception.args, args)

    def test_importorskip_imports_or_propagates(self):
        with tempfile.TemporaryDirectory() as root:
            pathlib.Path(root, "vellorand_broken_mod.py").write_text(
                "raise ValueError('broken at import')\n", encoding="utf-8")
            pathlib.Path(root, "vellorand_inner_missing.py").write_text(
                "import no_such_module_inside\n", encoding="utf-8")
            sys.path.insert(0, root)
            try:
                for module in self.both:
                    with self.subTest(module.__name__):
                        self.assertIs(module.importorskip("json", minversion="99"),
                                      sys.modules["json"])
                        with self.assertRaisesRegex(ValueError, "broken at import"):
                            module.importorskip("vellorand_broken_mod")
                        with self.assertRaises(self.harness._SkipTest):
                            module.importorskip("vellorand_inner_missing")
            finally:
                sys.path.remove(root)

    def test_no_op_functions_and_fixture(self):
        for module in self.both:
            with self.subTest(module.__name__):
                self.assertEqual(module.main(), 0)
                self.assertEqual(module.main(["-x"]), 0)
                self.assertIsNone(module.register_assert_rewrite("a", b=1))
                self.assertIsNone(module.freeze_includes(1, 2))

                def res():
                    return 1
                self.assertIs(module.fixture(res), res)
                self.assertIs(res.__vellorand_fixture__, True)
                for bad_call in (lambda: module.fixture(),
                                 lambda: module.fixture(scope="module"),
                                 lambda: module.fixture(res, "x")):
                    with self.assertRaises(TypeError):
                        bad_call()


    def test_wrong_calls_name_the_builder(self):
        for module in self.both:
            prefix = f"_ensure_{module.__name__}_module.<locals>."
            cases = [
                (lambda: module.fixture(scope="module"),
                 "fixture() got an unexpected keyword argument 'scope'"),
                (lambda: module.skip("x", allow_module_level=True),
                 "skip() got an unexpected keyword argument 'allow_module_level'"),
                (lambda: module.raises(),
                 "raises() missing 1 required positional argument: 'expected'"),
                (lambda: module.approx(1).__eq__(),
                 "_Approx.__eq__() missing 1 required positional argument: 'actual'"),
            ]
            for call, text in cases:
                with self.subTest(module=module.__name__, text=text):
                    with self.assertRaises(TypeError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), prefix + text)
            self.assertTrue(module.mark.slow.__qualname__.startswith(prefix))


class ApproxTests(ModuleTestCase):
    def test_comparisons(self):
        nan = float("nan")
        cases = [
            ("0.3 == 0.1 + 0.2", lambda a: a(0.3) == 0.1 + 0.2, True),
            ("0.1 + 0.2 == 0.3", lambda a: 0.1 + 0.2 == a(0.3), True),
            ("0.3 != 0.1 + 0.2", lambda a: a(0.3) != 0.1 + 0.2, False),
            ("0.3 != 0.4", lambda a: a(0.3) != 0.4, True),
            ("zero within abs", lambda a: a(0) == 1e-13, True),
            ("zero beyond abs", lambda a: a(0) == 1e-11, False),
            ("100 beyond rel", lambda a: a(100) == 100.0002, False),
            ("100 within rel", lambda a: a(100) == 100.00005, True),
            ("own rel", lambda a: a(10, rel=0.1) == 10.9, True),
            ("own abs", lambda a: a(10, abs=0.5) == 10.6, False),
            ("tolerance from a large expected", lambda a: a(2.0, rel=0.5) == 1.0, True),
            ("tolerance from a small expected", lambda a: a(1.0, rel=0.5) == 2.0, False),
            ("list equals tuple", lambda a: a([1.0, 2.0]) == (1.0, 2.0), True),
            ("lengths differ", lambda a: a([1.0]) == [1.0, 2.0], False),
            ("nested", lambda a: a([[1.0], (2.0,)]) == ([1.0 + 1e-9], [2.0]), True),
            ("nested differs", lambda a: a([[1.0]]) == [[1.1]], False),
            ("list against number", lambda a: a([1.0]) == 1.0, False),
            ("None equals None", lambda a: a(None) == None, True),  # noqa: E711
            ("None against 0", lambda a: a(None) == 0, False),
            ("numeric text", lambda a: a("0.3") == 0.1 + 0.2, True),
            ("plain text", lambda a: a("abc") == "abc", True),
            ("other text", lambda a: a("abc") == "abd", False),
            ("dict", lambda a: a({"k": 1}) == {"k": 1}, True),
            ("set", lambda a: a({1}) == {2}, False),
            ("NaN", lambda a: a(nan) == nan, False),
            ("bool as number", lambda a: a(True) == 1, True),
        ]
        for module in self.both:
            for label, compare, expected in cases:
                with self.subTest(module=module.__name__, case=label):
                    self.assertIs(compare(module.approx), expected)

    def test_infinities(self):
        # An infinity equals itself; it is never near anything else, not
        # even with an infinite tolerance.
        inf, nan = float("inf"), float("nan")
        cases = [
            ("inf == inf", lambda a: a(inf) == inf, True),
            ("-inf == -inf", lambda a: a(-inf) == -inf, True),
            ("inf on the right", lambda a: inf == a(inf), True),
            ("inf != inf", lambda a: a(inf) != inf, False),
            ("list holding inf", lambda a: a([1.0, inf]) == [1.0, inf], True),
            ("text reading as inf", lambda a: a("inf") == inf, True),
            ("inf against -inf", lambda a: a(inf) == -inf, False),
            ("inf against the largest float", lambda a: a(inf) == 1.7e308, False),
            ("inf against NaN", lambda a: a(inf) == nan, False),
            ("finite against inf", lambda a: a(1.0) == inf, False),
            ("finite against inf, infinite abs",
             lambda a: a(1.0, abs=inf) == inf, False),
            ("finite against -inf, infinite rel",
             lambda a: a(1.0, rel=inf) == -inf, False),
            ("inf against finite, infinite abs",
             lambda a: a(inf, abs=inf) == 1.0, False),
            ("finite within an infinite abs", lambda a: a(1.0, abs=inf) == 5.0, True),
            ("NaN still never equal", lambda a: a([nan]) == [nan], False),
        ]
        for module in self.both:
            for label, compare, expected in cases:
                with self.subTest(module=module.__name__, case=label):
                    self.assertIs(compare(module.approx), expected)

    def test_fields_and_repr(self):
        for module in self.both:
            value = module.approx([1, 2], rel=0.5)
            self.assertEqual((value.expected, value.rel, value.abs), ([1, 2], 0.5, 1e-12))
            self.assertEqual(repr(value), "approx([1, 2])")
            self.assertEqual(repr(module.approx("x")), "approx('x')")


class MarkTests(ModuleTestCase):
    def test_vellorand_records_marks(self):
        mark = self.vellorand.mark

        @mark.slow
        def bare():
            pass

        @mark.slow()
        def called():
            pass

        @mark.outer
        @mark.inner(1, k=2)
        def stacked():
            pass

        slow = {"name": "slow", "args": [], "kwargs": {}}
        self.assertEqual(bare.__vellorand_marks__, [slow])
        self.assertEqual(called.__vellorand_marks__, [slow])
        self.assertEqual(stacked.__vellorand_marks__, [
            {"name": "inner", "args": [1], "kwargs": {"k": 2}},
            {"name": "outer", "args": [], "kwargs": {}},
        ])

    def test_vellorand_mark_decorator(self):
        mark = self.vellorand.mark
        decorator = mark.skip(reason="later")
        self.assertEqual((decorator.name, decorator.args, decorator.kwargs),
                         ("skip", (), {"reason": "later"}))
        self.assertEqual(repr(decorator), "<vellorand mark skip>")
        for made in (mark.parametrize("x", [1, 2]), mark.level(3), mark.pair(len, 2)):
            self.assertEqual(type(made), type(decorator))
        self.assertEqual(mark.parametrize("x", [1, 2]).args, ("x", [1, 2]))

        def first():
            pass

        def second():
            pass
        self.assertIs(decorator(first), first)
        self.assertIs(decorator(second), second)
        first.__vellorand_marks__[0]["kwargs"]["reason"] = "changed"
        self.assertEqual(second.__vellorand_marks__[0]["kwargs"], {"reason": "later"})
        self.assertEqual(decorator.kwargs, {"reason": "later"})

    def test_pytest_marks_record_nothing(self):
        mark = self.pytest.mark

        def func():
            pass
        self.assertIs(mark.slow(func), func)
        inner = mark.skip(reason="later")
        self.assertEqual(inner.__name__, "_inner")
        self.assertIs(inner(func), func)
        self.assertEqual(mark.parametrize("x", [1]).__name__, "_inner")
        self.assertFalse(hasattr(func, "__vellorand_marks__"))

    def test_every_missing_attribute_is_a_marker(self):
        for module in self.both:
            for name in ("slow", "__wrapped__", "__vellorand_hookimpl__", "name"):
                with self.subTest(module=module.__name__, name=name):
                    marker = getattr(module.mark, name)
                    self.assertEqual(marker.__name__, "marker")
                    self.assertFalse(hasattr(marker, "name"))
            self.assertIsNot(module.mark.slow, module.mark.slow)
            self.assertIs(type(module.mark.__class__), type)


class ParamTests(ModuleTestCase):
    def test_param(self):
        for module in self.both:
            with self.subTest(module.__name__):
                plain = module.param(1, "a")
                self.assertEqual(plain, (1, "a"))
                self.assertEqual(hash(plain), hash((1, "a")))
                self.assertEqual(plain[1], "a")
                self.assertEqual(plain._pytest_param, {})
                self.assertEqual(repr(plain), "(1, 'a')")
                self.assertEqual(repr(module.param()), "()")

                keyed = module.param(1, id="one", values=2)
                self.assertEqual(keyed, (1,))
                self.assertEqual(keyed._pytest_param, {"id": "one", "values": 2})
                self.assertEqual(repr(keyed),
                                 f"{module.__name__}.param((1,), {{'id': 'one', 'values': 2}})")


class RaisesTests(ModuleTestCase):
    def test_raises(self):
        for module in self.both:
            with self.subTest(module.__name__):
                with module.raises(ValueError) as caught:
                    raise ValueError("x")
                self.assertIsInstance(caught.exception, ValueError)

                with module.raises((KeyError, ValueError)) as caught:
                    raise KeyError("k")
                self.assertIsInstance(caught.exception, KeyError)

                context = module.raises(ValueError)
                self.assertIsNone(context.exception)
                self.assertIs(context.expected, ValueError)
                with self.assertRaises(AssertionError) as failure:
                    with context:
                        pass
                self.assertEqual(str(failure.exception),
                                 "DID NOT RAISE <class 'ValueError'>")
                self.assertIsNone(context.exception)

                with self.assertRaises(KeyError):
                    with module.raises(ValueError):
                        raise KeyError("k")

    def test_raises_takes_no_further_arguments(self):
        for module in self.both:
            message = (f"{module.__name__}.raises does not support direct call "
                       "invocation in this shim")
            for args, kwargs in (((int,), {}), ((int, "3"), {}), ((), {"match": "x"})):
                with self.subTest(module=module.__name__, args=args, kwargs=kwargs):
                    with self.assertRaises(TypeError) as caught:
                        module.raises(ValueError, *args, **kwargs)
                    self.assertEqual(str(caught.exception), message)


class WarningTests(ModuleTestCase):
    def test_warns(self):
        cases = [
            ("exact class and text", UserWarning, "a.b", "see a.b here", UserWarning, True),
            ("subclass", Warning, None, "x", UserWarning, True),
            ("tuple of classes", (DeprecationWarning, UserWarning), None, "x",
             UserWarning, True),
            ("match is no pattern", UserWarning, "a.b", "axb", UserWarning, False),
            ("other category", UserWarning, None, "x", DeprecationWarning, False),
        ]
        for module in self.both:
            for label, expected, match, text, category, passes in cases:
                with self.subTest(module=module.__name__, case=label):
                    before = list(warnings.filters)
                    with warnings.catch_warnings(record=True) as shown:
                        warnings.simplefilter("always")
                        outcome = None
                        try:
                            with module.warns(expected, match=match) as context:
                                warnings.warn(text, category)
                        except AssertionError as error:
                            outcome = str(error)
                    self.assertEqual(shown, [])
                    self.assertEqual(warnings.filters, before)
                    self.assertEqual(outcome,
                                     None if passes else f"Did not warn with {expected}")
                    self.assertEqual((context.expected_warning, context.match),
                                     (expected, match))

    def test_warns_lets_errors_through_and_restores(self):
        for module in self.both:
            before = list(warnings.filters)
            with self.assertRaises(KeyError):
                with module.warns(UserWarning):
                    raise KeyError("k")
            self.assertEqual(warnings.filters, before)
            with self.assertRaises(AssertionError):
                with module.warns(UserWarning):
                    pass

    def test_deprecated_call_form(self):
        def old(a, b=0):
            warnings.warn("old", DeprecationWarning)
            return a + b

        def quiet():
            return "quiet"

        def broken():
            raise KeyError("k")

        for module in self.both:
            with self.subTest(module.__name__):
                before = list(warnings.filters)
                with warnings.catch_warnings(record=True) as shown:
                    self.assertEqual(module.deprecated_call(old, 1, b=2), 3)
                self.assertEqual([str(w.message) for w in shown], ["old"])
                self.assertEqual(module.deprecated_call(quiet), "quiet")
                with self.assertRaises(KeyError):
                    module.deprecated_call(broken)
                self.assertEqual(warnings.filters, before)

                stored = module.deprecated_call(None, 5, b=6)
                self.assertEqual((stored.func, stored.args, stored.kwargs),
                                 (None, (5,), {"b": 6}))

    def test_deprecated_call_context(self):
        class Older(DeprecationWarning):
            pass

        cases = [
            (DeprecationWarning, None),
            (Older, None),
            (PendingDeprecationWarning, "Deprecated call did not emit DeprecationWarning"),
            (FutureWarning, "Deprecated call did not emit DeprecationWarning"),
            (None, "Deprecated call did not emit DeprecationWarning"),
        ]
        for module in self.both:
            for category, failure in cases:
                with self.subTest(module=module.__name__, category=category):
                    with warnings.catch_warnings():
                        warnings.resetwarnings()
                        outcome = None
                        try:
                            with module.deprecated_call():
                                if category is not None:
                                    warnings.warn("w", category)
                        except AssertionError as error:
                            outcome = str(error)
                        self.assertEqual(outcome, failure)
                        # The "always" filter stays in force after the block.
                        self.assertEqual(warnings.filters[0][0], "always")
                        self.assertIs(warnings.filters[0][2], Warning)

            with self.assertRaises(KeyError):
                with module.deprecated_call():
                    raise KeyError("k")


if __name__ == "__main__":
    unittest.main()
