"""The markers, fixtures and fixtures-per-test listings through the built
vellorand."""

import unittest

from e2e_util import TreeTestCase

BUILTINS = [
    "capfd", "capfdbinary", "caplog", "capsys", "capsysbinary", "capteesys",
    "doctest_namespace", "monkeypatch", "record_property",
    "record_testsuite_property", "recwarn", "request", "subtests", "testdir",
    "tmp_path", "tmp_path_factory", "tmpdir", "tmpdir_factory",
    "vellorandconfig", "vellorander",
]

FIXTURE_FILE = """
    import pytest

    @pytest.fixture
    def tmp_path():
        return 1

    @pytest.fixture
    def alpha():
        return 1

    @pytest.fixture
    def _private():
        return 1

    class Helpers:
        @pytest.fixture
        def beta(self):
            return 1

        @pytest.fixture
        def _hidden(self):
            return 1

    def test_uses(alpha, tmp_path, _private, capsys, unknown):
        pass

    @pytest.mark.parametrize("x", [1, 2])
    def test_param(x, alpha):
        pass

    def test_none():
        pass

    def test_none():
        pass

    class TestK:
        def test_m(self, alpha, *, request):
            pass
"""


def lines(names):
    return "".join(name + "\n" for name in names)


def by_bytes(names):
    return sorted(names, key=lambda name: name.encode())


class Markers(TreeTestCase):
    def setUp(self):
        super().setUp()
        self.tree({
            "test_m.py": """
                import pytest

                @pytest.mark.slow
                def test_a(): pass

                @pytest.mark.slow
                @pytest.mark.\u00fcber
                def test_b(): pass

                @pytest.mark.db
                @pytest.mark.Zeta
                def test_c(): pass

                def test_plain(): pass
            """,
            "sub/test_n.py": """
                import pytest

                @pytest.mark.parametrize("x", [1, 2])
                def test_p(x): pass
            """,
        })

    def test_each_mark_once_in_byte_order(self):
        # By bytes: capitals first, letters beyond ASCII last.
        cases = [
            ((), ["Zeta", "db", "parametrize", "slow", "\u00fcber"]),
            (("-m", "slow"), ["slow", "\u00fcber"]),
            (("-m", "nothing"), []),
            (("-k", "test_c"), ["Zeta", "db"]),
            (("-k", "test_plain"), []),
            (("--ignore", "sub"), ["Zeta", "db", "slow", "\u00fcber"]),
            (("--ignore-glob", "*/test_m.py"), ["parametrize"]),
        ]
        for args, marks in cases:
            with self.subTest(args=args):
                result = self.run_vellorand("--markers", *args)
                self.assertRun(result, 0, lines(marks), "")

    def test_json_and_empty_directory(self):
        result = self.run_vellorand("list", "--markers", "--json", "-m", "db")
        self.assertRun(result, 0, '[\n  "Zeta",\n  "db"\n]\n', "")
        (self.tmp / "empty").mkdir()
        result = self.run_vellorand("--markers", "empty")
        self.assertRun(result, 0, "", "")
        result = self.run_vellorand("--markers", "--json", "empty")
        self.assertRun(result, 0, "[]\n", "")

    def test_collection_errors_end_the_listing(self):
        self.tree({"test_bad.py": "x = (\n"})
        result = self.run_vellorand("--markers")
        self.assertRun(result, 1, "", "Error: SyntaxError: '(' was never "
                                      "closed (test_bad.py, line 1)\n")


class Fixtures(TreeTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"test_fix.py": FIXTURE_FILE})

    def test_fixtures_of_a_file(self):
        public = by_bytes(["tmp_path", "alpha", "Helpers.beta", "beta",
                           "Helpers._hidden"] + BUILTINS)
        everything = by_bytes(public + ["_private", "_hidden"])
        # A file fixture named like a built-in one is listed twice, and the
        # capitalised class-qualified names come first.
        self.assertEqual(public[:3], ["Helpers._hidden", "Helpers.beta",
                                      "alpha"])
        self.assertEqual(public.count("tmp_path"), 2)
        cases = [
            (("--fixtures", "test_fix.py"), public),
            (("--fixtures", "-v", "test_fix.py"), everything),
            (("-vv", "--fixtures", "test_fix.py"), everything),
            # The subcommand never shows private names.
            (("-v", "list", "--fixtures", "test_fix.py"), public),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                result = self.run_vellorand(*args)
                self.assertRun(result, 0, lines(names), "")

    def test_file_without_fixtures_lists_the_builtins(self):
        self.tree({"test_bare.py": "def test_a(): pass\n"})
        result = self.run_vellorand("list", "--fixtures", "test_bare.py",
                                    "--json")
        self.assertRun(result, 0, "[\n" + ",\n".join(
            f'  "{name}"' for name in BUILTINS) + "\n]\n", "")

    def test_fixtures_per_test(self):
        quiet = ("test_uses: alpha, tmp_path, capsys\n"
                 "test_param: alpha\n"
                 "test_none: \n"
                 "test_none: \n"
                 "TestK.test_m: alpha\n")
        verbose = quiet.replace("tmp_path, capsys", "tmp_path, _private, "
                                                    "capsys")
        cases = [
            (("--fixtures-per-test", "test_fix.py"), quiet),
            (("--fixtures-per-test", "-v", "test_fix.py"), verbose),
            (("-v", "list", "--fixtures-per-test", "test_fix.py"), quiet),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_vellorand(*args), 0, out, "")

    def test_fixtures_per_test_json_and_empty(self):
        self.tree({"test_one.py": """
            def test_one(tmp_path):
                pass
        """, "test_empty.py": "x = 1\n"})
        result = self.run_vellorand("--fixtures-per-test", "--json",
                                    "test_one.py")
        self.assertRun(result, 0, """\
[
  {
    "test": "test_one",
    "fixtures": [
      "tmp_path"
    ]
  }
]
""", "")
        result = self.run_vellorand("--fixtures-per-test", "test_empty.py")
        self.assertRun(result, 0, "", "")
        result = self.run_vellorand("--fixtures-per-test", "--json",
                                    "test_empty.py")
        self.assertRun(result, 0, "[]\n", "")

    def test_the_path_is_read_as_one_file(self):
        self.tree({"test_bad.py": "x = (\n"})
        cases = [
            ((), "IsADirectoryError: [Errno 21] Is a directory: '.'"),
            (("missing.py",), "FileNotFoundError: [Errno 2] No such file or "
                              "directory: 'missing.py'"),
            (("test_bad.py",), "SyntaxError: '(' was never closed "
                               "(test_bad.py, line 1)"),
        ]
        for option in ("--fixtures", "--fixtures-per-test"):
            for args, err in cases:
                with self.subTest(option=option, args=args):
                    result = self.run_vellorand(option, *args)
                    self.assertRun(result, 1, "", "Error: " + err + "\n")


if __name__ == "__main__":
    unittest.main()
