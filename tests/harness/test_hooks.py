"""The hook manager: ordering, calling rules, wrappers, registration."""

import sys
import types
import unittest

from harness_loader import load_harness

H = load_harness()


def make_impl(hook, body, func_name=None, **flags):
    """A function implementing `hook`, named func_name (the hook by default),
    marked as an implementation with the given flags."""
    def implementation(*args, **kwargs):
        return body(*args, **kwargs)
    implementation.__name__ = func_name or hook
    return H.hookimpl(specname=hook, **flags)(implementation)


def make_plugin(name, **attributes):
    module = types.ModuleType(name)
    for attribute, value in attributes.items():
        setattr(module, attribute, value)
    return module


NO_DEFAULT = object()


def named_function(name):
    def function():
        pass
    function.__name__ = name
    return function


def recorder(log, label, result=None):
    def body(*args, **kwargs):
        log.append(label)
        return result
    return body


class HookTestCase(unittest.TestCase):
    def setUp(self):
        H._reset_hooks()
        self.addCleanup(H._reset_hooks)


class OrderTest(HookTestCase):
    def test_order_of_implementations(self):
        # (plugin name, function name, flags) in registration order; the
        # expected calling order as "plugin:function".
        cases = [
            ("unflagged: by plugin name",
             [("b", "h", {}), ("a", "h", {})], ["a:h", "b:h"]),
            ("tryfirst wins over the name",
             [("a", "h", {}), ("b", "h", {"tryfirst": True})],
             ["b:h", "a:h"]),
            ("trylast runs last",
             [("a", "h", {"trylast": True}), ("b", "h", {})],
             ["b:h", "a:h"]),
            ("tryfirst and trylast together stay in the tryfirst group",
             [("c", "h", {}), ("a", "h", {"tryfirst": True, "trylast": True}),
              ("b", "h", {"tryfirst": True})],
             ["b:h", "a:h", "c:h"]),
            ("conftest plugins before test modules",
             [("vellorand_module__t_test_a_py", "h", {}),
              ("vellorand_conftest__t_conftest_py", "h", {})],
             ["vellorand_conftest__t_conftest_py:h",
              "vellorand_module__t_test_a_py:h"]),
            ("names compare by code point",
             [("a", "h", {}), ("B", "h", {})], ["B:h", "a:h"]),
        ]
        for title, registrations, expected in cases:
            with self.subTest(title):
                H._reset_hooks()
                log = []
                for plugin_name, func_name, flags in registrations:
                    impl = make_impl("vellorand_order",
                                     recorder(log, f"{plugin_name}:{func_name}"),
                                     func_name, **flags)
                    H._register_plugin_object(make_plugin(plugin_name, impl=impl))
                H._call_hook("vellorand_order")
                self.assertEqual(log, expected)

    def test_one_plugin_orders_by_function_name_not_attribute_name(self):
        log = []
        # dir() meets a_attr first, but its function is named later.
        plugin = make_plugin(
            "p",
            a_attr=make_impl("vellorand_order", recorder(log, "zeta"), "zeta"),
            b_attr=make_impl("vellorand_order", recorder(log, "alpha"), "alpha"))
        H._register_plugin_object(plugin)
        H._call_hook("vellorand_order")
        self.assertEqual(log, ["alpha", "zeta"])


class CallTest(HookTestCase):
    def register_returning(self, hook, *results, **flags):
        for index, result in enumerate(results):
            impl = make_impl(hook, lambda *a, r=result: r, f"f{index}", **flags)
            H._register_plugin_object(make_plugin(f"p{index}", impl=impl))

    def test_results_by_kind_and_default(self):
        def five():
            return 5

        # (title, implementation results, first result?, default, expected)
        cases = [
            ("plain keeps every value", [1, None, 2], False, NO_DEFAULT,
             [1, None, 2]),
            ("first result stops at the first value", [None, 1, 2], True,
             NO_DEFAULT, 1),
            ("a false value other than None answers", [None, 0, 2], True,
             NO_DEFAULT, 0),
            ("first result without an answer", [None, None], True, NO_DEFAULT,
             None),
            ("first result falls back to the default", [None], True, 7, 7),
            ("a callable default is called", [None], True, five, 5),
            ("a default of None counts as given", [None], True, None, None),
            ("plain ignores a default when something answers", [None], False,
             7, [None]),
            ("no implementations: plain", [], False, NO_DEFAULT, []),
            ("no implementations: plain ignores a default", [], False, 7, []),
            ("no implementations: first result", [], True, NO_DEFAULT, None),
            ("no implementations: first result ignores a default", [], True,
             five, None),
        ]
        for title, results, firstresult, default, expected in cases:
            with self.subTest(title):
                H._reset_hooks()
                if firstresult:
                    H.hookspec(firstresult=True)(named_function("vellorand_kind"))
                self.register_returning("vellorand_kind", *results)
                if default is NO_DEFAULT:
                    got = H._call_hook("vellorand_kind")
                else:
                    got = H._call_hook_with_default("vellorand_kind", default)
                self.assertEqual(got, expected)

    def test_only_wrappers_yield_the_default_or_an_empty_list(self):
        def wrapper(*args):
            yield
        impl = H.hookimpl(specname="vellorand_w", wrapper=True)(wrapper)
        H._register_plugin_object(make_plugin("p", impl=impl))
        self.assertEqual(H._call_hook("vellorand_w"), [])
        self.assertEqual(H._call_hook_with_default("vellorand_w", "d"), "d")
        self.assertEqual(H._call_hook_with_default("vellorand_w", lambda: 3), 3)

    def test_builtin_first_result_hooks_follow_the_specification_table(self):
        hook = "vellorand_runtest_makereport"
        self.register_returning(hook, "a", "b")
        self.assertEqual(H._call_hook(hook), "a")

        # A plugin declaring it plain turns it into a list...
        spec_plugin = make_plugin("specs")
        spec_plugin.vellorand_runtest_makereport = H.hookspec(named_function(hook))
        H._register_plugin_object(spec_plugin)
        self.assertEqual(H._call_hook(hook), ["a", "b"])

        # ...until the tables are reset.
        H._reset_hooks()
        self.assertEqual(H._call_hook("vellorand_collect_file"), None)
        self.register_returning(hook, None, "b")
        self.assertEqual(H._call_hook(hook), "b")

    def test_arguments_reach_every_implementation(self):
        seen = []
        impl = make_impl("any_name", lambda *a, **k: seen.append((a, k)))
        H._register_plugin_object(make_plugin("p", impl=impl))
        H._call_hook("any_name", 1, 2, key="v")
        H._call_hook_with_default("any_name", None, 3)
        self.assertEqual(seen, [((1, 2), {"key": "v"}), ((3,), {})])

    def test_an_exception_ends_the_call(self):
        log = []

        def boom(*args):
            log.append("boom")
            raise ValueError("bad")
        H._register_plugin_object(make_plugin(
            "a", impl=make_impl("vellorand_x", boom)))
        H._register_plugin_object(make_plugin(
            "b", impl=make_impl("vellorand_x", recorder(log, "after"))))
        with self.assertRaisesRegex(ValueError, "bad"):
            H._call_hook("vellorand_x")
        self.assertEqual(log, ["boom"])

    def test_registration_during_a_call_affects_later_calls_only(self):
        log = []
        late = make_plugin("z", impl=make_impl("vellorand_x",
                                               recorder(log, "late")))

        def registers(*args):
            log.append("early")
            H._register_plugin_object(late)
        H._register_plugin_object(make_plugin(
            "a", impl=make_impl("vellorand_x", registers)))
        H._call_hook("vellorand_x")
        self.assertEqual(log, ["early"])
        H._call_hook("vellorand_x")
        self.assertEqual(log, ["early", "early", "late"])


class WrapperTest(HookTestCase):
    def register(self, plugin_name, hook, func, **flags):
        impl = H.hookimpl(specname=hook, **flags)(func)
        H._register_plugin_object(make_plugin(plugin_name, impl=impl))

    def inner(self, log, result="inner"):
        self.register("z_inner", "vellorand_w", make_impl(
            "vellorand_w", recorder(log, "inner", result)))

    def test_wrapper_that_does_not_ask_runs_before_the_inner_ones(self):
        log = []

        def wrapper(*args):
            log.append("before")
            yield
            log.append("after")
        self.register("a", "vellorand_w", wrapper, wrapper=True)
        self.inner(log)
        self.assertEqual(H._call_hook("vellorand_w"), ["inner"])
        self.assertEqual(log, ["before", "after", "inner"])

    def test_wrapper_results(self):
        # (title, wrapper body given the outcome, expected result, inner ran?)
        def returns_value(outcome):
            return "own"

        def asks_and_changes(outcome):
            return outcome.get_result() + ["wrapped"]

        def asks_and_returns_none(outcome):
            outcome.get_result()
            return None

        cases = [
            ("value without asking", returns_value, "own", False),
            ("asks and changes", asks_and_changes, ["inner", "wrapped"], True),
            ("asks and returns None", asks_and_returns_none, ["inner"], True),
        ]
        for title, body, expected, inner_ran in cases:
            with self.subTest(title):
                H._reset_hooks()
                log = []

                def wrapper(*args, body=body):
                    outcome = yield
                    return body(outcome)
                self.register("a", "vellorand_w", wrapper, wrapper=True)
                self.inner(log)
                self.assertEqual(H._call_hook("vellorand_w"), expected)
                self.assertEqual(log, ["inner"] if inner_ran else [])

    def test_non_generator_wrappers_and_early_finish(self):
        def plain_function(*args):
            return None

        def finishes_before_yield(*args):
            return "early"
            yield  # makes this a generator function

        for title, wrapper, expected in [
                ("plain function returning None", plain_function, None),
                ("generator that never yields", finishes_before_yield,
                 "early")]:
            with self.subTest(title):
                H._reset_hooks()
                log = []
                self.register("a", "vellorand_w", wrapper, wrapper=True)
                self.inner(log)
                self.assertEqual(H._call_hook("vellorand_w"), expected)
                self.assertEqual(log, [])

    def test_inner_exception_is_swallowed_only_by_a_returned_value(self):
        def failing(*args):
            raise KeyError("inner")

        for returned, expected in [(None, KeyError), ("rescued", "rescued")]:
            with self.subTest(returned=returned):
                H._reset_hooks()

                def wrapper(*args, returned=returned):
                    outcome = yield
                    try:
                        outcome.get_result()
                    except KeyError:
                        pass
                    return returned
                self.register("a", "vellorand_w", wrapper, wrapper=True)
                self.register("b", "vellorand_w", failing)
                if expected is KeyError:
                    with self.assertRaises(KeyError):
                        H._call_hook("vellorand_w")
                else:
                    self.assertEqual(H._call_hook("vellorand_w"), expected)

    def test_wrapper_that_yields_again_is_left_suspended(self):
        log = []

        def wrapper(*args):
            yield
            log.append("between")
            yield
            log.append("never")
        self.register("a", "vellorand_w", wrapper, wrapper=True)
        self.inner(log)
        self.assertEqual(H._call_hook("vellorand_w"), ["inner"])
        self.assertEqual(log, ["between", "inner"])

    def test_wrappers_nest_in_calling_order(self):
        log = []

        def make_wrapper(label):
            def wrapper(*args):
                log.append(f"{label} in")
                outcome = yield
                result = outcome.get_result()
                log.append(f"{label} out")
                return result + [label]
            return wrapper
        self.register("b", "vellorand_w", make_wrapper("inner wrapper"),
                      wrapper=True)
        self.register("a", "vellorand_w", make_wrapper("outer wrapper"),
                      wrapper=True)
        self.inner(log)
        self.assertEqual(H._call_hook("vellorand_w"),
                         ["inner", "inner wrapper", "outer wrapper"])
        self.assertEqual(log, ["outer wrapper in", "inner wrapper in", "inner",
                               "inner wrapper out", "outer wrapper out"])

    def test_first_result_rules_hold_below_wrappers(self):
        H.hookspec(firstresult=True)(named_function("vellorand_w"))

        def wrapper(*args):
            yield
        self.register("a", "vellorand_w", wrapper, wrapper=True)
        self.assertEqual(H._call_hook_with_default("vellorand_w", "d"), "d")
        self.inner([], result="answer")
        self.assertEqual(H._call_hook_with_default("vellorand_w", "d"),
                         "answer")


class OutcomeTest(unittest.TestCase):
    def test_result_is_computed_once(self):
        calls = []
        outcome = H._HookOutcome(lambda: calls.append(1) or "value")
        self.assertEqual(outcome.get_result(), "value")
        self.assertEqual(outcome.get_result(), "value")
        self.assertEqual(calls, [1])

    def test_a_stored_error_is_raised_at_every_call(self):
        calls = []

        def thunk():
            calls.append(1)
            raise ValueError("once")
        outcome = H._HookOutcome(thunk)
        for _ in range(2):
            with self.assertRaisesRegex(ValueError, "once"):
                outcome.get_result()
        self.assertEqual(calls, [1])

    def test_interrupts_pass_through_and_are_not_stored(self):
        calls = []

        def thunk():
            calls.append(1)
            if len(calls) == 1:
                raise KeyboardInterrupt
            return "second"
        outcome = H._HookOutcome(thunk)
        with self.assertRaises(KeyboardInterrupt):
            outcome.get_result()
        self.assertEqual(outcome.get_result(), "second")
        self.assertEqual(calls, [1, 1])


class RegistrationTest(HookTestCase):
    def test_registering_again_replaces_entries_hook_by_hook(self):
        log = []
        first = make_plugin(
            "p",
            one=make_impl("vellorand_one", recorder(log, "one v1")),
            two=make_impl("vellorand_two", recorder(log, "two v1")))
        H._register_plugin_object(first)
        H._register_plugin_object(first)
        H._call_hook("vellorand_one")
        self.assertEqual(log, ["one v1"])

        second = make_plugin(
            "p", one=make_impl("vellorand_one", recorder(log, "one v2")))
        H._register_plugin_object(second)
        log.clear()
        H._call_hook("vellorand_one")
        H._call_hook("vellorand_two")
        # The hook the new registration does not implement keeps its entry.
        self.assertEqual(log, ["one v2", "two v1"])

    def test_every_registration_is_announced_to_every_listener(self):
        heard = []

        def listener(plugin, name, manager):
            heard.append((name, manager is H._PLUGIN_MANAGER))
        listening = make_plugin("listener", impl=make_impl(
            "vellorand_plugin_registered", listener))
        other = make_plugin("other")
        H._register_plugin_object(listening)
        H._register_plugin_object(other)
        H._register_plugin_object(other)
        self.assertEqual(heard, [("listener", True), ("other", True),
                                 ("other", True)])

    def test_announcement_calls_wrappers_like_plain_functions(self):
        heard = []

        def plain_wrapper(plugin, name, manager):
            heard.append(name)

        def generator_wrapper(plugin, name, manager):
            heard.append("generator body")
            yield
        H._register_plugin_object(make_plugin(
            "w",
            a=H.hookimpl(specname="vellorand_plugin_registered",
                         wrapper=True)(plain_wrapper),
            b=H.hookimpl(specname="vellorand_plugin_registered",
                         wrapper=True)(generator_wrapper)))
        # Calling the generator function only creates the generator.
        self.assertEqual(heard, ["w"])

    def test_one_function_under_two_names_runs_twice(self):
        log = []
        impl = make_impl("vellorand_x", recorder(log, "ran"))
        H._register_plugin_object(make_plugin("p", first=impl, second=impl))
        H._call_hook("vellorand_x")
        self.assertEqual(log, ["ran", "ran"])

    def test_plugin_names(self):
        class Unnamed:
            def __repr__(self):
                return "<unnamed>"

            @H.hookimpl
            def vellorand_name(self):
                return self

        class Named(Unnamed):
            __name__ = "named"

        module = make_plugin("module_name",
                             impl=make_impl("vellorand_name", lambda: None))
        cases = [
            ("explicit name", module, "given", "given"),
            ("empty name falls back to __name__", module, "", "module_name"),
            ("module", module, None, "module_name"),
            ("instance with __name__", Named(), None, "named"),
            ("instance without __name__", Unnamed(), None, "<unnamed>"),
        ]
        for title, plugin, given, expected in cases:
            with self.subTest(title):
                H._reset_hooks()
                self.assertIs(H._register_plugin_object(plugin, given), plugin)
                entries = H._HOOK_IMPLS["vellorand_name"]
                self.assertEqual([e["plugin_name"] for e in entries],
                                 [expected])

    def test_instance_methods_take_part_bound(self):
        class Plugin:
            @H.hookimpl
            def vellorand_name(self):
                return self
        plugin = Plugin()
        self.assertIs(H._PLUGIN_MANAGER.register(plugin), plugin)
        self.assertEqual(H._call_hook("vellorand_name"), [plugin])

    def test_specifications_come_and_go(self):
        specs = make_plugin("specs")

        @H.hookspec(firstresult=True)
        def vellorand_custom():
            pass
        # Declaring takes effect at once.
        self.assertEqual(H._HOOK_SPECS["vellorand_custom"],
                         {"name": "vellorand_custom", "firstresult": True})
        specs.vellorand_custom = vellorand_custom
        H._register_plugin_object(make_plugin(
            "impls",
            a=make_impl("vellorand_custom", lambda: None, "a"),
            b=make_impl("vellorand_custom", lambda: "b", "b")))
        self.assertEqual(H._call_hook("vellorand_custom"), "b")

        H._reset_hooks()
        self.assertNotIn("vellorand_custom", H._HOOK_SPECS)
        self.assertEqual(H._PLUGIN_MANAGER.add_hookspecs(specs), specs)
        self.assertTrue(H._HOOK_SPECS["vellorand_custom"]["firstresult"])
        H._reset_hooks()
        H._register_plugin_object(specs)
        self.assertTrue(H._HOOK_SPECS["vellorand_custom"]["firstresult"])

    def test_markers_that_are_no_dictionaries_are_passed_over(self):
        class AnswersEverything:
            def __getattr__(self, name):
                return lambda *args: None
        H._ensure_vellorand_module()
        H._ensure_pytest_module()
        plugin = make_plugin(
            "p", mark=sys.modules["vellorand"].mark,
            pytest_mark=sys.modules["pytest"].mark,
            anything=AnswersEverything(),
            empty=types.SimpleNamespace(__vellorand_hookimpl__={}))
        H._register_plugin_object(plugin)
        self.assertEqual(H._HOOK_IMPLS, {})

    def test_a_failing_step_keeps_what_was_registered_before_it(self):
        class Broken:
            __name__ = "broken"

            @H.hookimpl
            def vellorand_a(self):
                return "a"

            @property
            def zz_broken(self):
                raise RuntimeError("lookup failed")
        with self.assertRaisesRegex(RuntimeError, "lookup failed"):
            H._register_plugin_object(Broken())

        def fails(plugin, name, manager):
            raise ValueError("listener failed")
        H._register_plugin_object(make_plugin("listener", impl=make_impl(
            "vellorand_plugin_registered", lambda *a: None)))
        with self.assertRaisesRegex(ValueError, "listener failed"):
            H._register_plugin_object(make_plugin(
                "late", impl=make_impl("vellorand_plugin_registered", fails),
                other=make_impl("vellorand_other", lambda: "kept")))
        self.assertEqual(H._call_hook("vellorand_other"), ["kept"])


class InvokeTest(HookTestCase):
    def test_invoke_goes_through_the_vellorand_module(self):
        H._register_plugin_object(make_plugin(
            "p", impl=make_impl("vellorand_x", lambda value: value * 2)))
        self.assertEqual(H._invoke_hook("vellorand_x", 21), [42])
        self.assertEqual(H._invoke_hook_with_default("vellorand_none", "d"),
                         [])
        self.assertIs(sys.modules["vellorand"]._call_hook, H._call_hook)


if __name__ == "__main__":
    unittest.main()
