"""What conftest files and test modules see of a real run through the built
vellorand: which hooks are called, in what order and with which arguments;
the order of implementations across plugins; wrappers and first-result hooks;
the plugin manager; the configuration values that the command line sets; and
the collection nodes and reports that hooks receive."""

import unittest
from concurrent.futures import ThreadPoolExecutor

from e2e_util import BUFFERED, TreeTestCase, comparable, write_tree

PASSING_TEST = {"test_a.py": "def test_a():\n    pass\n"}


class HookTreeCase(TreeTestCase):
    def run_tree(self, files, *args):
        self.tree(files)
        return self.run_vellorand(*args, env=BUFFERED)

    def fresh(self):
        """Empties the tree for the next case of a table."""
        for path in sorted(self.tmp.rglob("*"), reverse=True):
            if path.is_dir() and not path.is_symlink():
                path.rmdir()
            else:
                path.unlink()

    def passing_report(self, count=1):
        names = ["test_a", "test_b"][:count]
        return ("".join(f"ok ROOT/test_a.py:{name}\n" for name in names)
                + f"\nSummary: {count} passed, 0 failed\n")


# Records every hook of a run with what it was given. The log is a file, so
# the run's own standard output stays the user's view.
RECORDER = """
import pathlib

import vellorand

LOG = pathlib.Path(__file__).with_name("hooks.log")
ROOT = str(pathlib.Path(__file__).resolve().parent)


def log(*parts):
    text = " ".join(str(part) for part in parts).replace(ROOT, "ROOT")
    with LOG.open("a") as stream:
        stream.write(text + "\\n")


@vellorand.hookimpl
def vellorand_addhooks(manager):
    log("addhooks", manager is vellorand._plugin_manager)


@vellorand.hookimpl
def vellorand_addoption(parser):
    log("addoption", type(parser).__name__)


@vellorand.hookimpl
def vellorand_configure(config):
    log("configure", config.getoption("verbose"),
        hasattr(vellorand, "_active_config"))


@vellorand.hookimpl
def vellorand_report_header(config):
    log("report_header", config.getoption("jobs"))
    return "header line"


@vellorand.hookimpl
def vellorand_sessionstart(session):
    log("sessionstart", session.nodeid, session.testscollected,
        session is vellorand._active_session,
        session.config is vellorand._active_config)


@vellorand.hookimpl
def vellorand_collection_modifyitems(config, items):
    log("modifyitems", config is vellorand._active_config)
    for item in items:
        log("  item", item.nodeid, item.full_name, item.marks)


@vellorand.hookimpl
def vellorand_runtest_setup(item):
    log("setup", item.nodeid, item.name, item.full_name, item.originalname,
        item.marks, item.fspath, item.session is vellorand._active_session,
        item.config is vellorand._active_config)


@vellorand.hookimpl
def vellorand_runtest_call(node):
    log("call", node.full_name,
        "/".join(type(n).__name__ for n in node.listchain()))


@vellorand.hookimpl
def vellorand_runtest_makereport(item, call):
    log("makereport", item.full_name, call.when, repr(call.excinfo))


@vellorand.hookimpl(wrapper=True, specname="vellorand_runtest_makereport")
def report_wrapper(item, call):
    # No implementation answers, so the result is the outcome's own report.
    report = (yield).get_result()
    log("report", report.when, report.outcome, report.passed, report.failed,
        report.skipped, report.longrepr.splitlines()[-1:])


@vellorand.hookimpl
def vellorand_exception_interact(item, call, report):
    log("exception_interact", item.full_name, repr(call.excinfo),
        report.outcome)


@vellorand.hookimpl
def vellorand_runtest_teardown(item, following):
    log("teardown", item.full_name,
        None if following is None else following.nodeid)


@vellorand.hookimpl
def vellorand_sessionfinish(session, failed):
    log("sessionfinish", session.nodeid, session.testscollected, failed)


@vellorand.hookimpl
def vellorand_terminal_summary(reporter, failed, config):
    reporter.write_line(f"{failed} failed")
    reporter.write_line(7)
    log("terminal_summary", reporter.lines,
        config is vellorand._active_config)
"""

SHOP_TEST = """
import pytest
import vellorand


@pytest.mark.slow
@pytest.mark.parametrize("n", [1, 2])
def test_total(n):
    pass


@vellorand.mark.flaky
class TestCart:
    @pytest.mark.fast
    def test_skip(self):
        pytest.skip("not today")

    def test_xfail(self):
        vellorand.xfail("known bug")


def test_broken():
    raise ValueError("broken")
"""


class SessionHooksTest(HookTreeCase):
    def test_every_hook_of_a_sequential_run_in_order(self):
        result = self.run_tree({"conftest.py": RECORDER,
                                "shop/__init__.py": "",
                                "shop/test_cart.py": SHOP_TEST}, ".", "-j", "1")
        self.assertEqual(self.text(result), (
            "header line\n"
            "1 failed\n"
            "7\n"
            "ok ROOT/shop/test_cart.py:TestCart.test_skip\n"
            "ok ROOT/shop/test_cart.py:TestCart.test_xfail\n"
            "FAILED ROOT/shop/test_cart.py:test_broken\n"
            "Traceback (most recent call last):\n"
            '  File "ROOT/shop/test_cart.py", line 22, in test_broken\n'
            '    raise ValueError("broken")\n'
            "ValueError: broken\n"
            "\n"
            "ok ROOT/shop/test_cart.py:test_total[0]\n"
            "ok ROOT/shop/test_cart.py:test_total[1]\n"
            "\n"
            "Summary: 4 passed, 1 failed\n"), repr(result))
        self.assertRun(result, 1, err="")

        cart = "ROOT::shop::test_cart.py"
        chain = "_Session/_Package/_Module/_FunctionDefinition/_Function"
        class_chain = ("_Session/_Package/_Module/_Class/_FunctionDefinition"
                       "/_Function")
        path = "ROOT/shop/test_cart.py"
        self.assertEqual((self.tmp / "hooks.log").read_text().splitlines(), [
            # The session's hooks run before the session is active.
            "addhooks True",
            "addoption _Parser",
            "configure 0 False",
            "report_header 1",
            "sessionstart ROOT 0 True True",
            # Items reach the collection hook sorted by full name; the node
            # ids of parameter sets are the same, without the set's id.
            "modifyitems True",
            f"  item {cart}::TestCart::test_skip::test_skip TestCart.test_skip"
            " ['fast', 'flaky']",
            f"  item {cart}::TestCart::test_xfail::test_xfail"
            " TestCart.test_xfail ['flaky']",
            f"  item {cart}::test_broken::test_broken test_broken []",
            f"  item {cart}::test_total::test_total test_total[0]"
            " ['slow', 'parametrize']",
            f"  item {cart}::test_total::test_total test_total[1]"
            " ['slow', 'parametrize']",
            # The items of a test's own run carry the marks of the test
            # function's decorators only, not its class's.
            f"setup {cart}::TestCart::test_skip::test_skip test_skip"
            f" TestCart.test_skip test_skip ['fast'] {path} True True",
            f"call TestCart.test_skip {class_chain}",
            "makereport TestCart.test_skip call None",
            "report call skipped False False True ['skipped: not today']",
            f"teardown TestCart.test_skip {cart}::TestCart::test_xfail::test_xfail",
            f"setup {cart}::TestCart::test_xfail::test_xfail test_xfail"
            f" TestCart.test_xfail test_xfail [] {path} True True",
            f"call TestCart.test_xfail {class_chain}",
            "makereport TestCart.test_xfail call None",
            "report call passed True False False ['xfail: known bug']",
            f"teardown TestCart.test_xfail {cart}::test_broken::test_broken",
            f"setup {cart}::test_broken::test_broken test_broken test_broken"
            f" test_broken [] {path} True True",
            f"call test_broken {chain}",
            "exception_interact test_broken ValueError('broken') failed",
            "makereport test_broken call ValueError('broken')",
            "report call failed False True False ['ValueError: broken']",
            f"teardown test_broken {cart}::test_total::test_total",
            f"setup {cart}::test_total::test_total test_total test_total[0]"
            f" test_total ['slow', 'parametrize'] {path} True True",
            f"call test_total[0] {chain}",
            "makereport test_total[0] call None",
            "report call passed True False False []",
            f"teardown test_total[0] {cart}::test_total::test_total",
            f"setup {cart}::test_total::test_total test_total test_total[1]"
            f" test_total ['slow', 'parametrize'] {path} True True",
            f"call test_total[1] {chain}",
            "makereport test_total[1] call None",
            "report call passed True False False []",
            "teardown test_total[1] None",
            "sessionfinish ROOT 5 1",
            "terminal_summary ['1 failed', '7'] True",
        ])


ORDER_TREE = {
    "conftest.py": """
        import vellorand


        @vellorand.hookimpl
        def vellorand_runtest_setup(item):
            print("root conftest", item.full_name)


        # Within one plugin the function's own name decides, not the hook's.
        @vellorand.hookimpl(specname="vellorand_runtest_setup")
        def by_name_first(item):
            print("root conftest by_name_first")


        @vellorand.hookimpl(trylast=True, specname="vellorand_runtest_setup")
        def at_the_end(item):
            print("root conftest trylast")
    """,
    "a/conftest.py": """
        import vellorand


        @vellorand.hookimpl
        def vellorand_runtest_setup(item):
            print("a/conftest")
    """,
    "a/test_order.py": """
        import vellorand
        from pytest import mark


        @vellorand.hookimpl(tryfirst=True)
        def vellorand_runtest_setup(item):
            print("a/test_order tryfirst")


        @vellorand.hookimpl(tryfirst=True, trylast=True,
                            specname="vellorand_runtest_setup")
        def both_flags(item):
            print("a/test_order tryfirst and trylast")


        @mark.slow
        def test_one():
            pass
    """,
    # Names bound to a test-facing module's mark answer every attribute
    # lookup; registration passes over them.
    "b/test_other.py": """
        import vellorand
        from vellorand import mark


        @vellorand.hookimpl
        def vellorand_runtest_setup(item):
            print("b/test_other")


        @mark.fast
        def test_two():
            pass
    """,
}


class ImplementationOrderTest(HookTreeCase):
    def test_plugins_run_in_the_order_of_flags_then_module_names(self):
        # Plugins are named by their modules, which are named by their paths:
        # every conftest file comes before every test module, and a/conftest
        # (its name goes on "_a_conftest_py") before the root's conftest
        # (whose name goes on "_conftest_py"), deeper though it lies. Every
        # plugin of the run takes part in every test, whichever directory it
        # lies in.
        result = self.run_tree(ORDER_TREE, ".", "-j", "1")
        per_test = [
            "a/test_order tryfirst",
            "a/test_order tryfirst and trylast",
            "a/conftest",
            "root conftest by_name_first",
            "root conftest {}",
            "b/test_other",
            "root conftest trylast",
        ]
        lines = [line.format(name) for name in ("test_one", "test_two")
                 for line in per_test]
        self.assertRun(result, 0, "".join(line + "\n" for line in lines) + (
            f"ok {self.root}/a/test_order.py:test_one\n"
            f"ok {self.root}/b/test_other.py:test_two\n"
            "\n"
            "Summary: 2 passed, 0 failed\n"), "")


def header_tree(wrapper, inner="return 'inner line'"):
    """A conftest with one ordinary vellorand_report_header implementation
    and the wrapper `wrapper` (the body of a function of `config`)."""
    body = "\n".join("    " + line for line in wrapper.splitlines())
    return dict(PASSING_TEST, **{"conftest.py": (
        "import vellorand\n\n\n"
        "@vellorand.hookimpl\n"
        "def vellorand_report_header(config):\n"
        "    print('inner ran')\n"
        f"    {inner}\n\n\n"
        "@vellorand.hookimpl(wrapper=True, specname='vellorand_report_header')\n"
        "def wrapper(config):\n"
        f"{body}\n")})


class WrapperTest(HookTreeCase):
    def test_wrappers_around_the_report_header(self):
        # (case, wrapper body, lines printed before the report)
        cases = [
            ("asks and extends the result",
             "print('wrapper before')\n"
             "outcome = yield\n"
             "lines = outcome.get_result()\n"
             "print('wrapper after')\n"
             "return lines + ['wrapper line']",
             ["wrapper before", "inner ran", "wrapper after", "inner line",
              "wrapper line"]),
            ("does not ask: the inner ones run after its code",
             "print('wrapper before')\n"
             "yield\n"
             "print('wrapper after')",
             ["wrapper before", "wrapper after", "inner ran", "inner line"]),
            ("returns a value without asking: the inner ones never run",
             "yield\n"
             "return ['own line']",
             ["own line"]),
            ("finishes before its yield",
             "return ['early line']\n"
             "yield",
             ["early line"]),
            ("a plain function: its value, None included, is the result",
             "print('plain wrapper')",
             ["plain wrapper"]),
            ("yields twice: left suspended after its first resumption",
             "yield\n"
             "print('between')\n"
             "yield\n"
             "print('never')",
             ["between", "inner ran", "inner line"]),
        ]
        for case, wrapper, lines in cases:
            with self.subTest(case):
                self.fresh()
                result = self.run_tree(header_tree(wrapper), ".", "-j", "1")
                self.assertEqual(
                    self.text(result),
                    "".join(f"{line}\n" for line in lines)
                    + self.passing_report(), repr(result))
                self.assertRun(result, 0, err="")

    def test_inner_error_is_swallowed_only_by_a_returned_value(self):
        rescue = ("outcome = yield\n"
                  "try:\n"
                  "    outcome.get_result()\n"
                  "except ValueError as error:\n"
                  "    print('caught', error)\n"
                  "return {}")
        failing = "raise ValueError('inner failed')"
        result = self.run_tree(header_tree(rescue.format("['rescued']"),
                                           failing), ".", "-j", "1")
        self.assertEqual(self.text(result),
                         "inner ran\ncaught inner failed\nrescued\n"
                         + self.passing_report(), repr(result))
        self.assertRun(result, 0, err="")

        self.fresh()
        result = self.run_tree(header_tree(rescue.format("None"), failing),
                               ".", "-j", "1")
        self.assertRun(result, 1, "inner ran\ncaught inner failed\n",
                       "Error: ValueError: inner failed\n")


class FirstResultTest(HookTreeCase):
    def test_first_answer_of_a_first_result_hook_ends_the_call(self):
        result = self.run_tree(dict(PASSING_TEST, **{
            "conftest.py": """
                import vellorand


                # Any value but None answers, a false one too.
                @vellorand.hookimpl(specname="vellorand_runtest_makereport")
                def a_answers(item, call):
                    print("a_answers", item.name)
                    return 0


                @vellorand.hookimpl(specname="vellorand_runtest_makereport")
                def b_never(item, call):
                    print("b_never")


                @vellorand.hookimpl(specname="vellorand_runtest_makereport",
                                    wrapper=True)
                def seen(item, call):
                    print("wrapper saw", repr((yield).get_result()))
            """}), ".", "-j", "1")
        self.assertRun(result, 0,
                       "a_answers test_a\nwrapper saw 0\n"
                       + self.passing_report().replace("ROOT", self.root), "")

    def test_specifications_declared_by_plugins(self):
        answers = """
            import vellorand


            @vellorand.hookimpl(specname="vellorand_report_header")
            def first(config):
                return ["first"]


            @vellorand.hookimpl(specname="vellorand_report_header")
            def second(config):
                return ["second"]
        """
        declares = answers + """

            class Specifications:
                @vellorand.hookspec(firstresult=True)
                def vellorand_report_header(config):
                    pass


            @vellorand.hookimpl
            def vellorand_addhooks(manager):
                manager.add_hookspecs(Specifications)
        """
        plain_collect_file = """
            import vellorand


            @vellorand.hookspec(firstresult=False)
            def vellorand_collect_file(path, parent):
                pass
        """
        # (case, conftest, arguments, standard output)
        cases = [
            ("plain: every answer", answers, (),
             "first\nsecond\n" + self.passing_report()),
            ("made first-result through the plugin manager", declares, (),
             "first\n" + self.passing_report()),
            # A plain vellorand_collect_file without implementations answers
            # an empty list: no file contributes a test.
            ("built-in first-result hook made plain", plain_collect_file,
             ("--collect-only",), ""),
            ("built-in first-result hook made plain", plain_collect_file, (),
             "\nSummary: 0 passed, 0 failed\n"),
        ]
        for case, conftest, args, out in cases:
            with self.subTest(case, args=args):
                self.fresh()
                result = self.run_tree(
                    dict(PASSING_TEST, **{"conftest.py": conftest}),
                    ".", "-j", "1", *args)
                self.assertEqual(self.text(result), out, repr(result))
                self.assertRun(result, 0, err="")


PLUGIN_MANAGER_CONFTEST = """
import vellorand


class Counter:
    def __init__(self):
        self.calls = 0

    def __repr__(self):
        return "<counter>"

    @vellorand.hookimpl
    def vellorand_runtest_call(self, item):
        self.calls += 1

    @vellorand.hookimpl
    def vellorand_terminal_summary(self, reporter, failed, config):
        reporter.write_line(f"{self!r} counted {self.calls} calls")


class ByClass:
    @vellorand.hookimpl
    def vellorand_terminal_summary(reporter, failed, config):
        reporter.write_line("class plugin")


class Named:
    @vellorand.hookimpl(tryfirst=True)
    def vellorand_terminal_summary(self, reporter, failed, config):
        reporter.write_line("named plugin")


@vellorand.hookimpl
def vellorand_plugin_registered(plugin, name, manager):
    # Loaded modules are registered again and again; only the plugins added
    # below are of interest.
    if not name.startswith("vellorand_"):
        print("registered", name, manager is vellorand._plugin_manager)


@vellorand.hookimpl
def vellorand_addhooks(manager):
    counter = Counter()
    # Registered again under the same name: its entries are replaced, so it
    # counts every call once.
    assert manager.register(counter) is counter
    manager.register(counter)
    manager.register(ByClass)
    manager.register(Named(), "given name")
"""


class PluginManagerTest(HookTreeCase):
    def test_plugins_registered_by_a_conftest(self):
        result = self.run_tree(
            {"conftest.py": PLUGIN_MANAGER_CONFTEST,
             "test_a.py": "def test_a():\n    pass\n\ndef test_b():\n    pass\n"},
            ".", "-j", "1")
        self.assertEqual(self.text(result), (
            "registered <counter> True\n"
            "registered <counter> True\n"
            "registered ByClass True\n"
            "registered given name True\n"
            "named plugin\n"
            "<counter> counted 2 calls\n"
            "class plugin\n") + self.passing_report(2), repr(result))
        self.assertRun(result, 0, err="")


OPTIONS_CONFTEST = """
import vellorand


@vellorand.hookimpl
def vellorand_ignore_collect(path, config):
    if path.name == "test_a.py":
        print("ignore hook:", config.getoption("verbose"),
              config.getoption("capture", "absent"),
              config.getoption("ignore", "absent"))


@vellorand.hookimpl
def vellorand_addoption(parser):
    parser.addoption("--fast-mode", action="store_true", default=3,
                     help="run fast")
    # Defaults never replace a value that is there already.
    parser.addoption("verbose", default=99)


@vellorand.hookimpl
def vellorand_configure(config):
    print(vars(config.option))
    print(config.getoption("--fast-mode"), config.getoption("fast-mode"),
          config.getoption("--strict-markers"), config.getoption("--jobs"),
          config.getoption("missing", "fallback"),
          getattr(config.option, "--fast-mode"))
"""


class ConfigurationTest(HookTreeCase):
    def test_command_line_values_reach_the_session_configuration(self):
        self.tree(dict(PASSING_TEST, **{"conftest.py": OPTIONS_CONFTEST}))
        defaults = {
            "k_expr": None, "m_expr": None, "exitfirst": False,
            "maxfail": None, "jobs": 1, "ignore": [], "ignore_glob": [],
            "capture": "No", "collect_only": False, "quiet": False,
            "verbose": 0, "strict": False, "strict_markers": False,
            "strict_config": False}
        added = {"fast_mode": 3, "--fast-mode": 3}
        everything = dict(
            defaults, k_expr="test_a or nothing", m_expr="not slow",
            exitfirst=True, maxfail=2, jobs=3, ignore=["skipped", "gone"],
            ignore_glob=["*.txt"], capture="TeeSys", quiet=True, verbose=2,
            strict=True, strict_markers=True, strict_config=True)
        # (arguments, values, the getoption line, the ignore hook's line)
        cases = [
            (("-j", "1"), defaults, "3 3 False 1 fallback 3",
             "ignore hook: 0 absent absent"),
            (("-k", "test_a or nothing", "-m", "not slow", "-x",
              "--maxfail", "2", "-j", "3", "--ignore", "skipped",
              "--ignore", "gone", "--ignore-glob", "*.txt",
              "--capture", "tee-sys", "-q", "-vv", "--strict",
              "--strict-markers", "--strict-config"),
             everything, "3 3 True 3 fallback 3",
             "ignore hook: 2 absent absent"),
            (("-j", "1", "-s"), defaults, "3 3 False 1 fallback 3",
             "ignore hook: 0 absent absent"),
            (("-j", "1", "--capture", "fd"), dict(defaults, capture="Fd"),
             "3 3 False 1 fallback 3", "ignore hook: 0 absent absent"),
            (("-j", "1", "--capture", "sys"), dict(defaults, capture="Sys"),
             "3 3 False 1 fallback 3", "ignore hook: 0 absent absent"),
        ]
        for args, values, getoption_line, ignore_line in cases:
            with self.subTest(args=args):
                result = self.run_vellorand(".", *args, env=BUFFERED)
                self.assertEqual(self.text(result), (
                    f"{ignore_line}\n"
                    f"{dict(values, **added)!r}\n"
                    f"{getoption_line}\n") + self.passing_report(),
                    repr(result))
                self.assertRun(result, 0, err="")


NODES_CONFTEST = """
import vellorand


@vellorand.hookimpl
def vellorand_sessionstart(session):
    print("session", session.name, session.path, session.fspath,
          session.parent, session.session is session)


@vellorand.hookimpl
def vellorand_runtest_setup(item):
    package = item.getparent(vellorand.Package)
    module = item.getparent(vellorand.Module)
    print("item", item.nodeid)
    print("  package", None if package is None else package.nodeid,
          None if package is None else package.fspath)
    print("  module", module.nodeid, module.fspath, module.name)
    print("  names", [node.name for node in item.listchain()][1:])
    print("  class", item.getparent(vellorand.Class) is not None,
          isinstance(item, vellorand.Item), type(item) is vellorand._TestItem)
"""

NODES_TREE = {
    "conftest.py": NODES_CONFTEST,
    "shop/__init__.py": "",
    "shop/test_cart.py": "class TestCart:\n    def test_total(self):\n"
                         "        pass\n",
    "plain/test_plain.py": "def test_plain():\n    pass\n",
}


class NodeTest(HookTreeCase):
    def test_node_chains_under_sessions_named_by_the_run_path(self):
        self.tree(NODES_TREE)
        cart = ("  package {session}::shop ROOT/shop\n"
                "  module {session}::shop::test_cart.py"
                " ROOT/shop/test_cart.py test_cart.py\n"
                "  names ['shop', 'test_cart.py', 'TestCart', 'test_total',"
                " 'test_total']\n"
                "  class True True True\n")
        plain = ("  package None None\n"
                 "  module {session}::test_plain.py ROOT/plain/test_plain.py"
                 " test_plain.py\n"
                 "  names ['test_plain.py', 'test_plain', 'test_plain']\n"
                 "  class False True True\n")
        cart_id = "{session}::shop::test_cart.py::TestCart::test_total::test_total"
        plain_id = "{session}::test_plain.py::test_plain::test_plain"
        cart_ok = "ok ROOT/shop/test_cart.py:TestCart.test_total\n"
        plain_ok = "ok ROOT/plain/test_plain.py:test_plain\n"
        # (run path, session line, the session's name, item lines, report)
        cases = [
            (".", "session ROOT . . None True", "ROOT",
             "item " + cart_id + "\n" + cart + "item " + plain_id + "\n" + plain,
             cart_ok + plain_ok),
            # Directories without "__init__.py" never show in node ids, so
            # the package's name follows the session's, which names it too.
            ("shop", "session ROOT/shop shop shop None True", "ROOT/shop",
             "item " + cart_id + "\n" + cart, cart_ok),
            ("plain/test_plain.py",
             "session ROOT/plain/test_plain.py plain/test_plain.py"
             " plain/test_plain.py None True",
             "ROOT/plain/test_plain.py", "item " + plain_id + "\n" + plain,
             plain_ok),
        ]
        for path, session_line, session, items, report in cases:
            with self.subTest(path=path):
                result = self.run_vellorand(path, "-j", "1", env=BUFFERED)
                count = report.count("\n")
                self.assertEqual(
                    self.text(result),
                    f"{session_line}\n" + items.format(session=session)
                    + report + f"\nSummary: {count} passed, 0 failed\n",
                    repr(result))
                self.assertRun(result, 0, err="")

    def test_the_session_keeps_every_node_whether_or_not_hooks_saw_them(self):
        # The session's tree at its end, one line per chain below it. Items
        # that only idle hooks would have received must show all the same,
        # in the same places, as when a run-time hook received each of them.
        tree_conftest = """
            import vellorand


            def chains(node):
                children = getattr(node, "children", [])
                here = type(node).__name__[1:] + " " + node.name
                if not children:
                    return [here]
                return [here + " > " + below for child in children
                        for below in chains(child)]


            @vellorand.hookimpl
            def vellorand_sessionfinish(session, failed):
                print(session.name)
                for child in session.children:
                    for chain in chains(child):
                        print(chain)
            """
        files = {
            "shop/__init__.py": "",
            "shop/test_cart.py": "class TestCart:\n"
                                 "    def test_total(self):\n"
                                 "        pass\n"
                                 "    def test_tax(self):\n"
                                 "        pass\n",
            "test_plain.py": "def test_plain():\n    pass\n",
        }
        watcher = ("\n\n@vellorand.hookimpl\n"
                   "def vellorand_runtest_teardown(item, nextitem):\n"
                   "    pass\n")
        cart = ("Package shop > Module test_cart.py > Class TestCart"
                " > FunctionDefinition {name} > Function {name}")
        plain = ("Module test_plain.py > FunctionDefinition test_plain"
                 " > Function test_plain")
        # One chain per item for the collection hooks, then one per test for
        # the run-time hooks, and in a sequential run after each but the
        # last its next test's item: the driver gives only its name, so the
        # one after the cart's last test stands in the cart's file.
        collected = [cart.format(name="test_tax"),
                     cart.format(name="test_total"), plain]
        sequential = collected + [
            collected[0], collected[1], collected[1],
            "Package shop > Module test_cart.py"
            " > FunctionDefinition test_plain > Function test_plain", plain]
        parallel = sorted(collected + collected)
        report = ("ok ROOT/shop/test_cart.py:TestCart.test_tax\n"
                  "ok ROOT/shop/test_cart.py:TestCart.test_total\n"
                  "ok ROOT/test_plain.py:test_plain\n"
                  "\nSummary: 3 passed, 0 failed\n")
        for hooks in ("", watcher):
            for jobs, expected in (("1", sequential), ("3", parallel)):
                with self.subTest(watched=bool(hooks), jobs=jobs):
                    self.fresh()
                    self.tree({**files, "conftest.py": tree_conftest})
                    with (self.tmp / "conftest.py").open("a") as conftest:
                        conftest.write(hooks)
                    result = self.run_vellorand(".", "-j", jobs, env=BUFFERED)
                    lines = self.text(result).split("\n")
                    chains = lines[1:1 + len(expected)]
                    if jobs != "1":
                        chains.sort()
                    self.assertEqual(
                        (lines[0], chains,
                         "\n".join(lines[1 + len(expected):])),
                        ("ROOT", expected, report), repr(result))
                    self.assertRun(result, 0, err="")

    def test_a_long_item_list_crosses_back_whole_with_or_without_hooks(self):
        # More tests than the driver hands the harness at once while no hook
        # sees the list, the cart's file reaching past the first handful and
        # the plain file over the next: every test keeps its file, name,
        # marks and keywords, and the session's tree stands as when a hook
        # received the whole list.
        cart_names = [f"test_c{n:03}" for n in range(600)]
        plain_names = [f"test_p{n:03}" for n in range(500)]
        slow = {name for name in cart_names + plain_names
                if int(name[6:]) % 7 == 0}

        def test_source(name, indent):
            mark = f"{indent}@pytest.mark.slow\n" if name in slow else ""
            return (f"{mark}{indent}def {name}(self=None):\n"
                    f"{indent}    pass\n")

        files = {
            "conftest.py": """
                import vellorand


                def chains(node):
                    children = getattr(node, "children", [])
                    here = type(node).__name__[1:] + " " + node.name
                    if not children:
                        return [f"{here} {node.own_markers}"
                                f" {node.extra_keywords}"]
                    return [here + " > " + below for child in children
                            for below in chains(child)]


                @vellorand.hookimpl
                def vellorand_sessionfinish(session, failed):
                    for child in session.children:
                        for chain in chains(child):
                            print(chain)
                """,
            "shop/__init__.py": "",
            "shop/test_cart.py": "import pytest\n\nclass TestCart:\n" + "".join(
                test_source(name, "    ") for name in cart_names),
            "test_plain.py": "import pytest\n\n" + "".join(
                test_source(name, "") for name in plain_names),
        }
        hook = ("\n\n@vellorand.hookimpl\n"
                "def vellorand_collection_modifyitems(config, items):\n"
                "    pass\n")

        def marks(name):
            return ["slow"] if name in slow else []

        collected = [
            "Package shop > Module test_cart.py > Class TestCart"
            f" > FunctionDefinition {name} > Function {name} {marks(name)}"
            f" {[name, 'TestCart', 'TestCart.' + name] + marks(name)}"
            for name in cart_names] + [
            f"Module test_plain.py > FunctionDefinition {name}"
            f" > Function {name} {marks(name)} {[name] + marks(name)}"
            for name in plain_names]
        report = "".join(
            [f"ok ROOT/shop/test_cart.py:TestCart.{name}\n"
             for name in cart_names]
            + [f"ok ROOT/test_plain.py:{name}\n" for name in plain_names])
        report += "\nSummary: 1100 passed, 0 failed\n"

        def run_in(directory, hooks):
            """The run of the tree, with `hooks` added to its conftest
            file, in a directory of its own."""
            write_tree(directory, files)
            with (directory / "conftest.py").open("a") as conftest:
                conftest.write(hooks)
            return self.run_vellorand(".", "-j", "1", env=BUFFERED,
                                      cwd=directory)

        # The two runs go side by side: each reads a long file at every
        # test when nothing is kept between tests.
        runs = {}
        with ThreadPoolExecutor(2) as pool:
            for hooks in ("", hook):
                directory = self.tmp / ("hooked" if hooks else "plain")
                runs[bool(hooks)] = (directory,
                                     pool.submit(run_in, directory, hooks))
        outputs = {}
        for hooked, (directory, run) in runs.items():
            with self.subTest(hooked=hooked):
                result = run.result()
                self.assertRun(result, 0, err="")
                text = comparable(result.out.replace(
                    str(directory.resolve()), "ROOT"))
                lines = text.split("\n")
                # The first line that differs, not a diff of a thousand.
                self.assertEqual(
                    next(((got, want) for got, want in zip(lines, collected)
                          if got != want), None), None)
                self.assertGreater(len(lines), len(collected))
                self.assertTrue(text.endswith(report), repr(result))
                outputs[hooked] = text
        self.assertEqual(outputs.get(False), outputs.get(True))

    def test_every_test_gets_items_of_its_own(self):
        # The next test's item that the teardown hook receives is not the
        # item that test runs with: a mark added to the one stays off the
        # other. Three tests leave eight chains under the session: three
        # from the collection hooks, three run items, two next items.
        result = self.run_tree({
            "conftest.py": """
                import vellorand


                @vellorand.hookimpl
                def vellorand_runtest_setup(item):
                    print("setup", item.full_name, item.own_markers,
                          item.extra_keywords)


                @vellorand.hookimpl
                def vellorand_runtest_teardown(item, nextitem):
                    if nextitem is not None:
                        nextitem.add_marker("from_teardown")
                        print("next", nextitem.full_name, nextitem.own_markers)


                @vellorand.hookimpl
                def vellorand_sessionfinish(session, failed):
                    print("children", len(session.children))
                """,
            "test_a.py": """
                import pytest


                def test_a():
                    pass


                @pytest.mark.slow
                def test_b():
                    pass


                def test_c():
                    pass
                """,
        }, "-j", "1")
        self.assertRun(result, 0, (
            "setup test_a [] []\n"
            "next test_b ['slow', 'from_teardown']\n"
            "setup test_b ['slow'] []\n"
            "next test_c ['from_teardown']\n"
            "setup test_c [] []\n"
            "children 8\n"
            f"ok {self.root}/test_a.py:test_a\n"
            f"ok {self.root}/test_a.py:test_b\n"
            f"ok {self.root}/test_a.py:test_c\n"
            "\nSummary: 3 passed, 0 failed\n"), "")

    def test_collect_file_hook_builds_items_from_the_module_node(self):
        # Before a session begins, every file gets a session of its own,
        # named by the file's directory, and a configuration without the
        # command line's values.
        result = self.run_tree({
            "conftest.py": """
                import vellorand


                @vellorand.hookimpl
                def vellorand_collect_file(path, parent):
                    if path.name != "test_made.py":
                        return None
                    print(type(parent).__name__, parent.nodeid, parent.fspath,
                          parent.session.name, parent.session.children,
                          parent.config.getoption("verbose", "no value"))
                    for name in ("test_two", "test_one"):
                        item = vellorand.Function.from_parent(
                            parent, name=name, marks=["made"])
                        item.add_marker(vellorand.mark.slow(reason="x"))
                        item.add_marker("made")
                        parent.children.append(item)
                    return parent
            """,
            "sub/test_made.py": "not python at all (\n",
        }, "sub", "--collect-only", "-m", "slow and made", "-v")
        self.assertRun(result, 0, (
            f"_Module {self.root}/sub::test_made.py sub/test_made.py"
            f" {self.root}/sub [] no value\n"
            "sub/test_made.py:test_one\n"
            "sub/test_made.py:test_two\n"), "")


if __name__ == "__main__":
    unittest.main()
