"""Module loading through the built runner: the conftest chain, the package
root on the module search path, a conftest file that is also a test file,
files that share a derived module name, a file that two workers load at
once; and class set-up written as a class method, and failure output that
holds undecodable text."""

import json
import os
import textwrap
import unittest

from e2e_util import BUFFERED, TreeTestCase


class ModuleLoadingTest(TreeTestCase):

    def report(self, *lines):
        return "".join(line + "\n" for line in lines)

    def test_files_with_colliding_names_run_their_own_tests(self):
        self.tree({
            "tests/test-a.py": """
                WHO = "dash"

                def test_1_dash():
                    assert WHO == "dash"
                """,
            "tests/test_a.py": """
                WHO = "underscore"

                def test_2_under():
                    assert WHO == "underscore"
                """,
        })
        root = self.tmp.resolve() / "tests"
        result = self.run_vellorand("-j", "1", "tests")
        self.assertRun(result, 0, self.report(
            f"ok {root}/test-a.py:test_1_dash",
            f"ok {root}/test_a.py:test_2_under",
            "",
            "Summary: 2 passed, 0 failed"), "")

    def test_conftest_chain_and_package_root(self):
        # a and c are packages, b between them is not: the parent of a goes
        # on the search path, while the node chain holds a package for c
        # only. Each conftest file is imported once, outermost first.
        self.tree({
            "conftest.py": """
                import vellorand

                print("import root conftest")


                @vellorand.hookimpl
                def vellorand_runtest_setup(item):
                    print([node.name for node in item.listchain()][1:])
                """,
            "a/__init__.py": "",
            "a/helper.py": "VALUE = 'from the package'\n",
            "a/b/c/__init__.py": "",
            "a/b/c/conftest.py": "print('import c conftest')\n",
            "a/b/c/test_deep.py": """
                import pathlib
                import sys

                from a.helper import VALUE

                ROOT = str(pathlib.Path(__file__).resolve().parents[3])


                def test_deep():
                    assert VALUE == "from the package"
                    assert sys.path[0] == ROOT and sys.path.count(ROOT) == 1
                """,
            # Loaded first, as its test's name comes first.
            "plain/test_plain.py": """
                import pathlib
                import sys

                HERE = pathlib.Path(__file__).resolve().parent
                AT_IMPORT = [str(HERE) in sys.path, str(HERE.parent) in sys.path]


                def test_a_plain():
                    assert AT_IMPORT == [False, False]
                """,
        })
        root = self.tmp.resolve()
        result = self.run_vellorand("-j", "1", ".", env=BUFFERED)
        self.assertRun(result, 0, self.report(
            "import root conftest",
            "import c conftest",
            "['test_plain.py', 'test_a_plain', 'test_a_plain']",
            "['c', 'test_deep.py', 'test_deep', 'test_deep']",
            f"ok {root}/plain/test_plain.py:test_a_plain",
            f"ok {root}/a/b/c/test_deep.py:test_deep",
            "",
            "Summary: 2 passed, 0 failed"), "")

    def test_conftest_that_defines_tests_loads_as_both_kinds(self):
        self.tree({
            "conftest.py": """
                import vellorand

                print("import as", __name__.split("_")[1])


                @vellorand.hookimpl
                def vellorand_runtest_call(item):
                    print("call", item.full_name)


                def test_in_conftest():
                    pass
                """,
            "test_other.py": "def test_other():\n    pass\n",
        })
        root = self.tmp.resolve()
        result = self.run_vellorand("-j", "1", ".", env=BUFFERED)
        self.assertRun(result, 0, self.report(
            "import as conftest",
            "import as module",
            "call test_in_conftest",
            "call test_in_conftest",
            "call test_other",
            "call test_other",
            f"ok {root}/conftest.py:test_in_conftest",
            f"ok {root}/test_other.py:test_other",
            "",
            "Summary: 2 passed, 0 failed"), "")

    def test_file_imported_by_one_worker_is_waited_for_by_another(self):
        # The collection hook adds two tests of a file outside the run path,
        # which the driver has not loaded: the worker that runs the first of
        # them imports it, while the other worker holds its own test until
        # that import has begun. The import then holds on until the other
        # worker has started loading the file for the second test, and has
        # had the chance to run it.
        self.tree({
            "conftest.py": """
                import pathlib
                import threading

                import vellorand

                importing_thread = []
                import_started = threading.Event()
                other_worker_loads = threading.Event()
                other_worker_runs_check = threading.Event()


                def on_other_worker():
                    return (importing_thread
                            and threading.get_ident() != importing_thread[0])


                @vellorand.hookimpl
                def vellorand_plugin_registered(plugin, name, manager):
                    if on_other_worker():
                        other_worker_loads.set()


                @vellorand.hookimpl
                def vellorand_runtest_setup(item):
                    if on_other_worker() and item.path.name == "check.py":
                        other_worker_runs_check.set()


                @vellorand.hookimpl
                def vellorand_collection_modifyitems(config, items):
                    check = pathlib.Path(__file__).parent / "extra" / "check.py"
                    for name in ("test_1", "test_2"):
                        items.append(vellorand.Function(
                            name, path=check, full_name=name))
                """,
            "suite/test_s.py": """
                import sys


                def test_s():
                    conftest = next(module for module in list(sys.modules.values())
                                    if hasattr(module, "import_started"))
                    assert conftest.import_started.wait(60)
                """,
            "extra/check.py": """
                import sys
                import threading

                conftest = next(module for module in list(sys.modules.values())
                                if hasattr(module, "import_started"))
                conftest.importing_thread.append(threading.get_ident())
                conftest.import_started.set()
                assert conftest.other_worker_loads.wait(60)
                conftest.other_worker_runs_check.wait(0.5)


                def test_1():
                    pass


                def test_2():
                    pass
                """,
        })
        root = self.tmp.resolve()
        result = self.run_vellorand("-j", "2", "suite")
        self.assertRun(result, 0, self.report(
            f"ok {root}/suite/test_s.py:test_s",
            f"ok {root}/extra/check.py:test_1",
            f"ok {root}/extra/check.py:test_2",
            "",
            "Summary: 3 passed, 0 failed"), "")

    def test_class_setup_as_class_or_static_method(self):
        self.tree({"tests/test_k.py": """
            EVENTS = []

            class TestA:
                @classmethod
                def setup_class(cls):
                    EVENTS.append(("setup", cls.__name__))

                @classmethod
                def teardown_class(cls):
                    EVENTS.append(("teardown", cls.__name__))

                def test_a(self):
                    assert EVENTS[-1] == ("setup", "TestA")

            class TestB:
                @staticmethod
                def setup_class():
                    EVENTS.append(("setup", "TestB"))

                def test_b(self):
                    assert EVENTS[-2:] == [("teardown", "TestA"),
                                           ("setup", "TestB")]
            """})
        root = self.tmp.resolve() / "tests"
        result = self.run_vellorand("-j", "1", "tests")
        self.assertRun(result, 0, self.report(
            f"ok {root}/test_k.py:TestA.test_a",
            f"ok {root}/test_k.py:TestB.test_b",
            "",
            "Summary: 2 passed, 0 failed"), "")

    def test_undecodable_failure_text_is_reported(self):
        self.tree({"tests/test_bytes.py": """
            def test_bytes():
                raise ValueError(b"bad \\xff".decode("utf-8",
                                                     "surrogateescape"))

            def test_after():
                pass
            """})
        root = self.tmp.resolve() / "tests"
        result = self.run_vellorand("-j", "1", "tests")
        self.assertEqual(result.err, "", repr(result))
        lines = result.out.splitlines()
        self.assertEqual(lines[0], f"ok {root}/test_bytes.py:test_after")
        self.assertEqual(lines[1], f"FAILED {root}/test_bytes.py:test_bytes")
        self.assertIn("ValueError: bad \ufffd", lines)
        self.assertEqual(lines[-2:], ["", "Summary: 1 passed, 1 failed"])


class TreeChangedDuringTheRun(TreeTestCase):
    """Every load looks at the tree as it is: conftest files, package files
    and links that tests create are seen by the tests after them. One
    worker, so that the change comes before the later tests."""

    def outcomes(self, *args, env=None):
        """What was printed, and (full name, passed, output) per test."""
        result = self.run_vellorand("-j", "1", "--json", *args,
                                    env={**BUFFERED, **(env or {})})
        self.assertEqual(result.status, 0, repr(result))
        report = json.loads(result.out)
        # With JSON output, what tests and hooks print goes to standard
        # error.
        printed = result.err.replace(self.root, "ROOT")
        return printed.splitlines(), [
            (r["full_name"], r["passed"], r["output"])
            for r in report["results"]]

    def test_conftest_written_by_a_test_serves_the_later_tests(self):
        self.tree({
            "tests/test_a.py": """
                import pathlib


                def test_a_writes_a_conftest():
                    (pathlib.Path(__file__).parent / "conftest.py").write_text(
                        "import pytest, vellorand\\n"
                        "@vellorand.hookimpl\\n"
                        "def vellorand_runtest_setup(item):\\n"
                        "    pytest.skip('by the new conftest')\\n")


                def test_b_same_file():
                    pass
                """,
            "tests/test_c.py": "def test_c_other_file():\n    pass\n",
        })
        _, outcomes = self.outcomes("tests")
        self.assertEqual(outcomes, [
            ("test_a_writes_a_conftest", True, ""),
            ("test_b_same_file", True, "skipped: by the new conftest"),
            ("test_c_other_file", True, "skipped: by the new conftest"),
        ])

    def test_conftest_written_by_the_conftest_above_it(self):
        # The root conftest writes sub/conftest.py when it is imported; the
        # walk down to sub looks at sub only after that.
        self.tree({
            "conftest.py": """
                import pathlib

                (pathlib.Path(__file__).parent / "sub" / "conftest.py").write_text(
                    "import vellorand\\n"
                    "@vellorand.hookimpl\\n"
                    "def vellorand_ignore_collect(path, config):\\n"
                    "    return path.name == 'test_skipme.py'\\n")
                """,
            "sub/test_skipme.py": "def test_x():\n    pass\n",
        })
        for args in (("--collect-only", "sub"), ("-j", "1", "sub")):
            with self.subTest(args=args):
                (self.tmp / "sub" / "conftest.py").unlink(missing_ok=True)
                result = self.run_vellorand(*args)
                expected = "" if "--collect-only" in args else (
                    "\nSummary: 0 passed, 0 failed\n")
                self.assertRun(result, 0, expected, "")

    def test_package_files_written_by_a_test_are_seen_by_the_later_tests(self):
        # The package root goes on the search path, and the package nodes
        # appear in the chain of the later tests' items.
        self.tree({
            "conftest.py": """
                import vellorand


                @vellorand.hookimpl
                def vellorand_runtest_setup(item):
                    print(item.full_name,
                          [node.name for node in item.listchain()[1:]])
                """,
            "top/mid/test_a.py": """
                import pathlib
                import sys

                ROOT = str(pathlib.Path(__file__).resolve().parents[2])


                def test_a_writes_package_files():
                    assert ROOT not in sys.path
                    here = pathlib.Path(__file__).parent
                    (here / "__init__.py").write_text("")
                    (here.parent / "__init__.py").write_text("")
                    (here / "helper.py").write_text("VALUE = 7\\n")


                def test_b_imports_from_the_package():
                    from top.mid.helper import VALUE
                    assert VALUE == 7
                    assert sys.path[0] == ROOT
                """,
        })
        printed, outcomes = self.outcomes(".")
        self.assertEqual(printed, [
            "test_a_writes_package_files ['test_a.py',"
            " 'test_a_writes_package_files', 'test_a_writes_package_files']",
            "test_b_imports_from_the_package ['top', 'mid', 'test_a.py',"
            " 'test_b_imports_from_the_package',"
            " 'test_b_imports_from_the_package']",
        ])
        self.assertEqual(outcomes, [
            ("test_a_writes_package_files", True, ""),
            ("test_b_imports_from_the_package", True, ""),
        ])

    def test_a_path_that_now_leads_elsewhere_loads_what_it_leads_to(self):
        # The first test replaces its own directory by a link to another
        # one: the second test's path now names that directory's file, whose
        # conftest file and module are loaded.
        self.tree({
            "suite/sub/test_b.py": """
                import os
                import pathlib

                HERE = pathlib.Path(__file__).parent


                def test_b1_swaps_the_directory():
                    os.rename(HERE, HERE.parent / "sub_before")
                    os.symlink(HERE.parents[1] / "other", HERE)


                def test_b2():
                    raise AssertionError("the file from before the swap")
                """,
            "other/conftest.py": "print('other conftest')\n",
            "other/test_b.py": """
                def test_b2():
                    print("the file the link leads to")
                """,
        })
        printed, outcomes = self.outcomes("suite")
        self.assertEqual(printed, ["other conftest",
                                   "the file the link leads to"])
        self.assertEqual(outcomes, [("test_b1_swaps_the_directory", True, ""),
                                    ("test_b2", True, "")])

    def test_linked_conftest_whose_target_appears(self):
        # The directory holding the link does not change when the file it
        # leads to is made: links are followed at every load.
        self.tree({
            "tests/test_a.py": """
                import pathlib


                def test_a_makes_the_target():
                    target = pathlib.Path(__file__).parents[1] / "shared.py"
                    target.write_text(
                        "import pytest, vellorand\\n"
                        "@vellorand.hookimpl\\n"
                        "def vellorand_runtest_setup(item):\\n"
                        "    pytest.skip('by the linked conftest')\\n")


                def test_b_later():
                    pass
                """,
        })
        os.symlink("../shared.py", self.tmp / "tests" / "conftest.py")
        _, outcomes = self.outcomes("tests")
        self.assertEqual(outcomes, [
            ("test_a_makes_the_target", True, ""),
            ("test_b_later", True, "skipped: by the linked conftest"),
        ])

    def test_conftest_hooks_that_move_directories_and_conftest_files(self):
        # Between tests, the root conftest file's teardown hook links a
        # conftest file into the tests' directory, points the directory
        # link it goes through elsewhere, moves the tests' directory (a link
        # and a package file taking its place) and puts a plain conftest
        # file where the link was. Each test sees the tree as the one before
        # it left it, whether or not the runner keeps facts between
        # questions.
        files = {
            "conftest.py": """
                import os
                import pathlib

                import vellorand

                ROOT = pathlib.Path(__file__).resolve().parent


                def replace_by_link(target, path):
                    os.symlink(target, ROOT / "new_link")
                    os.replace(ROOT / "new_link", path)


                def move_suite():
                    os.rename(ROOT / "suite", ROOT / "moved")
                    os.symlink("moved", ROOT / "suite")
                    (ROOT / "moved" / "__init__.py").write_text("")


                def plain_conftest():
                    (ROOT / "plain.py").write_text(
                        "print('plain conftest loaded')\\n")
                    os.replace(ROOT / "plain.py",
                               ROOT / "suite" / "conftest.py")


                CHANGES = {
                    "test_1": lambda: replace_by_link(
                        "../layers/layer.py", ROOT / "suite" / "conftest.py"),
                    "test_2": lambda: replace_by_link(
                        "layers_2", ROOT / "layers"),
                    "test_3": move_suite,
                    "test_4": plain_conftest,
                }


                @vellorand.hookimpl
                def vellorand_runtest_setup(item):
                    print(item.name,
                          [node.name for node in item.listchain()[1:-2]])


                @vellorand.hookimpl
                def vellorand_runtest_teardown(item, nextitem):
                    change = CHANGES.get(item.name)
                    if change is not None:
                        change()
                """,
            "suite/test_t.py": (
                "import pathlib\n\n"
                "print('tests loaded from',"
                " pathlib.Path(__file__).resolve().parent.name)\n"
                + "".join(f"\n\ndef test_{n}():\n    pass\n"
                          for n in range(1, 6))),
        }
        layer = """
            import pathlib

            import vellorand

            WHERE = pathlib.Path(__file__).resolve().parent.name
            print("conftest of", WHERE, "loaded")


            @vellorand.hookimpl
            def vellorand_runtest_call(item):
                print("  conftest of", WHERE, "calls", item.name)
            """
        files.update({"layers_1/layer.py": layer, "layers_2/layer.py": layer})
        expected = [
            "tests loaded from suite",
            "test_1 ['test_t.py']",
            "conftest of layers_1 loaded",
            "test_2 ['test_t.py']",
            "  conftest of layers_1 calls test_2",
            "conftest of layers_2 loaded",
            "test_3 ['test_t.py']",
            "  conftest of layers_1 calls test_3",
            "  conftest of layers_2 calls test_3",
            "tests loaded from moved",
            "test_4 ['moved', 'test_t.py']",
            "  conftest of layers_1 calls test_4",
            "  conftest of layers_2 calls test_4",
            "plain conftest loaded",
            "test_5 ['moved', 'test_t.py']",
            "  conftest of layers_1 calls test_5",
            "  conftest of layers_2 calls test_5",
        ]
        for no_cache in (None, "1"):
            with self.subTest(VELLORAND_NO_CACHE=no_cache):
                for path in sorted(self.tmp.rglob("*"), reverse=True):
                    if path.is_dir() and not path.is_symlink():
                        path.rmdir()
                    else:
                        path.unlink()
                self.tree(files)
                os.symlink("layers_1", self.tmp / "layers")
                printed, outcomes = self.outcomes(
                    "suite", env={"VELLORAND_NO_CACHE": no_cache})
                self.assertEqual(printed, expected)
                self.assertEqual(outcomes, [(f"test_{n}", True, "")
                                            for n in range(1, 6)])


class HooksAddedDuringTheRun(TreeTestCase):
    """Every test loads its file again, and the module is registered again:
    hook implementations that tests add to a loaded module, however they
    add them, serve the tests after them. One worker, in name order."""

    def test_implementations_added_rebound_or_marked_in_place(self):
        self.tree({
            "test_x.py": """
                import vellorand

                helper = None


                def unmarked(item, next_item):
                    print("teardown hook marked by c, for", item.name)


                def test_a_adds_an_attribute():
                    globals()["added"] = vellorand.hookimpl(
                        specname="vellorand_runtest_call")(
                            lambda item: print("call hook added by a, for",
                                               item.name))


                def test_b_rebinds_an_attribute():
                    global helper
                    helper = vellorand.hookimpl(
                        specname="vellorand_runtest_setup")(
                            lambda item: print("setup hook bound by b, for",
                                               item.name))


                def test_c_marks_a_function_it_holds():
                    vellorand.hookimpl(
                        specname="vellorand_runtest_teardown")(unmarked)


                def test_d_after_them():
                    pass
                """,
        })
        result = self.run_vellorand(".", "-j", "1", env=BUFFERED)
        self.assertRun(result, 0, (
            "call hook added by a, for test_b_rebinds_an_attribute\n"
            "setup hook bound by b, for test_c_marks_a_function_it_holds\n"
            "call hook added by a, for test_c_marks_a_function_it_holds\n"
            "setup hook bound by b, for test_d_after_them\n"
            "call hook added by a, for test_d_after_them\n"
            "teardown hook marked by c, for test_d_after_them\n"
            f"ok {self.root}/test_x.py:test_a_adds_an_attribute\n"
            f"ok {self.root}/test_x.py:test_b_rebinds_an_attribute\n"
            f"ok {self.root}/test_x.py:test_c_marks_a_function_it_holds\n"
            f"ok {self.root}/test_x.py:test_d_after_them\n"
            "\nSummary: 4 passed, 0 failed\n"), "")

    # (case, set-up at the top of the file, what the first test does): the
    # second test of each file must see the hook that the first one made.
    MARKED_WHILE_HELD = [
        ("assigned", "def hook(item):\n    check(item)\n",
         'hook.__vellorand_hookimpl__ = {"name": SETUP}'),
        ("changed_in_place",
         'def hook(item):\n    check(item)\n'
         'hook.__vellorand_hookimpl__ = {"name": "dormant"}\n',
         'hook.__vellorand_hookimpl__["name"] = SETUP'),
        ("empty_marker_filled",
         "def hook(item):\n    check(item)\n"
         "hook.__vellorand_hookimpl__ = {}\n",
         'hook.__vellorand_hookimpl__.update(name=SETUP)'),
        ("through_vars", "def hook(item):\n    check(item)\n",
         'vars(hook)["__vellorand_hookimpl__"] = {"name": SETUP}'),
        ("attributes_replaced", "def hook(item):\n    check(item)\n",
         'hook.__dict__ = {"__vellorand_hookimpl__": {"name": SETUP}}'),
        ("class", "class Hook:\n    def __init__(self, item):\n"
                  "        check(item)\n",
         'Hook.__vellorand_hookimpl__ = {"name": SETUP}'),
        ("instance", "class Hook:\n    def __call__(self, item):\n"
                     "        check(item)\n"
                     "hook = Hook()\n"
                     'hook.__name__ = "hook"\n',
         'hook.__vellorand_hookimpl__ = {"name": SETUP}'),
    ]

    def test_markers_set_on_values_the_module_holds(self):
        files = {}
        for case, setup, change in self.MARKED_WHILE_HELD:
            files[f"test_{case}.py"] = (
                "import vellorand\n"
                'SETUP = "vellorand_runtest_setup"\n'
                "def check(item):\n"
                f'    if item.name == "test_{case}_2_sees":\n'
                f'        vellorand.skip("seen by {case}")\n'
                f"{setup}"
                f"def test_{case}_1_changes():\n"
                f"    {change}\n"
                f"def test_{case}_2_sees():\n"
                '    raise AssertionError("marker not seen")\n')
        self.tree(files)
        result = self.run_vellorand(".", "-j", "1", "--json")
        self.assertEqual(result.status, 0, repr(result))
        outcomes = {r["full_name"]: r["output"]
                    for r in json.loads(result.out)["results"]}
        for case, _, _ in self.MARKED_WHILE_HELD:
            with self.subTest(case=case):
                self.assertEqual(outcomes[f"test_{case}_1_changes"], "")
                self.assertEqual(outcomes[f"test_{case}_2_sees"],
                                 f"skipped: seen by {case}")

    def test_specification_changed_in_place(self):
        self.tree({"test_spec.py": """
            import vellorand


            @vellorand.hookspec
            def my_hook():
                pass


            @vellorand.hookimpl(specname="my_hook")
            def impl():
                return 5


            def test_a():
                my_hook.__vellorand_hookspec__["firstresult"] = True


            def test_b():
                assert vellorand._call_hook("my_hook") == 5
            """})
        result = self.run_vellorand(".", "-j", "1")
        self.assertRun(result, 0, (
            f"ok {self.root}/test_spec.py:test_a\n"
            f"ok {self.root}/test_spec.py:test_b\n"
            "\nSummary: 2 passed, 0 failed\n"), "")


class HostileKeys(TreeTestCase):
    """A key in a function's or a class's attributes that a lookup of a
    hook marker compares with, and whose comparison drops what an earlier
    lookup found. Objects freed by the interpreter's debugging allocator
    (or, under AddressSanitizer, by the system's) are overwritten, so a
    read of one afterwards shows."""

    def test_keys_that_drop_what_was_found(self):
        self.tree({
            "test_function_key.py": """
                class Evil:
                    def __hash__(self):
                        return hash("__vellorand_hookimpl__")

                    def __eq__(self, other):
                        f.__dict__.pop("__vellorand_hookspec__", None)
                        return False


                class Marker(dict):
                    pass


                def f():
                    pass


                f.__vellorand_hookspec__ = Marker(name="f")
                f.__dict__[Evil()] = 1


                def test_a():
                    pass
                """,
            "test_class_key.py": """
                import warnings


                class Rebase:
                    def __hash__(self):
                        return hash("__vellorand_hookspec__")

                    def __eq__(self, other):
                        Hostile.__bases__ = (Other,)
                        return False


                class Other:
                    pass


                # More bases than the interpreter keeps tuples of for reuse.
                BASES = tuple(type(f"Base{n}", (), {}) for n in range(30))
                # Newer interpreters warn of a key that is no text.
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    Hostile = type("Hostile", BASES, {Rebase(): 1})


                def test_b():
                    pass
                """,
        })
        allocator = {"PYTHONMALLOC": os.environ.get("PYTHONMALLOC", "debug")}
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                result = self.run_vellorand(".", "-j", jobs, env=allocator)
                self.assertRun(result, 0, err="")
                self.assertEqual(sorted(result.out.splitlines()), [
                    "", "Summary: 2 passed, 0 failed",
                    f"ok {self.root}/test_class_key.py:test_b",
                    f"ok {self.root}/test_function_key.py:test_a"])


# A file of RegistrationRepeated: each change is made by one test, which
# then sets its event; the test after it waits for that, so that on two
# workers every later test starts after the change. test_9_sees fails
# unless the hook implementation that a fresh registration makes skips it.
def changing_file(setup, changes):
    lines = ["import threading", "import vellorand",
             textwrap.dedent(setup),
             f"CHANGED = [threading.Event() for _ in range({len(changes)})]"]
    for number, change in enumerate(changes, 1):
        lines += [f"def test_{number}a_changes():",
                  textwrap.indent(change, "    "),
                  f"    CHANGED[{number - 1}].set()",
                  f"def test_{number}b_waits():",
                  f"    assert CHANGED[{number - 1}].wait(30)"]
    lines += ["def test_9_sees():",
              '    raise AssertionError("the fresh registration\'s hook'
              ' did not run")', ""]
    return "\n".join(lines)


class RegistrationRepeated(TreeTestCase):
    """Registering a module again is skipped only where a fresh
    registration would change nothing: a test that changes what
    registration reads, though the namespace stays equal by `==`, is seen
    by the tests of its file after it. One and two workers."""

    # (case, the file's set-up, what tests change in turn, the skip reason)
    CASES = [
        # Once a global has been rebound, the namespace is compared with a
        # copy; the hook is then rebound to an equal instance.
        ("equal_but_distinct", """
            import dataclasses

            @dataclasses.dataclass
            class Hook:
                label: str
                run: object = dataclasses.field(compare=False)

                def __call__(self, item):
                    self.run(item)

            def make(run):
                hook = Hook("setup", run)
                hook.__name__ = "hook"
                return vellorand.hookimpl(
                    specname="vellorand_runtest_setup")(hook)

            def first(item):
                pass

            def second(item):
                if item.name == "test_9_sees":
                    vellorand.skip("the rebound hook ran")

            hook = make(first)
            counter = 0
            """,
         ["global counter\ncounter += 1", "global hook\nhook = make(second)"],
         "the rebound hook ran"),
        ("module_class_swapped", """
            import types

            helper = types.ModuleType("helper")

            class Hooked(types.ModuleType):
                def __getattr__(self, name):
                    if name == "__vellorand_hookimpl__":
                        return {"name": "vellorand_runtest_setup"}
                    raise AttributeError(name)

                def __call__(self, item):
                    if item.name == "test_9_sees":
                        vellorand.skip("the held module ran")
            """,
         ["helper.__class__ = Hooked"], "the held module ran"),
        # Implementations of one plugin run in the order of their names.
        ("renamed", """
            ORDER = []

            @vellorand.hookimpl(specname="vellorand_runtest_setup")
            def a_setup(item):
                ORDER.append("a")

            @vellorand.hookimpl(specname="vellorand_runtest_setup")
            def b_setup(item):
                ORDER[:] = ["b"]

            @vellorand.hookimpl(specname="vellorand_runtest_call")
            def check_order(item):
                if item.name == "test_9_sees" and ORDER == ["b", "a"]:
                    vellorand.skip("b ran before a")
            """,
         ['a_setup.__name__ = "z_setup"'], "b ran before a"),
    ]

    def test_a_change_that_registration_reads_is_seen(self):
        for case, setup, changes, reason in self.CASES:
            expected = {}
            for number in range(1, len(changes) + 1):
                expected[f"test_{number}a_changes"] = (True, "")
                expected[f"test_{number}b_waits"] = (True, "")
            expected["test_9_sees"] = (True, f"skipped: {reason}")
            for jobs in ("1", "2"):
                with self.subTest(case=case, jobs=jobs):
                    for path in self.tmp.iterdir():
                        path.unlink()
                    self.tree({f"test_{case}.py":
                               changing_file(setup, changes)})
                    result = self.run_vellorand(".", "-j", jobs, "--json")
                    self.assertEqual(result.status, 0, repr(result))
                    self.assertEqual(
                        {r["full_name"]: (r["passed"], r["output"])
                         for r in json.loads(result.out)["results"]},
                        expected)


if __name__ == "__main__":
    unittest.main()
