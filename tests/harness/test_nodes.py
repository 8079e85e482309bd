"""Collection nodes, the option parser, the session configuration, reports."""

import contextlib
import io
import os
import pathlib
import sys
import tempfile
import types
import unittest

from harness_loader import TreeCase, load_harness

H = load_harness()


def build_collection_item(data, session=None, config=None):
    """The item of an item dictionary with its chain of nodes, in `session`
    (a new one when None), the file's layout looked at afresh."""
    return H._build_item_of(data, session, config, H._layout)


def dict_to_test_item(data):
    """The item of an item dictionary, built in the active session."""
    return H._active_items_of([data], H._layout)[0]


class NodeCase(TreeCase):
    def item(self, file, full_name, session_path=None, **extra):
        session = None
        if session_path is not None:
            session = H._build_session(H._build_config({}),
                                       self.root / session_path)
        data = {"file": str(self.root / file), "full_name": full_name}
        data.update(extra)
        return build_collection_item(data, session)


class NodeIdTest(NodeCase):
    def test_node_ids_and_dictionaries(self):
        self.tree("suite/pkg/__init__.py", "suite/pkg/test_cart.py",
                  "gap/__init__.py", "gap/plain/test_x.py",
                  "runpkg/__init__.py", "runpkg/test_y.py")
        root = str(self.root)
        # (file, full name, session path or None, expected node id,
        #  expected name)
        cases = [
            ("suite/pkg/test_cart.py", "TestCart.test_total[1]", "suite",
             f"{root}/suite::pkg::test_cart.py::TestCart::test_total::test_total",
             "test_total"),
            ("suite/pkg/test_cart.py", "test_free", "suite",
             f"{root}/suite::pkg::test_cart.py::test_free::test_free",
             "test_free"),
            ("gap/plain/test_x.py", "test_x", "gap",
             f"{root}/gap::test_x.py::test_x::test_x", "test_x"),
            ("runpkg/test_y.py", "test_y", "runpkg",
             f"{root}/runpkg::runpkg::test_y.py::test_y::test_y", "test_y"),
            ("gap/plain/test_x.py", "test_x", None,
             f"{root}/gap/plain::test_x.py::test_x::test_x", "test_x"),
            ("suite/pkg/test_cart.py", "A.B.c", "suite",
             f"{root}/suite::pkg::test_cart.py::A::B.c::B.c", "B.c"),
            ("suite/pkg/test_cart.py", "test_p[a.b[1]]", "suite",
             f"{root}/suite::pkg::test_cart.py::test_p::test_p", "test_p"),
        ]
        for file, full_name, session_path, nodeid, name in cases:
            with self.subTest(full_name, file=file):
                item = self.item(file, full_name, session_path,
                                 marks=["slow"], extra_keywords=["kw"])
                self.assertEqual(item.nodeid, nodeid)
                self.assertEqual(item.to_dict(), {
                    "file": str(self.root / file),
                    "name": name,
                    "full_name": full_name,
                    "marks": ["slow"],
                    "extra_keywords": ["kw"],
                })

    def test_session_without_path_names_every_id(self):
        self.tree("test_a.py")
        session = H._build_session(H._build_config({}))
        item = build_collection_item(
            {"file": str(self.root / "test_a.py"), "full_name": "test_a"},
            session)
        self.assertEqual(item.nodeid, "session::test_a.py::test_a::test_a")

    def test_chain_shape(self):
        self.tree("suite/pkg/__init__.py", "suite/pkg/test_cart.py")
        item = self.item("suite/pkg/test_cart.py", "A.B.c[0]", "suite")
        chain = item.listchain()
        self.assertEqual([type(node).__name__ for node in chain],
                         ["_Session", "_Package", "_Module", "_Class",
                          "_FunctionDefinition", "_Function"])
        session, package, module, cls, definition, _ = chain
        self.assertEqual(definition.full_name, "A.B.c")
        self.assertEqual(item.full_name, "A.B.c[0]")
        self.assertEqual(item.originalname, "c")
        self.assertEqual(package.path, self.root / "suite" / "pkg")
        for node in chain[2:]:
            self.assertEqual(node.path, self.root / "suite/pkg/test_cart.py")
        for parent, child in zip(chain, chain[1:]):
            self.assertEqual(parent.children, [child])
        for node in chain:
            self.assertIs(node.session, session)
            self.assertIs(node.config, session.config)
        self.assertIs(item.getparent(H._Collector), definition)
        self.assertIs(item.getparent(H._Package), package)
        self.assertIsNone(session.getparent(H._Node))

    def test_parameter_sets_get_separate_chains_with_equal_ids(self):
        self.tree("test_a.py")
        session = H._build_session(H._build_config({}), self.root)
        first, second = (
            build_collection_item({"file": str(self.root / "test_a.py"),
                                      "full_name": name}, session)
            for name in ("test_a[0]", "test_a[1]"))
        self.assertEqual(first.nodeid, second.nodeid)
        self.assertIsNot(first.parent, second.parent)
        self.assertEqual(len(session.children), 2)
        a, b = first.to_dict(), second.to_dict()
        self.assertEqual(a.pop("full_name"), "test_a[0]")
        self.assertEqual(b.pop("full_name"), "test_a[1]")
        self.assertEqual(a, b)

    def test_relative_and_linked_files_come_back_resolved(self):
        self.tree("real/test_a.py")
        os.symlink(self.root / "real", self.root / "link")
        cwd = os.getcwd()
        os.chdir(self.root)
        self.addCleanup(os.chdir, cwd)
        item = build_collection_item(
            {"file": "link/test_a.py", "full_name": "test_a"})
        self.assertEqual(item.to_dict()["file"],
                         str(self.root / "real" / "test_a.py"))
        self.assertEqual(item.session.name, str(self.root / "real"))

    def test_missing_keys_raise_before_anything_joins_the_session(self):
        session = H._build_session(H._build_config({}), self.root)
        for data in ({"full_name": "test_a"}, {"file": "test_a.py"}):
            with self.subTest(data=data):
                with self.assertRaises(KeyError):
                    build_collection_item(data, session)
                self.assertEqual(session.children, [])

    def test_items_join_the_active_session(self):
        self.tree("test_a.py")
        H._ensure_vellorand_module()
        vellorand = sys.modules["vellorand"]
        data = {"file": str(self.root / "test_a.py"), "full_name": "test_a"}
        saved = {name: getattr(vellorand, name)
                 for name in ("_active_session", "_active_config")
                 if hasattr(vellorand, name)}

        def restore():
            for name in ("_active_session", "_active_config"):
                if name in saved:
                    setattr(vellorand, name, saved[name])
                elif hasattr(vellorand, name):
                    delattr(vellorand, name)
        self.addCleanup(restore)
        restore_names = [n for n in ("_active_session", "_active_config")
                         if hasattr(vellorand, n)]
        for name in restore_names:
            delattr(vellorand, name)

        alone = dict_to_test_item(data)
        self.assertEqual(alone.session.name, str(self.root))
        self.assertEqual(alone.config._values, {})

        config = H._build_config({"verbose": 2})
        vellorand._active_config = config
        vellorand._active_session = H._build_session(config, "/")
        item = dict_to_test_item(data)
        self.assertIs(item.session, vellorand._active_session)
        self.assertIs(item.config, config)
        self.assertEqual(item.nodeid, "/::test_a.py::test_a::test_a")


class NotedItemTest(NodeCase):
    def test_noted_items_answer_and_build_as_built_ones(self):
        # Noting items instead of building them must change neither the
        # dictionaries that go back to the driver nor the tree they make.
        self.tree("pkg/__init__.py", "pkg/test_a.py", "real/test_b.py")
        os.symlink(self.root / "real", self.root / "link")
        cwd = os.getcwd()
        os.chdir(self.root)
        self.addCleanup(os.chdir, cwd)
        items = [
            {"file": "pkg/test_a.py", "name": "x", "full_name": "test_a[1]",
             "marks": ["slow", "slow"], "extra_keywords": ["k", "test_a[1]"]},
            {"file": "link/test_b.py", "name": "x",
             "full_name": "TestB.test_m[0]", "marks": [],
             "extra_keywords": []},
            {"file": str(self.root / "pkg" / "test_a.py"),
             "full_name": "test_c"},
            {"file": "pkg//./test_a.py", "full_name": ""},
            # Extra keywords as collection from source gives them.
            {"file": "pkg/test_a.py", "name": "test_p", "full_name": "test_p",
             "marks": [], "extra_keywords": ["test_p"]},
            {"file": "pkg/test_a.py", "name": "TestK.test_m[1]",
             "full_name": "TestK.test_m[1]", "marks": ["db", "slow"],
             "extra_keywords": ["test_m[1]", "TestK", "TestK.test_m[1]",
                                "db", "slow"]},
            {"file": "pkg/test_a.py", "name": "TestK.test_n",
             "full_name": "TestK.test_n", "marks": ["db", "slow"],
             "extra_keywords": ["test_n", "TestK", "TestK.test_n", "db",
                                "slow"]},
            # The files interleave again, as tests of one name in many files
            # do in name order: notes like earlier ones, after others.
            {"file": "link/test_b.py", "name": "test_p",
             "full_name": "test_p", "marks": [], "extra_keywords": ["test_p"]},
            {"file": "pkg/test_a.py", "name": "test_q", "full_name": "test_q",
             "marks": ["slow", "slow"], "extra_keywords": ["k", "test_q"]},
            {"file": "link/test_b.py", "name": "test_q",
             "full_name": "test_q", "marks": [], "extra_keywords": ["test_q"]},
        ]
        H._ensure_vellorand_module()
        vellorand = sys.modules["vellorand"]
        saved = getattr(vellorand, "_active_session", None)
        self.addCleanup(setattr, vellorand, "_active_session", saved)

        def shape(node):
            children = getattr(node, "children", [])
            here = (type(node).__name__, node.name, node.nodeid,
                    str(node.path), tuple(getattr(node, "own_markers", ())),
                    tuple(getattr(node, "extra_keywords", ())),
                    tuple(node.keywords))
            return (here, [shape(child) for child in children])

        results = []
        for noted in (False, True):
            session = H._build_session(H._build_config({}), self.root)
            vellorand._active_session = session
            if noted:
                answers = H._note_collected_items([dict(d) for d in items])
            else:
                answers = [dict_to_test_item(dict(d)).to_dict()
                           for d in items]
            results.append((answers, shape(session)))
        self.assertEqual(results[1], results[0])
        self.assertEqual(results[0][0][1]["file"],
                         str(self.root / "real" / "test_b.py"))


class NotedItemLayoutTest(NodeCase):
    def test_noted_items_stand_as_the_tree_was_when_noted(self):
        # Package files written after an item was noted, and before it was
        # built, are not in its chain; an item noted after them has them.
        self.tree("pkg/test_a.py")
        H._ensure_vellorand_module()
        vellorand = sys.modules["vellorand"]
        saved = getattr(vellorand, "_active_session", None)
        self.addCleanup(setattr, vellorand, "_active_session", saved)
        session = H._build_session(H._build_config({}), self.root)
        vellorand._active_session = session
        path = str(self.root / "pkg" / "test_a.py")
        [before] = H._note_run_items(H._layout(path), [("test_a", ["slow"])])
        self.tree("pkg/__init__.py")
        [after] = H._note_run_items(H._layout(path), [("test_a", [])])
        self.assertIsNone(before.node)
        self.assertEqual(
            [[type(node).__name__ for node in H._noted_item_node(item).listchain()]
             for item in (before, after)],
            [["_Session", "_Module", "_FunctionDefinition", "_Function"],
             ["_Session", "_Package", "_Module", "_FunctionDefinition",
              "_Function"]])
        self.assertEqual(before.node.own_markers, ["slow"])


class PackageChainTest(NodeCase):
    def test_chain_stops_at_the_first_directory_without_init(self):
        self.tree("a/__init__.py", "a/b/c/__init__.py", "a/b/c/d/__init__.py",
                  "a/b/c/d/test_x.py", "a/b/init_dir/__init__.py/keep",
                  "a/b/init_dir/test_y.py")
        session = H._build_session(None)
        cases = [
            ("a/b/c/d/test_x.py", ["c", "d"]),
            ("a/b/init_dir/test_y.py", []),  # a directory named __init__.py
            ("a/b/c/d/missing.py", ["c", "d"]),
        ]
        for file, names in cases:
            with self.subTest(file):
                before = list(session.children)
                packages = H._layout(self.root / file).node_location()[3]
                innermost, created = H._attach_package_chain(packages,
                                                             session)
                self.assertEqual([p.name for p in created], names)
                self.assertIs(innermost, created[-1] if created else session)
                if created:
                    self.assertEqual(session.children, before + [created[0]])
                    self.assertEqual(created[-1].nodeid,
                                     "session::" + "::".join(names))


class NodeTest(unittest.TestCase):
    def test_fields_come_from_the_parent_unless_given(self):
        config = H._build_config({"x": 1})
        own = H._build_config({})
        root = H._Node("root", path="/r", config=config)
        child = H._Node("child", parent=root)
        given = H._Node("given", parent=root, path="/elsewhere", config=own)
        self.assertEqual((root.nodeid, child.nodeid, given.nodeid),
                         ("root", "root::child", "root::given"))
        self.assertEqual(child.path, pathlib.Path("/r"))
        self.assertEqual(child.fspath, "/r")
        self.assertIs(child.config, config)
        self.assertIs(child.session, root)
        self.assertEqual(given.path, pathlib.Path("/elsewhere"))
        self.assertIs(given.config, own)
        self.assertIsNone(H._Node("bare").fspath)
        self.assertIsNone(H._Node("bare").config)

    def test_node_id_is_fixed_at_construction(self):
        root = H._Node("root")
        child = H._Node("child", parent=root)
        child.name = "renamed"
        root.name = "renamed root"
        self.assertEqual(H._Node("grandchild", parent=child).nodeid,
                         "root::child::grandchild")
        with self.assertRaises(AttributeError):
            child.nodeid = "other"
        unnamed_parent = types.SimpleNamespace(nodeid="", path=None,
                                               config=None, session=None)
        self.assertEqual(H._Node("n", parent=unnamed_parent).nodeid, "n")

    def test_from_parent(self):
        config = H._build_config({})
        module = H._Module("test_a.py", path="/t/test_a.py", config=config)
        item = H._Function.from_parent(module, name="test_a", marks=["m"])
        self.assertIs(item.parent, module)
        self.assertIs(item.config, config)
        self.assertEqual(item.own_markers, ["m"])
        self.assertEqual(module.children, [])
        with self.assertRaises(TypeError):
            H._Function.from_parent(module, name="x", config=config)

    def test_item_fields(self):
        marks = ["slow"]
        item = H._Function("test_a", marks=marks, extra_keywords=["kw", "slow"])
        marks.append("changed")
        self.assertEqual(item.own_markers, ["slow"])
        self.assertIs(item.marks, item.own_markers)
        self.assertEqual(list(item.keywords), ["kw", "slow"])
        self.assertEqual((item.full_name, item.originalname),
                         ("test_a", "test_a"))
        self.assertEqual(item.user_properties, [])
        self.assertEqual(item.to_dict()["file"], "")
        definition = H._FunctionDefinition("d")
        self.assertEqual(definition.full_name, "d")

    def test_add_marker(self):
        class Named:
            name = "by_name"

        def function_marker():
            pass

        class Nameless:
            name = ""
            __name__ = ""

            def __str__(self):
                return "by_str"

        H._ensure_vellorand_module()
        mark = sys.modules["vellorand"].mark
        # (marker, marks before, marks after)
        cases = [
            ("slow", ["slow"], ["slow"]),
            ("slow", ["fast"], ["fast", "slow"]),
            (Named(), [], ["by_name"]),
            (function_marker, [], ["function_marker"]),
            (Nameless(), [], ["by_str"]),
            (mark.flaky(reruns=2), [], ["flaky"]),
            (mark.flaky, [], ["marker"]),
        ]
        for marker, before, after in cases:
            with self.subTest(marker=marker, before=before):
                item = H._Function("test_a", marks=before,
                                   extra_keywords=before)
                item.add_marker(marker)
                self.assertEqual(item.to_dict()["marks"], after)
                self.assertEqual(item.to_dict()["extra_keywords"], after)
                self.assertTrue(all(item.keywords[name] for name in after))

    def test_collect_answers_a_copy_of_the_children(self):
        parent = H._Collector("parent")
        child = H._Node("child", parent=parent)
        twin = H._Node("child", parent=parent)
        parent.children.extend([child, twin])
        collected = parent.collect()
        collected.clear()
        self.assertEqual(parent.children, [child, twin])

    def test_session(self):
        with tempfile.TemporaryDirectory() as scratch:
            linked = pathlib.Path(scratch) / "link"
            os.symlink(scratch, linked)
            session = H._build_session("config", linked)
            self.assertEqual(session.name, os.path.realpath(scratch))
            self.assertEqual(session.path, linked)
            self.assertEqual(session.nodeid, session.name)
        self.assertEqual(session.testscollected, 0)
        self.assertIsNone(session.parent)
        self.assertIs(session.session, session)
        self.assertEqual(session.config, "config")

    def test_path_given_as_text_reads_as_a_path(self):
        session = H._build_session("config", "some/where/")
        self.assertEqual(vars(session)["path"], "some/where/")
        self.assertIs(type(session.path), pathlib.PosixPath)
        self.assertEqual(session.path, pathlib.Path("some/where"))
        self.assertIs(session.path, session.path)
        child = H._Node("child", session)
        self.assertIs(child.path, session.path)
        # What users set is kept as they set it.
        session.path = "plain text"
        self.assertEqual(session.path, "plain text")
        self.assertIs(type(session.path), str)
        del session.path
        with self.assertRaises(AttributeError):
            session.path
        self.assertIsNone(H._build_session("config").path)


class ParserAndConfigTest(unittest.TestCase):
    def test_parser_records_options_in_first_added_order(self):
        parser = H._Parser()
        self.assertIsNone(parser.addoption("--b", default=1))
        parser.addoption("--a", action="store_true", help="A")
        parser.addoption("--b", default=2)
        self.assertEqual(parser.options, {
            "--b": {"action": "store", "default": 2, "help": None},
            "--a": {"action": "store_true", "default": None, "help": "A"},
        })
        for call in (lambda: parser.addoption("--c", "-c"),
                     lambda: parser.addoption("--c", dest="c")):
            with self.assertRaises(TypeError):
                call()

    def test_getoption(self):
        config = H._build_config({"--my-opt": 1, "my_opt": 2, "only_norm": 3,
                                  "none": None, "fast_mode": 4})
        cases = [
            ("--my-opt", 9, 1),
            ("my-opt", 9, 2),
            ("--only-norm", 9, 3),
            ("none", 9, None),
            ("--fast-mode", 9, 4),
            ("missing", 5, 5),
            ("missing", None, None),
        ]
        for name, default, expected in cases:
            with self.subTest(name):
                self.assertEqual(config.getoption(name, default), expected)

    def test_option_namespace_is_a_snapshot(self):
        values = {"verbose": 1, "not-an-identifier": 2}
        config = H._build_config(values)
        values["verbose"] = 9
        option = config.option
        self.assertEqual(option.verbose, 1)
        self.assertEqual(getattr(option, "not-an-identifier"), 2)
        option.verbose = 5
        self.assertEqual(config.getoption("verbose"), 1)
        self.assertIsNot(config.option, option)

    def test_config_building(self):
        for values in (None, {}):
            with self.subTest(values=values):
                self.assertEqual(H._build_config(values)._values, {})
        self.assertIsInstance(H._build_config({}), H._SessionConfig)
        self.assertEqual(H._SessionConfig.__name__, "_Config")

    def test_addinivalue_line(self):
        config = H._build_config({})
        config.addinivalue_line("markers", "slow: slow tests")
        config.addinivalue_line("markers", "fast")
        self.assertEqual(config._ini, {"markers": ["slow: slow tests", "fast"]})


class ReportTest(unittest.TestCase):
    def test_outcome_and_longrepr(self):
        # (passed, failed, skipped, output, longrepr, outcome, longrepr after)
        cases = [
            (True, False, False, "", "", "passed", ""),
            (False, False, True, "skipped: x", "", "skipped", "skipped: x"),
            (False, True, False, "tb", "", "failed", "tb"),
            (False, False, False, "o", "", "failed", "o"),
            (True, False, True, "o", "", "passed", "o"),
            (False, True, False, "o", "own", "failed", "own"),
        ]
        for passed, failed, skipped, output, longrepr, outcome, shown in cases:
            with self.subTest(passed=passed, failed=failed, skipped=skipped):
                report = H._Report("call", passed, failed, skipped, output,
                                   longrepr)
                self.assertEqual((report.outcome, report.longrepr),
                                 (outcome, shown))
                self.assertEqual((report.when, report.passed, report.failed,
                                  report.skipped),
                                 ("call", passed, failed, skipped))
        made = H._make_report("call", False, True, False, "tb")
        self.assertEqual((made.outcome, made.longrepr), ("failed", "tb"))

    def test_call_info(self):
        error = ValueError("x")
        self.assertEqual(vars(H._CallInfo("call")),
                         {"when": "call", "excinfo": None})
        self.assertIs(H._CallInfo("call", error).excinfo, error)

    def test_terminal_reporter_prints_and_records_text(self):
        reporter = H._TerminalReporter()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            reporter.write_line(3)
            reporter.write_line("two words")
        self.assertEqual(out.getvalue(), "3\ntwo words\n")
        self.assertEqual(reporter.lines, ["3", "two words"])


if __name__ == "__main__":
    unittest.main()
