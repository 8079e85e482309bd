"""An error that ends a command says where it came from: after the "Error: "
line, a "Stack backtrace:" block with the Python traceback that names the
test or conftest file and its line."""

import re

from e2e_util import TreeTestCase, comparable

# How many frames a fold holds moves whenever the harness changes.
FOLD = re.compile(r"\(\d+ frames? of vellorand\)")


def folds_counted(text):
    return FOLD.sub("(N frames of vellorand)", text)

PASSING = {f"tests/test_{name}.py": f"def test_{name}():\n    pass\n"
           for name in ("alpha", "beta", "delta", "gamma")}


class ErrorBacktraceTest(TreeTestCase):
    def assertError(self, result, line):
        """The command failed with `line` and nothing on standard output;
        returns the backtrace without the harness's own frames."""
        self.assertRun(result, 1, "", f"Error: {line}\n")
        self.assertIsNotNone(result.backtrace, repr(result))
        self.assertTrue(
            result.backtrace.startswith("Traceback (most recent call last):\n"),
            repr(result))
        return comparable(result.backtrace.replace(self.root,
                                                               "ROOT") + "\n")

    def test_missing_module_of_one_file_among_many(self):
        self.tree({**PASSING, "tests/test_needs_yaml.py": """
            import os

            import no_such_module_here


            def test_load():
                pass
        """})
        line = "ModuleNotFoundError: No module named 'no_such_module_here'"
        for args in (("tests",), ("tests", "--json"), ("tests", "-j", "4")):
            with self.subTest(args=args):
                backtrace = self.assertError(self.run_vellorand(*args), line)
                self.assertIn(
                    '  File "ROOT/tests/test_needs_yaml.py", line 3, in '
                    '<module>\n    import no_such_module_here\n', backtrace)
                self.assertTrue(backtrace.endswith(line + "\n"), backtrace)

    def test_fixture_with_a_scope(self):
        self.tree({**PASSING, "tests/test_scoped.py": """
            import pytest


            @pytest.fixture(scope="module")
            def thing():
                return 1


            def test_thing(thing):
                assert thing == 1
        """})
        result = self.run_vellorand("tests")
        backtrace = self.assertError(
            result, "TypeError: _ensure_pytest_module.<locals>.fixture() got "
                    "an unexpected keyword argument 'scope'")
        self.assertIn(
            '  File "ROOT/tests/test_scoped.py", line 4, in <module>\n'
            '    @pytest.fixture(scope="module")\n', backtrace)

    def test_prefixed_error_keeps_its_backtrace(self):
        self.tree({**PASSING, "tests/conftest.py": """
            import vellorand


            def fail():
                raise RuntimeError("conftest broke")


            fail()
        """})
        for args in (("tests",), ("list", "tests"), ("list", "--markers",
                                                     "tests")):
            with self.subTest(args=args):
                backtrace = self.assertError(
                    self.run_vellorand(*args),
                    "Failed to run ignore_collect hook: RuntimeError: "
                    "conftest broke")
                self.assertIn(
                    '  File "ROOT/tests/conftest.py", line 8, in <module>\n'
                    '    fail()\n'
                    '  File "ROOT/tests/conftest.py", line 5, in fail\n'
                    '    raise RuntimeError("conftest broke")\n', backtrace)

    def test_notes_are_shown(self):
        self.tree({"test_noted.py": """
            error = ValueError("bad input")
            error.add_note("while reading test_noted.py")
            raise error


            def test_a():
                pass
        """})
        backtrace = self.assertError(self.run_vellorand(),
                                     "ValueError: bad input")
        self.assertTrue(backtrace.endswith(
            '  File "ROOT/test_noted.py", line 3, in <module>\n'
            '    raise error\n'
            'ValueError: bad input\n'
            'while reading test_noted.py\n'), backtrace)

    def test_runner_frames_fold_into_one_line(self):
        # What remains is the user's code: the harness's frames, and those
        # of the import machinery it runs files with, make one line each.
        self.tree({**PASSING, "tests/conftest.py": """
            def fail():
                raise RuntimeError("conftest broke")


            fail()
        """, "tests/test_torn.py": """
            def test_a():
                pass


            def teardown_module(module):
                raise KeyError("torn")
        """})
        cases = [
            (("tests",), "Failed to run ignore_collect hook: RuntimeError: "
             "conftest broke",
             '  File "ROOT/tests/conftest.py", line 5, in <module>\n'
             '    fail()\n'
             '  File "ROOT/tests/conftest.py", line 2, in fail\n'
             '    raise RuntimeError("conftest broke")\n'
             'RuntimeError: conftest broke\n'),
            (("-j", "2", "tests/test_torn.py"), "KeyError: 'torn'",
             '  File "ROOT/tests/test_torn.py", line 6, in teardown_module\n'
             '    raise KeyError("torn")\n'
             "KeyError: 'torn'\n"
             "while calling teardown_module of the test file "
             "ROOT/tests/test_torn.py\n"),
        ]
        for args, line, user_frames in cases:
            with self.subTest(args=args):
                if "tests" not in args:
                    (self.tmp / "tests" / "conftest.py").write_text("")
                backtrace = self.assertError(self.run_vellorand(*args), line)
                self.assertEqual(
                    folds_counted(backtrace),
                    "Traceback (most recent call last):\n"
                    "  (N frames of vellorand)\n" + user_frames)

    def test_only_runner_frames_keep_the_innermost(self):
        self.tree({**PASSING, "tests/conftest.py": """
            import vellorand


            @vellorand.hookimpl
            def vellorand_collection_modifyitems(config, items):
                items.append(object())
        """})
        result = self.run_vellorand("tests")
        line = "AttributeError: 'object' object has no attribute 'to_dict'"
        self.assertRun(result, 1, "", f"Error: {line}\n")
        lines = folds_counted(result.backtrace).splitlines()
        self.assertEqual(lines[0], "Traceback (most recent call last):")
        # Where comprehensions are inlined (3.12 on), the error is raised in
        # the entry's own frame and nothing is left to fold.
        self.assertIn(lines[1:-2], ([], ["  (N frames of vellorand)"]))
        self.assertRegex(lines[-2], r'^  File "vellorand_helper\.py", '
                                    r'line \d+, in \S+$')
        self.assertEqual(lines[-1], line)

    def test_patched_traceback_module_changes_nothing(self):
        # The block is formatted with what the traceback module held before
        # the first test or conftest file ran, whoever patches it later.
        patches = [
            'import sys\nsys.modules["traceback"] = None\n',
            'import traceback\ntraceback.format_exception = None\n',
            'import traceback\n'
            'traceback.format_exception = lambda *a, **k: ["patched\\n"]\n',
        ]
        broken = (
            'def fail():\n'
            '    error = KeyError("k")\n'
            '    error.add_note("noted")\n'
            '    raise error\n'
            'def test_patches():\n'
            '    PATCH\n'
            'def teardown_module(module):\n'
            '    fail()\n')
        for patch in patches:
            for where in ("conftest", "test"):
                with self.subTest(patch=patch, where=where):
                    in_test = patch.replace("\n", "; ") if where == "test" \
                        else "pass"
                    self.tree({
                        "conftest.py": patch if where == "conftest" else "",
                        "test_broken.py": broken.replace("PATCH", in_test)})
                    backtrace = self.assertError(self.run_vellorand(),
                                                 "KeyError: 'k'")
                    self.assertEqual(
                        folds_counted(backtrace),
                        'Traceback (most recent call last):\n'
                        '  (N frames of vellorand)\n'
                        '  File "ROOT/test_broken.py", line 8, in '
                        'teardown_module\n'
                        '    fail()\n'
                        '  File "ROOT/test_broken.py", line 4, in fail\n'
                        '    raise error\n'
                        "KeyError: 'k'\n"
                        'noted\n'
                        'while calling teardown_module of the test file '
                        'ROOT/test_broken.py\n')

    def test_failed_formatting_leaves_a_plain_backtrace(self):
        # Formatting reads source lines through linecache, which test code
        # can break: that costs the source lines, never the error line or
        # the frames.
        self.tree({
            "conftest.py": "import linecache\nlinecache.checkcache = None\n",
            "test_broken.py": (
                'def fail():\n'
                '    error = KeyError("k")\n'
                '    error.add_note("noted")\n'
                '    raise error\n'
                'fail()\n'
                'def test_a():\n'
                '    pass\n')})
        backtrace = self.assertError(self.run_vellorand(), "KeyError: 'k'")
        self.assertEqual(folds_counted(backtrace),
                         'Traceback (most recent call last):\n'
                         '  (N frames of vellorand)\n'
                         '  File "ROOT/test_broken.py", line 5, in <module>\n'
                         '  File "ROOT/test_broken.py", line 4, in fail\n'
                         "KeyError: 'k'\n"
                         'noted\n')

    def test_setup_and_teardown_functions_are_named(self):
        # A function of the test file called with arguments it does not
        # take leaves only the runner's frames; the note names it and its
        # file. The error line and the status stay as they were.
        cases = [
            ("test_torn.py", "def teardown_module():\n    pass\n",
             "TypeError: teardown_module() takes 0 positional arguments "
             "but 1 was given", "teardown_module"),
            ("test_torn.py", "def teardown_function():\n    pass\n",
             "TypeError: teardown_function() takes 0 positional arguments "
             "but 1 was given", "teardown_function"),
            ("test_class.py",
             "class TestA:\n"
             "    def teardown_method(self):\n"
             "        pass\n"
             "    def test_a(self):\n"
             "        pass\n",
             "TypeError: TestA.teardown_method() takes 1 positional argument "
             "but 2 were given", "TestA.teardown_method"),
            # Errors of a setup function that are a test's failure are
            # reported as such; one that ends the run is named.
            ("test_class.py",
             "import sys\n"
             "class TestA:\n"
             "    @classmethod\n"
             "    def setup_class(cls):\n"
             "        sys.exit(3)\n"
             "    def test_a(self):\n"
             "        pass\n",
             "SystemExit: 3", "TestA.setup_class"),
        ]
        for file, source, line, name in cases:
            for jobs in ("1", "2"):
                with self.subTest(name=name, jobs=jobs):
                    self.tree({f"tests/{file}":
                               "def test_a():\n    pass\n" + source})
                    backtrace = self.assertError(
                        self.run_vellorand("-j", jobs, f"tests/{file}"), line)
                    self.assertTrue(backtrace.endswith(
                        f"{line}\nwhile calling {name} of the test file "
                        f"ROOT/tests/{file}\n"), backtrace)
                    (self.tmp / "tests" / file).unlink()

    def test_errors_without_python_frames_have_no_backtrace(self):
        result = self.run_vellorand("missing")
        self.assertRun(result, 1, "", "Error: Path does not exist: missing\n")
        self.assertIsNone(result.backtrace)

    def test_unreadable_test_files_are_named(self):
        # Errors raised while a test file is read carry no frame of the
        # file itself: the note names it.
        cases = [
            (b"# caf\xe9\ndef test_a():\n    pass\n",
             "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in "
             "position 5: invalid continuation byte"),
            (b"def test_a():\n    pass\n\0\n",
             "SyntaxError: source code string cannot contain null bytes"),
        ]
        for source, line in cases:
            with self.subTest(line=line):
                self.tree({"tests/test_ok.py": "def test_ok():\n    pass\n"})
                (self.tmp / "tests" / "test_bad.py").write_bytes(source)
                for args in (("tests",), ("--collect-only", "tests")):
                    backtrace = self.assertError(self.run_vellorand(*args),
                                                 line)
                    self.assertTrue(backtrace.endswith(
                        f"{line}\nwhile reading the test file "
                        f"tests/test_bad.py\n"), backtrace)
