"""Module loading, the conftest chain, the package root, the collection
entries and the session protocol."""

import os
import pathlib
import sys
import unittest

from loading_case import LoadingCase

RECORD_IMPORT = """
import vl_events
vl_events.log.append(("import", {name!r}))
"""


def recording(name, body=""):
    """Source that logs its own import under `name`, then `body`."""
    return RECORD_IMPORT.format(name=name) + body


class ModuleNameTest(LoadingCase):

    def test_name_is_prefix_and_sanitised_resolved_path(self):
        cases = [
            ("/srv/app/tests/test_a.py", "vellorand_module",
             "vellorand_module__srv_app_tests_test_a_py"),
            ("/srv/app/dir.x/test-é 1.py", "vellorand_conftest",
             "vellorand_conftest__srv_app_dir_x_test_1_py"),
            ("/srv//app/./x/../test__a.py", "vellorand_module",
             "vellorand_module__srv_app_test_a_py"),
        ]
        for path, prefix, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(self.module_name(path, prefix),
                                 expected)

    def test_loaded_module_is_its_file_under_the_derived_name(self):
        self.tree({"test_a.py": recording("a", "VALUE = 1\n")})
        module = self.entry("load_module", self.path("test_a.py"))
        name = self.module_name(self.path("test_a.py"),
                                "vellorand_module")
        self.assertIs(sys.modules[name], module)
        self.assertEqual(module.__name__, name)
        self.assertEqual(module.VALUE, 1)
        self.assertEqual(module.__vellorand_source_path__,
                         self.path("test_a.py"))
        self.assertNotIn(str(self.tmp), sys.path)

    def test_file_is_executed_once_per_process(self):
        self.tree({"test_a.py": recording("a")})
        first = self.entry("load_module", self.path("test_a.py"))
        relative = os.path.relpath(self.path("test_a.py"))
        second = self.entry("load_module", relative)
        self.assertIs(first, second)
        self.assertEqual(self.log, [("import", "a")])

    def test_failed_import_raises_once_then_keeps_the_half_built_module(self):
        self.tree({"test_a.py": recording(
            "a", "BEFORE = 1\nraise ValueError('top level')\n")})
        with self.assertRaisesRegex(ValueError, "top level"):
            self.entry("load_module", self.path("test_a.py"))
        name = self.module_name(self.path("test_a.py"),
                                "vellorand_module")
        half_built = sys.modules[name]
        self.assertFalse(hasattr(half_built, "__vellorand_source_path__"))
        self.assertIs(self.entry("load_module", self.path("test_a.py")),
                      half_built)
        self.assertEqual(half_built.BEFORE, 1)
        self.assertEqual(self.log, [("import", "a")])

    def test_file_that_loads_itself_while_importing_gets_itself(self):
        self.events.load = lambda path: self.h.load_module(path)
        self.tree({"test_a.py": recording(
            "a", "BEFORE = 1\n"
                 "SELF = vl_events.load(__file__)\n"
                 "AFTER = 2\n")})
        module = self.entry("load_module", self.path("test_a.py"))
        self.assertIs(module.SELF, module)
        self.assertEqual((module.BEFORE, module.AFTER), (1, 2))
        self.assertEqual(self.log, [("import", "a")])

    def test_files_whose_names_collide_are_separate_modules(self):
        files = ["test-a.py", "test_a.py", "test__a.py"]
        self.tree({name: recording(name, f"WHO = {name!r}\n")
                   for name in files})
        modules = [self.entry("load_module", self.path(name))
                   for name in files]
        base = self.module_name(self.path("test_a.py"),
                                "vellorand_module")
        self.assertEqual([m.__name__ for m in modules],
                         [base, base + "_2", base + "_3"])
        self.assertEqual([m.WHO for m in modules], files)
        self.assertEqual([m.__vellorand_source_path__ for m in modules],
                         [self.path(name) for name in files])
        # Every later load finds each file's own module again.
        again = [self.entry("load_module", self.path(name))
                 for name in reversed(files)]
        self.assertEqual(again, list(reversed(modules)))
        self.assertEqual(self.log, [("import", name) for name in files])

    def test_colliding_conftest_keeps_the_conftest_prefix(self):
        # A conftest file and a test module of one path never collide, and a
        # suffixed test module still sorts after every conftest plugin.
        self.tree({
            "conftest.py": recording("conftest", HOOK_RECORDER.format(
                tag="conftest")),
            "test-x.py": recording("test-x"),
            "test_x.py": recording("test_x", HOOK_RECORDER.format(
                tag="test_x")),
        })
        self.entry("load_module", self.path("test-x.py"))
        module = self.entry("load_module", self.path("test_x.py"))
        self.assertTrue(module.__name__.startswith("vellorand_module_"))
        self.assertTrue(module.__name__.endswith("_2"))
        self.v._call_hook("vellorand_runtest_call", "item")
        self.assertEqual(self.log[-2:], [("call", "conftest"),
                                         ("call", "test_x")])


HOOK_RECORDER = """
import vellorand, vl_events

@vellorand.hookimpl
def vellorand_runtest_call(item):
    vl_events.log.append(("call", {tag!r}))
"""


class ConftestChainTest(LoadingCase):

    def test_conftests_load_outermost_first_then_the_module(self):
        self.tree({
            "conftest.py": recording("top"),
            "a/conftest.py": recording("a"),
            "a/b/c/conftest.py": recording("c"),
            "a/b/c/test_x.py": recording("test_x"),
            "a/b/other/conftest.py": recording("other"),
        })
        self.entry("load_module", self.path("a/b/c/test_x.py"))
        self.assertEqual(self.log, [("import", "top"), ("import", "a"),
                                    ("import", "c"), ("import", "test_x")])
        chain = [conftest for conftest, _
                 in self.h._layout(self.path("a/b/c")).conftests]
        self.assertEqual([str(p) for p in chain][-3:],
                         [self.path("conftest.py"), self.path("a/conftest.py"),
                          self.path("a/b/c/conftest.py")])

    def test_conftest_hooks_run_before_the_module_hooks(self):
        self.tree({
            "conftest.py": recording("top", HOOK_RECORDER.format(tag="top")),
            "sub/conftest.py": recording("sub", HOOK_RECORDER.format(
                tag="sub")),
            "sub/test_x.py": recording("x", HOOK_RECORDER.format(tag="x")),
        })
        self.entry("load_module", self.path("sub/test_x.py"))
        self.v._call_hook("vellorand_runtest_call", "item")
        calls = [event for event in self.log if event[0] == "call"]
        self.assertEqual(calls, [("call", "top"), ("call", "sub"),
                                 ("call", "x")])

    def test_conftest_with_tests_loads_as_both_kinds(self):
        self.tree({"conftest.py": recording(
            "conftest", HOOK_RECORDER.format(tag="conftest"))})
        self.entry("load_module", self.path("conftest.py"))
        self.assertEqual(self.log, [("import", "conftest")] * 2)
        self.v._call_hook("vellorand_runtest_call", "item")
        self.assertEqual(self.log[2:], [("call", "conftest")] * 2)


class PackageRootTest(LoadingCase):

    def test_highest_package_directory_wins_across_gaps(self):
        self.tree({
            "a/__init__.py": "",
            "a/b/c/__init__.py": "",
            "a/b/c/conftest.py": (
                "import sys, vl_events\n"
                "vl_events.log.append(sys.path[0])\n"),
            "a/b/c/test_x.py": "",
        })
        self.entry("load_module", self.path("a/b/c/test_x.py"))
        # Already on the search path when the conftest file ran.
        self.assertEqual(self.log, [str(self.tmp)])
        self.assertEqual(sys.path[0], str(self.tmp))
        self.entry("load_module", self.path("a/b/c/test_x.py"))
        self.assertEqual(sys.path.count(str(self.tmp)), 1)

    def test_no_package_directory_leaves_the_search_path(self):
        self.tree({"plain/test_x.py": ""})
        before = list(sys.path)
        self.entry("load_module", self.path("plain/test_x.py"))
        self.assertEqual(sys.path, before)

    def test_root_removed_by_test_code_is_put_back(self):
        self.tree({"pkg/__init__.py": "", "pkg/test_x.py": ""})
        self.entry("load_module", self.path("pkg/test_x.py"))
        sys.path.remove(str(self.tmp))
        self.entry("load_module", self.path("pkg/test_x.py"))
        self.assertEqual(sys.path[0], str(self.tmp))


class IGNORE_SPEC:
    @staticmethod
    def vellorand_ignore_collect(path, config):
        pass


def ignore_plugin(vellorand, value):
    plugin = type("IgnorePlugin", (), {})()
    plugin.ignore = vellorand.hookimpl(specname="vellorand_ignore_collect")(
        lambda path, config: value)
    return plugin


class ShouldIgnoreCollectTest(LoadingCase):

    def test_answer_from_the_implementations_results(self):
        cases = [
            ("no implementation", [], False, False),
            ("None and 0", [None, 0], False, False),
            ("empty text", [""], False, False),
            ("non-empty text", [None, "yes"], False, True),
            ("first result, a text", [None, "yes"], True, True),
            ("first result, nothing", [None], True, False),
        ]
        for label, values, firstresult, expected in cases:
            with self.subTest(label):
                self.v._reset_hooks()
                if firstresult:
                    self.v.hookspec(firstresult=True)(
                        IGNORE_SPEC.vellorand_ignore_collect)
                for index, value in enumerate(values):
                    self.v._plugin_manager.register(
                        ignore_plugin(self.v, value), f"plugin{index}")
                self.assertIs(
                    self.entry("should_ignore_collect",
                               self.path("test_x.py"), None),
                    expected)

    def test_conftest_hook_sees_the_path_as_given_and_the_values(self):
        self.tree({
            "conftest.py": """
                import vellorand, vl_events

                @vellorand.hookimpl
                def vellorand_ignore_collect(path, config):
                    vl_events.log.append(
                        (type(path).__name__, str(path),
                         config.getoption("k_expr")))
                    return path.name == "test_skip.py"
                """,
        })
        relative = os.path.relpath(self.path("test_skip.py"))
        self.assertTrue(self.entry("should_ignore_collect", relative,
                                   {"k_expr": "fast"}))
        self.assertFalse(self.entry("should_ignore_collect",
                                    self.path("test_keep.py"), None))
        path_class = type(pathlib.Path(relative)).__name__
        self.assertEqual(self.log, [(path_class, relative, "fast"),
                                    (path_class, self.path("test_keep.py"),
                                     None)])

    def test_active_session_configuration_wins(self):
        self.tree({
            "conftest.py": """
                import vellorand, vl_events

                @vellorand.hookimpl
                def vellorand_ignore_collect(path, config):
                    vl_events.log.append(config.getoption("k_expr"))
                """,
        })
        self.entry("begin_test_session", str(self.tmp), {"k_expr": "session"})
        self.entry("should_ignore_collect", self.path("test_x.py"),
                   {"k_expr": "own"})
        self.assertEqual(self.log, ["session"])


class DiscoverWithHooksTest(LoadingCase):

    SOURCE_TESTS = "def test_one():\n    pass\n"

    def collect_file_conftest(self, body):
        return ("import vellorand, vl_events\n\n"
                "@vellorand.hookimpl\n"
                "def vellorand_collect_file(path, parent):\n"
                + "".join("    " + line + "\n" for line in body.splitlines()))

    def test_hook_results_and_their_normalisation(self):
        cases = [
            ("empty list, file not parsed", "return []",
             "def broken(:\n", []),
            ("number, read from source", "return 7", SOURCE_TESTS_TEXT,
             [{"name": "test_one", "marks": [],
               "extra_keywords": ["test_one"]}]),
            ("text, read from source", "return 'x'", SOURCE_TESTS_TEXT,
             [{"name": "test_one", "marks": [],
               "extra_keywords": ["test_one"]}]),
            ("dict", "return {'name': 'n', 'marks': ['m']}",
             "def broken(:\n", [{"name": "n", "marks": ["m"]}]),
            ("list keeps dicts and items, drops the rest",
             "item = vellorand.Function.from_parent(parent, name='t1')\n"
             "return [item, {'name': 'd'}, 3, 'x']",
             "def broken(:\n",
             [{"file": "", "name": "t1", "full_name": "t1", "marks": [],
               "extra_keywords": []}, {"name": "d"}]),
            ("module node with two children",
             "for name in ('t1', 't2'):\n"
             "    parent.children.append(\n"
             "        vellorand.Function.from_parent(\n"
             "            parent, name=name, full_name='F.' + name))\n"
             "return parent",
             "def broken(:\n",
             [{"file": "", "name": "t1", "full_name": "F.t1", "marks": [],
               "extra_keywords": []},
              {"file": "", "name": "t2", "full_name": "F.t2", "marks": [],
               "extra_keywords": []}]),
        ]
        for index, (label, body, source, expected) in enumerate(cases):
            with self.subTest(label):
                self.v._reset_hooks()
                self.tree({f"c{index}/conftest.py":
                           self.collect_file_conftest(body),
                           f"c{index}/test_x.py": source})
                result = self.entry("discover_with_hooks",
                                    self.path(f"c{index}/test_x.py"))
                for test in result:
                    if "file" in test:
                        test["file"] = ""
                self.assertEqual(result, expected)

    def test_hook_receives_the_path_and_an_unattached_module_node(self):
        self.tree({
            "conftest.py": self.collect_file_conftest(
                "vl_events.log.append((str(path), parent))"),
            "test_x.py": SOURCE_TESTS_TEXT,
        })
        self.entry("discover_with_hooks", self.path("test_x.py"))
        [(path, node)] = self.log
        self.assertEqual(path, self.path("test_x.py"))
        self.assertIsInstance(node, self.v.Module)
        self.assertEqual(node.name, "test_x.py")
        self.assertEqual(node.parent.name, str(self.tmp))
        self.assertNotIn(node, node.parent.children)

    def test_plain_collect_file_hook_supplies_no_tests(self):
        self.tree({
            "conftest.py": """
                import vellorand

                @vellorand.hookspec(firstresult=False)
                def vellorand_collect_file(path, parent):
                    pass
                """,
            "test_x.py": SOURCE_TESTS_TEXT,
        })
        self.assertEqual(
            self.entry("discover_with_hooks", self.path("test_x.py")), [])

    def test_source_errors_propagate(self):
        self.tree({"test_x.py": "def broken(:\n"})
        with self.assertRaises(SyntaxError):
            self.entry("discover_with_hooks", self.path("test_x.py"))


SOURCE_TESTS_TEXT = DiscoverWithHooksTest.SOURCE_TESTS

SESSION_CONFTEST = """
import vellorand, vl_events

@vellorand.hookimpl
def vellorand_addhooks(pluginmanager):
    vl_events.log.append(("addhooks", pluginmanager))

@vellorand.hookimpl
def vellorand_addoption(parser):
    vl_events.log.append(("addoption",))
    parser.addoption("--fast-mode", default=3)
    parser.addoption("verbose", default=99)

@vellorand.hookimpl
def vellorand_configure(config):
    vl_events.log.append(("configure", config.getoption("--fast-mode")))

@vellorand.hookimpl
def vellorand_report_header(config):
    return {header!r}

@vellorand.hookimpl
def vellorand_sessionstart(session):
    vl_events.log.append(("sessionstart", session))
"""


class BeginTestSessionTest(LoadingCase):

    def test_hooks_in_order_and_the_active_session(self):
        self.tree({"conftest.py": SESSION_CONFTEST.format(header=None)})
        _, printed = self.entry_printing(
            "begin_test_session", str(self.tmp), {"verbose": 2})
        self.assertEqual(printed, "")
        self.assertEqual([event[0] for event in self.log],
                         ["addhooks", "addoption", "configure",
                          "sessionstart"])
        self.assertIs(self.log[0][1], self.v._plugin_manager)
        self.assertEqual(self.log[2], ("configure", 3))
        session = self.log[3][1]
        self.assertIs(self.v._active_session, session)
        self.assertIs(session.config, self.v._active_config)
        self.assertEqual(session.name, str(self.tmp))

    def test_option_defaults_join_the_configuration(self):
        self.tree({"conftest.py": SESSION_CONFTEST.format(header=None)})
        self.entry_printing("begin_test_session", str(self.tmp),
                            {"verbose": 2})
        config = self.v._active_config
        self.assertEqual(config.getoption("--fast-mode"), 3)
        self.assertEqual(config.getoption("fast_mode"), 3)
        self.assertEqual(config.option.fast_mode, 3)
        self.assertEqual(config.getoption("verbose"), 2)

    def test_report_header_lines(self):
        cases = [
            (["one", "two"], "one\ntwo\n"),
            ("text", "text\n"),
            ([["a", "b"], ("c",), 5, None, "d"],
             "['a', 'b']\n('c',)\n5\nNone\nd\n"),
            (5, ""),
        ]
        for index, (header, printed) in enumerate(cases):
            with self.subTest(header=header):
                self.tree({f"h{index}/conftest.py":
                           SESSION_CONFTEST.format(header=header)})
                _, out = self.entry_printing(
                    "begin_test_session", self.path(f"h{index}"), None)
                self.assertEqual(out, printed)

    def test_resets_hooks_and_registers_only_below_the_run_path(self):
        self.tree({
            "conftest.py": recording("top", HOOK_RECORDER.format(tag="top")),
            "one/test_a.py": recording("a", HOOK_RECORDER.format(tag="a")),
            "one/test_b.py": recording("b", HOOK_RECORDER.format(tag="b")),
            "two/test_c.py": recording("c", HOOK_RECORDER.format(tag="c")),
        })
        for name in ("one/test_a.py", "one/test_b.py", "two/test_c.py"):
            self.entry("load_module", self.path(name))
        cases = [
            (self.path("one"), ["top", "a", "b"]),
            (self.path("one/test_b.py"), ["top", "b"]),
            (os.path.relpath(self.path("two")), ["top", "c"]),
        ]
        for run_path, expected in cases:
            with self.subTest(run_path=run_path):
                self.entry_printing("begin_test_session", run_path, None)
                del self.log[:]
                self.v._call_hook("vellorand_runtest_call", "item")
                self.assertEqual([tag for _, tag in self.log], expected)

    def test_hook_error_propagates(self):
        self.tree({"conftest.py": """
            import vellorand

            @vellorand.hookimpl
            def vellorand_configure(config):
                raise RuntimeError("bad configure")
            """})
        with self.assertRaisesRegex(RuntimeError, "bad configure"):
            self.entry("begin_test_session", str(self.tmp), None)


class CollectionHooksTest(LoadingCase):

    def items(self):
        return [{"file": self.path(f"test_{n}.py"), "name": f"x{n}",
                 "full_name": f"TestK.test_{n}[0]", "marks": ["m"],
                 "extra_keywords": []} for n in "ab"]

    def run_hook(self, body, directory):
        self.tree({f"{directory}/conftest.py": (
            "import vellorand\n\n"
            "@vellorand.hookimpl\n"
            "def vellorand_collection_modifyitems(config, items):\n"
            f"    {body}\n")})
        self.entry_printing("begin_test_session", self.path(directory), None)
        return self.entry("apply_collection_hooks", self.items())

    def test_items_come_back_rebuilt(self):
        self.assertEqual(self.run_hook("pass", "keep"), [
            {"file": self.path(f"test_{n}.py"), "name": "test_" + n,
             "full_name": f"TestK.test_{n}[0]", "marks": ["m"],
             "extra_keywords": []} for n in "ab"])

    def test_changes_in_place_count_and_a_new_list_does_not(self):
        cases = [("items.clear()", []),
                 ("items.reverse()", ["TestK.test_b[0]", "TestK.test_a[0]"]),
                 ("items = []", ["TestK.test_a[0]", "TestK.test_b[0]"]),
                 ("items[0].add_marker('slow')",
                  ["TestK.test_a[0]", "TestK.test_b[0]"])]
        for index, (body, names) in enumerate(cases):
            with self.subTest(body):
                result = self.run_hook(body, f"case{index}")
                self.assertEqual([item["full_name"] for item in result],
                                 names)
        self.assertEqual(result[0]["marks"], ["m", "slow"])


class FinishTestSessionTest(LoadingCase):

    CONFTEST = """
        import vellorand, vl_events

        @vellorand.hookimpl
        def vellorand_sessionfinish(session, failed):
            vl_events.log.append(("finish", session.name,
                                  session.testscollected, failed))

        @vellorand.hookimpl
        def vellorand_terminal_summary(reporter, failed, config):
            vl_events.log.append(("summary", failed,
                                  config.getoption("k_expr")))
            reporter.write_line("summary line")
        """

    def test_without_a_session(self):
        self.tree({"conftest.py": self.CONFTEST})
        self.entry("should_ignore_collect", self.path("test_x.py"), None)
        _, printed = self.entry_printing(
            "finish_test_session",
            {"results": [{}, {}, {}], "passed": 2, "failed": 1},
            {"k_expr": "own"})
        self.assertEqual(self.log, [("finish", "session", 3, 1),
                                    ("summary", 1, "own")])
        self.assertEqual(printed, "summary line\n")

    def test_with_the_active_session(self):
        self.tree({"conftest.py": self.CONFTEST})
        self.entry_printing("begin_test_session", str(self.tmp),
                            {"k_expr": "run"})
        self.entry_printing("finish_test_session", {}, {"k_expr": "own"})
        self.assertEqual(self.log, [("finish", str(self.tmp), 0, 0),
                                    ("summary", 0, "run")])


class ReRegistrationTest(LoadingCase):
    """Loading a module again registers it again; what that changes in the
    hook tables must be the same whether or not anything was redone."""

    def setUp(self):
        super().setUp()
        self.tree({
            "conftest.py": HOOK_RECORDER.format(tag="conftest"),
            "test_x.py": "import vl_events\n" + HOOK_RECORDER.format(
                tag="module"),
        })
        self.module = self.entry("load_module", self.path("test_x.py"))

    def calls(self):
        del self.log[:]
        self.v._call_hook("vellorand_runtest_call", "item")
        return [tag for _, tag in self.log]

    def test_plugin_registered_hears_every_load(self):
        listener = type("Listener", (), {})()
        listener.heard = self.v.hookimpl(
            specname="vellorand_plugin_registered")(
                lambda plugin, name, manager: self.log.append(name))
        self.v._plugin_manager.register(listener, "listener")
        del self.log[:]
        self.entry("load_module", self.path("test_x.py"))
        self.entry("load_module", self.path("test_x.py"))
        self.assertEqual(len(self.log), 4)
        self.assertTrue(self.log[0].startswith("vellorand_conftest_"))
        self.assertTrue(self.log[1].startswith("vellorand_module_"))

    def test_entries_replaced_under_the_module_name_are_restored(self):
        impostor = type("Impostor", (), {})()
        impostor.call = self.v.hookimpl(specname="vellorand_runtest_call")(
            lambda item: None)
        self.v._plugin_manager.register(impostor, self.module.__name__)
        self.assertEqual(self.calls(), ["conftest"])
        self.entry("load_module", self.path("test_x.py"))
        self.assertEqual(self.calls(), ["conftest", "module"])

    def test_rebound_hook_function_is_picked_up(self):
        def replacement(item):
            self.log.append(("call", "replacement"))
        self.module.vellorand_runtest_call = self.v.hookimpl(
            specname="vellorand_runtest_call")(replacement)
        self.entry("load_module", self.path("test_x.py"))
        self.assertEqual(self.calls(), ["conftest", "replacement"])

    def test_function_marked_in_place_is_picked_up(self):
        # The namespace holds the same function before and after it is
        # marked: the marking itself must be noticed.
        def extra(item):
            self.log.append(("call", "marked in place"))
        self.module.extra = extra
        self.entry("load_module", self.path("test_x.py"))
        self.assertEqual(self.calls(), ["conftest", "module"])
        self.v.hookimpl(specname="vellorand_runtest_call")(extra)
        self.entry("load_module", self.path("test_x.py"))
        self.assertEqual(self.calls(),
                         ["conftest", "marked in place", "module"])

    def test_reset_tables_are_filled_again(self):
        self.v._reset_hooks()
        self.assertEqual(self.calls(), [])
        self.entry("load_module", self.path("test_x.py"))
        self.assertEqual(self.calls(), ["conftest", "module"])

    def test_specification_overridden_elsewhere_is_declared_again(self):
        self.tree({"spec.py": """
            import vellorand

            @vellorand.hookspec(firstresult=True)
            def vellorand_custom(x):
                pass

            @vellorand.hookimpl(specname="vellorand_custom")
            def custom(x):
                return [x]
            """})
        spec_module = self.entry("load_module", self.path("spec.py"))
        self.assertEqual(self.v._call_hook("vellorand_custom", 1), [1])

        @self.v.hookspec(firstresult=False)
        def vellorand_custom(x):
            pass
        self.assertEqual(self.v._call_hook("vellorand_custom", 1), [[1]])
        self.entry("load_module", self.path("spec.py"))
        self.assertIs(spec_module, sys.modules[spec_module.__name__])
        self.assertEqual(self.v._call_hook("vellorand_custom", 1), [1])


if __name__ == "__main__":
    unittest.main()
