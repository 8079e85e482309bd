"""Collection from source: test names, ids, marks, fixture listings, the parse
cache, and the keyword and mark expressions."""

import ast
import os
import pathlib
import tempfile
import textwrap
import unittest

from harness_loader import entry, load_harness

# The built-in fixture names, which every listing ends with, sorted.
BUILTINS = sorted(load_harness()._BUILTIN_FIXTURES)


class SourceTestCase(unittest.TestCase):
    def setUp(self):
        self.harness = load_harness()
        self._dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def write(self, source, name="test_file.py"):
        path = self.root / name
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        return str(path)

    def discover(self, source):
        return entry("discover", self.write(source))


class DiscoverTests(SourceTestCase):
    # (source, [(name, marks)]) in the order discover must give them.
    CASES = [
        ("list literal of three gives three ids", """
            import pytest
            @pytest.mark.parametrize("x", [1, 2, 3])
            def test_a(x): pass
            """, [("test_a[0]", ["parametrize"]), ("test_a[1]", ["parametrize"]),
                  ("test_a[2]", ["parametrize"])]),
        ("tuple literal gives the plain name", """
            import pytest
            @pytest.mark.parametrize("x", (1, 2, 3))
            def test_a(x): pass
            """, [("test_a", ["parametrize"])]),
        ("parametrize on another receiver gives ids but no mark", """
            @other.parametrize("x", [1])
            def test_a(x): pass
            """, [("test_a[0]", [])]),
        ("empty list is passed over for the next decorator", """
            @mark.parametrize("x", [])
            @mark.parametrize("y", [1, 2])
            def test_a(x, y): pass
            """, [("test_a[0]", ["parametrize", "parametrize"]),
                  ("test_a[1]", ["parametrize", "parametrize"])]),
        ("first non-empty list decides, no cross product", """
            @mark.parametrize("x", [1, 2])
            @mark.parametrize("y", [1, 2, 3])
            def test_a(x, y): pass
            """, [("test_a[0]", ["parametrize", "parametrize"]),
                  ("test_a[1]", ["parametrize", "parametrize"])]),
        ("forms that give no ids", """
            @x.parametrize("a")
            @x.parametrize("a", argvalues=[1])
            @x.parametrize(argnames="a", argvalues=[1])
            @x.parametrize("a", values)
            @x.parametrize("a", make())
            @x.parametrize("a", [v for v in range(3)])
            @x.parametrize
            @parametrize("a", [1, 2])
            def test_a(a): pass
            """, [("test_a", [])]),
        ("a starred element is one id", """
            @x.parametrize("a", [*rest, 1])
            def test_a(a): pass
            """, [("test_a[0]", []), ("test_a[1]", [])]),
        ("only top-level plain functions count", """
            async def test_async(): pass
            if True:
                def test_in_if(): pass
            try:
                def test_in_try(): pass
            except Exception:
                pass
            def test_outer():
                def test_inner(): pass
            def helper(): pass
            test_assigned = lambda: None
            """, [("test_outer", [])]),
        ("a name defined twice gives its tests twice", """
            def test_a(): pass
            def test_b(): pass
            def test_a(): pass
            """, [("test_a", []), ("test_b", []), ("test_a", [])]),
        ("mark decorator forms", """
            import pytest, vellorand
            from pytest import mark
            @mark.a
            @pytest.mark.b
            @vellorand.mark.c(1, k=2)
            @mark.d()()
            @mark.fixture
            @other.mark.no1
            @mark.e.no2
            @pytest.no3
            @vellorand.no4
            @no5
            @pm.mark.no6
            @pytest.mark
            def test_a(): pass
            """, [("test_a", ["a", "b", "c", "d", "fixture"])]),
        ("method marks come before class marks", """
            from vellorand import mark
            @mark.slow
            class TestK:
                @mark.db
                def test_m(self): pass
                @mark.parametrize("v", [1, 2])
                def test_p(self, v): pass
            """, [("TestK.test_m", ["db", "slow"]),
                  ("TestK.test_p[0]", ["parametrize", "slow"]),
                  ("TestK.test_p[1]", ["parametrize", "slow"])]),
        ("only Test classes and their direct test_ methods", """
            class Helper:
                def test_x(self): pass
            class TestA(Base):
                async def test_async(self): pass
                def helper(self): pass
                if True:
                    def test_in_if(self): pass
                class TestNested:
                    def test_n(self): pass
                def test_real(self): pass
            class Test:
                def test_bare_prefix(self): pass
            """, [("TestA.test_real", []), ("Test.test_bare_prefix", [])]),
    ]

    def test_names_and_marks(self):
        for label, source, expected in self.CASES:
            with self.subTest(label):
                found = self.discover(source)
                self.assertEqual([(t["name"], t["marks"]) for t in found], expected)
                for test in found:
                    self.assertEqual(list(test), ["name", "marks", "extra_keywords"])

    def test_extra_keywords(self):
        found = self.discover("""
            from vellorand import mark
            @mark.slow
            class TestK:
                @mark.db
                @mark.db
                def test_m(self): pass
                @mark.parametrize("v", [1])
                def test_p(self, v): pass
            @mark.fast
            @mark.parametrize("v", [1])
            def test_f(v): pass
            """)
        # Each name once, in the order of first appearance: the test's own
        # name, its class, both joined, then the marks.
        extras = {t["name"]: t["extra_keywords"] for t in found}
        self.assertEqual(extras["TestK.test_m"],
                         ["test_m", "TestK", "TestK.test_m", "db", "slow"])
        self.assertEqual(extras["TestK.test_p[0]"],
                         ["test_p[0]", "TestK", "TestK.test_p[0]",
                          "parametrize", "slow"])
        self.assertEqual(extras["test_f[0]"],
                         ["test_f[0]", "fast", "parametrize"])

    def test_extra_keywords_that_repeat_a_name(self):
        # A mark named like the test or its class is not listed twice.
        self.assertEqual(
            self.harness._extract_extra_keywords("test_a", "TestK",
                                      ["test_a", "TestK", "slow", "slow"]),
            ["test_a", "TestK", "TestK.test_a", "slow"])

    def test_path_object_is_accepted(self):
        path = self.write("def test_a(): pass\n")
        self.assertEqual(entry("discover", pathlib.Path(path))[0]["name"], "test_a")


class FixtureListingTests(SourceTestCase):
    def test_list_fixtures(self):
        cases = [
            ("no fixtures gives the built-ins", "def test_a(): pass\n", []),
            ("a file fixture named like a built-in is listed twice", """
                import pytest
                @pytest.fixture
                def tmp_path(): pass
                """, ["tmp_path"]),
            ("fixture decorator forms, duplicates kept", """
                import pytest, vellorand
                from vellorand import fixture, mark
                @fixture
                def a(): pass
                @pytest.fixture(scope="module")
                def b(): pass
                @vellorand.fixture
                def c(): pass
                @mark.fixture
                def d(): pass
                @pytest.mark.fixture()
                def e(): pass
                @other.fixture
                def no1(): pass
                @pytest.mark.fixture.x
                def no2(): pass
                async def no3(): pass
                @fixture
                def a(): pass
                """, ["a", "b", "c", "d", "e", "a"]),
            ("methods of any class, qualified then bare", """
                from vellorand import fixture
                @fixture
                def shared(): pass
                class Helper:
                    @fixture
                    def shared(self): pass
                    def plain(self): pass
                class TestX:
                    @fixture
                    def res(self): pass
                """, ["shared", "Helper.shared", "shared", "TestX.res", "res"]),
        ]
        for label, source, own in cases:
            with self.subTest(label):
                self.assertEqual(entry("list_fixtures", self.write(source)), own + BUILTINS)

    def test_fixtures_per_test(self):
        cases = [
            ("parameter kinds, classes, no ids", """
                from vellorand import fixture, mark
                @fixture
                def db(): pass
                @fixture
                def x(): pass
                def test_kinds(tmp_path, unknown, x, *, request): pass
                def test_posonly(capsys, /, db, *args, **kwargs): pass
                @mark.parametrize("db", [1, 2])
                def test_param(db): pass
                class TestC:
                    def test_m(self, monkeypatch): pass
                class Other:
                    def test_no(self, db): pass
                """, [
                {"name": "test_kinds", "fixtures": ["tmp_path", "x"]},
                {"name": "test_posonly", "fixtures": ["db"]},
                {"name": "test_param", "fixtures": ["db"]},
                {"name": "TestC.test_m", "fixtures": ["monkeypatch"]},
            ]),
            ("self is listed once a fixture of that name is known", """
                from vellorand import fixture
                class Helper:
                    @fixture
                    def self(self): pass
                class TestD:
                    def test_self(self, tmp_path): pass
                """, [{"name": "TestD.test_self", "fixtures": ["self", "tmp_path"]}]),
        ]
        for label, source, expected in cases:
            with self.subTest(label):
                self.assertEqual(entry("fixtures_per_test", self.write(source)), expected)


class ReadErrorTests(SourceTestCase):
    def test_unreadable_sources_raise_every_time(self):
        def file(name, data):
            (self.root / name).write_bytes(data)
            return str(self.root / name)

        missing = str(self.root / "missing.py")
        broken = file("broken.py", b"def test_a(:\n")
        # Every error names the file: the parser's and the file system's in
        # their filename, the others in a note, which leaves their text
        # alone. A NUL byte is a SyntaxError whatever the interpreter's
        # version (older ones raise ValueError from the parser).
        cases = [
            (missing, FileNotFoundError, "filename"),
            (str(self.root), IsADirectoryError, "filename"),
            (file("latin.py", b"def test_a():\n    return '\xe9'\n"),
             UnicodeDecodeError, "note"),
            (file("ascii.py", b"# coding: ascii\nx = '\xe9'\n"),
             UnicodeDecodeError, "note"),
            (file("unknown.py", b"# coding: no-such-codec\n"),
             SyntaxError, "note"),
            (file("bom_latin.py",
                  b"\xef\xbb\xbf# coding: latin-1\nx = 1\n"),
             SyntaxError, "note"),
            (file("nul.py", b"def test_a(): pass\n\x00\n"),
             SyntaxError, "note"),
            (broken, SyntaxError, "filename"),
        ]
        for function in ("discover", "list_fixtures", "fixtures_per_test"):
            for path, error, named_by in cases:
                for attempt in range(2):
                    with self.subTest(function=function, path=path, attempt=attempt):
                        with self.assertRaises(error) as caught:
                            entry(function, path)
                        raised = caught.exception
                        self.assertIs(type(raised), error)
                        notes = getattr(raised, "__notes__", [])
                        if named_by == "filename":
                            self.assertEqual(raised.filename, path)
                            self.assertEqual(notes, [])
                        else:
                            self.assertNotIn(path, str(raised))
                            self.assertEqual(
                                notes, [f"while reading the test file {path}"])
        with self.assertRaises(SyntaxError) as caught:
            entry("discover", str(self.root / "nul.py"))
        self.assertEqual(str(caught.exception),
                         "source code string cannot contain null bytes")

    def test_default_listing_path_is_a_directory(self):
        cwd = os.getcwd()
        os.chdir(self.root)
        try:
            with self.assertRaises(IsADirectoryError):
                entry("list_fixtures", ".")
        finally:
            os.chdir(cwd)

    @unittest.skipIf(os.geteuid() == 0, "root reads every file")
    def test_permission_denied(self):
        path = pathlib.Path(self.write("def test_a(): pass\n"))
        path.chmod(0)
        with self.assertRaises(PermissionError):
            entry("discover", str(path))


class SourceEncodingTests(SourceTestCase):
    def test_files_are_decoded_as_the_interpreter_decodes_them(self):
        # (label, bytes of the file, the text of the skip reason, or the
        # exception type). The reason is read at run time from the source.
        body = b"@mark.skip(reason='caf\xe9')\ndef test_a(): pass\n"
        utf8_body = body.replace(b"\xe9", b"\xc3\xa9")
        cases = [
            ("plain UTF-8", utf8_body, "caf\u00e9"),
            ("byte-order mark", b"\xef\xbb\xbf" + utf8_body, "caf\u00e9"),
            ("mark and UTF-8 declaration",
             b"\xef\xbb\xbf# coding: utf-8\n" + utf8_body, "caf\u00e9"),
            ("declaration on the first line",
             b"# -*- coding: latin-1 -*-\n" + body, "caf\u00e9"),
            ("declaration below a shebang",
             b"#!/usr/bin/env python3\n# vim: set fileencoding=latin-1 :\n"
             + body, "caf\u00e9"),
            ("declaration below a blank line",
             b"\n# coding=cp1252\n" + body.replace(b"caf\xe9", b"\x80"),
             "\u20ac"),
            ("Windows line ends", b"# coding: latin-1\r\n"
             + body.replace(b"\n", b"\r\n"), "caf\u00e9"),
            ("declaration below code counts for nothing",
             b"import os\n# coding: latin-1\n" + body, UnicodeDecodeError),
            ("declaration on the third line counts for nothing",
             b"#\n#\n# coding: latin-1\n" + body, UnicodeDecodeError),
            ("the word outside a comment", b"coding = 'latin-1'\n" + body,
             UnicodeDecodeError),
        ]
        for index, (label, data, expected) in enumerate(cases):
            with self.subTest(label):
                path = self.root / f"test_enc{index}.py"
                path.write_bytes(data)
                if isinstance(expected, str):
                    found = entry("discover", str(path))
                    self.assertEqual([(t["name"], t["marks"]) for t in found],
                                     [("test_a", ["skip"])])
                    marks = entry("_source_index", str(path)).marks("test_a")
                    self.assertEqual(marks[0]["kwargs"], {"reason": expected})
                else:
                    with self.assertRaises(expected):
                        entry("discover", str(path))


class PathTextTests(unittest.TestCase):
    def test_path_texts_take_the_form_pathlib_gives_them(self):
        # Error messages and syntax errors name the file in that form.
        harness = load_harness()
        for text in ["a.py", "./a.py", "a//b/./c.py", "a/b/", "/", "//",
                     "///", "//srv/x.py", "///srv/x.py", "", ".", "./",
                     "../a/../b.py", "a/./.", " spaced /x .py",
                     "/srv/tests/test_a.py", "tests/.hidden/a.py", "a/b.",
                     ".a.py", "a/..b/c.py", "/x/..", "a.b/c"]:
            with self.subTest(text=text):
                self.assertEqual(harness._normal_path_text(text),
                                 str(pathlib.Path(text)))


class ParseCacheTests(SourceTestCase):
    def names(self, path):
        return [t["name"] for t in entry("discover", path)]

    def test_edits_are_seen(self):
        path = self.write("def test_a(): pass\n")
        self.assertEqual(self.names(path), ["test_a"])
        self.assertIs(self.harness._parse_source_file(path),
                      self.harness._parse_source_file(path))

        # Same size, new modification time.
        pathlib.Path(path).write_text("def test_b(): pass\n", encoding="utf-8")
        stat = os.stat(path)
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000))
        self.assertEqual(self.names(path), ["test_b"])
        self.assertEqual(entry("fixtures_per_test", path), [{"name": "test_b", "fixtures": []}])

        # Same modification time, new size.
        mtime = os.stat(path).st_mtime_ns
        pathlib.Path(path).write_text(
            "from vellorand import fixture\n@fixture\ndef f(): pass\n"
            "def test_c(f): pass\n", encoding="utf-8")
        os.utime(path, ns=(mtime, mtime))
        self.assertEqual(self.names(path), ["test_c"])
        self.assertEqual(entry("list_fixtures", path), ["f"] + BUILTINS)

        # Broken, then mended again.
        pathlib.Path(path).write_text("def test_(:\n", encoding="utf-8")
        with self.assertRaises(SyntaxError):
            self.names(path)
        pathlib.Path(path).write_text("def test_d(): pass\n", encoding="utf-8")
        self.assertEqual(self.names(path), ["test_d"])

    def test_replaced_file_and_relative_path(self):
        path = self.write("def test_a(): pass\n")
        self.assertEqual(self.names(path), ["test_a"])
        other = self.root / "other.py"
        other.write_text("def test_z(): pass\n", encoding="utf-8")
        stat = os.stat(path)
        os.utime(other, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        os.replace(other, path)
        self.assertEqual(self.names(path), ["test_z"])

        cwd = os.getcwd()
        os.chdir(self.root)
        try:
            self.assertEqual(self.names("test_file.py"), ["test_z"])
        finally:
            os.chdir(cwd)

    def test_listing_copies_are_independent(self):
        path = self.write("def test_a(): pass\n")
        first = entry("list_fixtures", path)
        first.append("junk")
        self.assertEqual(entry("list_fixtures", path), BUILTINS)


class MarkInfoTests(unittest.TestCase):
    def info(self, decorator_source):
        node = ast.parse(f"@{decorator_source}\ndef f(): pass\n").body[0].decorator_list[0]
        return load_harness()._extract_mark_info(node)

    def test_mark_records(self):
        cases = [
            ("mark.slow", {"name": "slow", "args": [], "kwargs": {}}),
            ("pytest.mark.skipif(True, reason='r')",
             {"name": "skipif", "args": [True], "kwargs": {"reason": "r"}}),
            ("vellorand.mark.filterwarnings('error', category=DeprecationWarning)",
             {"name": "filterwarnings", "args": ["error"],
              "kwargs": {"category": DeprecationWarning}}),
            ("mark.skipif(sys.platform == 'win32', reason=why)",
             {"name": "skipif", "args": [None], "kwargs": {"reason": None}}),
            ("mark.x(*rest, (1, 'a'), {'k': [2]}, -3, None, **extra)",
             {"name": "x", "args": [None, (1, "a"), {"k": [2]}, -3, None], "kwargs": {}}),
            ("mark.x(str.upper, os.sep, len.no_such, ValueError.__name__, f())",
             {"name": "x", "args": [str.upper, None, None, "ValueError", None],
              "kwargs": {}}),
            ("mark.x()(7)", {"name": "x", "args": [7], "kwargs": {}}),
            ("fixture", None),
            ("other.mark.x(1)", None),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(self.info(source), expected)


class ExpressionTests(unittest.TestCase):
    def test_match_keyword(self):
        cases = [
            (None, "test_a", [], True),
            ("", "test_a", [], True),
            ("SLOW", "test_a", ["slow"], True),
            ("slow", "test_a", ["db"], False),
            ("slow and", "test_a", ["slow"], False),
            ("test_a", "test_a[1]", [], True),
            ("test_a[1]", "test_a[1]", [], False),
            ("AND", "test_band", [], True),
            ("not slow", "test_a", [], True),
            ("a and not (b or c)", "test_a", [], True),
            ("  \ttest_a", "test_a", [], True),
            ("True", "x", [], True),
            ("not False and x", "x", [], True),
            ("TestK.test_m", "TestK.test_m", [], False),
            ("test_a == test_b", "test_x", [], True),
            ("test_a != test_b", "test_a", [], True),
            ("x or x in y", "x", [], True),
            ("x in y", "x", [], False),
        ]
        for expr, name, extras, expected in cases:
            with self.subTest(expr=expr, name=name, extras=extras):
                self.assertIs(entry("match_keyword", expr, name, extras), expected)

    def test_match_markexpr(self):
        cases = [
            (None, ["slow"], True),
            ("", [], True),
            ("not slow", [], True),
            ("not slow", ["slow"], False),
            ("slow or db", ["db"], True),
            ("slow and db", ["db"], False),
            ("Slow", ["slow"], False),
            ("slo", ["slow"], False),
            ("(slow", ["slow"], False),
        ]
        for expr, marks, expected in cases:
            with self.subTest(expr=expr, marks=marks):
                self.assertIs(entry("match_markexpr", expr, marks), expected)

    def test_only_plain_logic_is_evaluated(self):
        # Each of these holds a name that matches, so only the form of the
        # expression can make it fail.
        unsafe = [
            "().__class__.__base__.__subclasses__()",
            "slow.__class__",
            "slow()",
            "slow[0]",
            "[slow]",
            "(lambda: slow)()",
            "[slow for slow in (1,)]",
            "(slow := True)",
            "slow + slow",
            "-slow",
            "slow if slow else slow",
            "'slow'",
            "1 and slow",
            "not None",
            "not 0",
            "f'{slow}'",
            "__import__('os').system('false')",
        ]
        for expr in unsafe:
            with self.subTest(expr):
                self.assertIs(entry("match_keyword", expr, "test_slow", ["slow"]), False)
                self.assertIs(entry("match_markexpr", expr, ["slow", "os", "f"]), False)

    def test_bad_arguments_do_not_raise(self):
        self.assertIs(entry("match_keyword", "a", None, None), False)
        self.assertIs(entry("match_markexpr", "a", None), False)
        self.assertIs(entry("match_keyword", "a\x00", "a", []), False)
        self.assertIs(entry("match_keyword", "not " * 100000 + "a", "a", []), False)

    def test_extract_terms(self):
        self.assertEqual(load_harness()._extract_terms("not slow and AND[1] or x_2.y"),
                         {"not", "slow", "and", "AND", "or", "x_2", "y"})


if __name__ == "__main__":
    unittest.main()
