"""Collection through the built vellorand: the walk, the ignore rules, the
conftest hooks that take part, selection by expression, ordering and the
errors that end a collection."""

import ctypes
import json
import os
import subprocess
import unittest

from e2e_util import TreeTestCase, write_tree

# A tree with a test function in every kind of place the walk can reach.
# Every test has a name of its own, so a listing shows which files came in.
WALK_TREE = {
    "conftest.py": "",
    "test_top.py": "def test_top(): pass\n",
    "notes.txt": "def test_txt(): pass\n",
    "test_upper.PY": "def test_upper(): pass\n",
    ".py": "def test_hidden_no_ext(): pass\n",
    "..py": "def test_dotdot(): pass\n",
    "test_dir/helper.py": "def test_helper(): pass\n",
    "tests/__init__.py": "",
    "tests/test_a.py": "def test_a(): pass\n",
    "tests/slow.py": "def test_slowfile(): pass\n",
    "tests/slow/test_x.py": "def test_x(): pass\n",
    "tests/slowness/test_y.py": "def test_y(): pass\n",
    "tests/__pycache__/cached.py": "def test_cached(): pass\n",
    ".venv/lib/site.py": "def test_venv(): pass\n",
}

# name -> file below the root ".", in the order of the sorted listing.
ALL_BELOW_DOT = [
    ("./tests/test_a.py", "test_a"),
    ("./tests/__pycache__/cached.py", "test_cached"),
    ("./..py", "test_dotdot"),
    ("./test_dir/helper.py", "test_helper"),
    ("./tests/slow.py", "test_slowfile"),
    ("./test_top.py", "test_top"),
    ("./.venv/lib/site.py", "test_venv"),
    ("./tests/slow/test_x.py", "test_x"),
    ("./tests/slowness/test_y.py", "test_y"),
]


def listing(pairs):
    return "".join(f"{file}:{name}\n" for file, name in pairs)


def without(pairs, *names):
    return [(f, n) for f, n in pairs if n not in names]


def only(pairs, *names):
    return [(f, n) for f, n in pairs if n in names]


def below_tests(pairs, root="tests"):
    """The pairs below ./tests, as walked from `root`, which names tests."""
    joint = "" if root.endswith("/") else "/"
    return [(root + joint + f[len("./tests/"):], n) for f, n in pairs
            if f.startswith("./tests/")]


class WalkAndIgnoreRules(TreeTestCase):
    def setUp(self):
        super().setUp()
        self.tree(WALK_TREE)

    def check(self, args, expected):
        result = self.run_vellorand("--collect-only", *args)
        self.assertRun(result, 0, listing(expected), "")

    def test_relative_ignore_paths(self):
        cases = [
            ((), ALL_BELOW_DOT),
            (("--ignore", "tests/slow"), without(ALL_BELOW_DOT, "test_x")),
            (("--ignore", "tests/slow/"), without(ALL_BELOW_DOT, "test_x")),
            (("--ignore", "tests//slow"), without(ALL_BELOW_DOT, "test_x")),
            (("--ignore", "./tests/slow"), ALL_BELOW_DOT),
            # Neither names a component of the part below the root.
            (("--ignore", "."), ALL_BELOW_DOT),
            (("--ignore", ""), ALL_BELOW_DOT),
            (("--ignore", "tests", "--ignore", ".venv"),
             only(ALL_BELOW_DOT, "test_dotdot", "test_helper", "test_top")),
            (("tests",), below_tests(ALL_BELOW_DOT)),
            (("tests", "--ignore", "slow"),
             below_tests(without(ALL_BELOW_DOT, "test_x"))),
            (("tests", "--ignore", "tests/slow"), below_tests(ALL_BELOW_DOT)),
            (("tests/", "--ignore", "slow"),
             below_tests(without(ALL_BELOW_DOT, "test_x"), "tests/")),
            # A root that names a file has nothing below it to compare.
            (("tests/slow/test_x.py", "--ignore", "slow"),
             [("tests/slow/test_x.py", "test_x")]),
            (("tests/slow/test_x.py", "--ignore", "tests/slow/test_x.py"),
             [("tests/slow/test_x.py", "test_x")]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.check(args, expected)

    def test_absolute_ignore_paths(self):
        root = str(self.tmp)
        cases = [
            (("tests", "--ignore", f"{root}/tests/slow"),
             below_tests(ALL_BELOW_DOT)),
            ((f"{root}/tests", "--ignore", f"{root}/tests/slow"),
             below_tests(without(ALL_BELOW_DOT, "test_x"), f"{root}/tests")),
            ((f"{root}/tests/slow/test_x.py", "--ignore", f"{root}/tests"),
             []),
            ((f"{root}/tests/slow/test_x.py", "--ignore", f"{root}/tests/sl"),
             [(f"{root}/tests/slow/test_x.py", "test_x")]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.check(args, expected)

    def test_ignore_globs_match_the_whole_walked_path(self):
        cases = [
            (("*.py",), []),
            (("test_*.py",), ALL_BELOW_DOT),
            (("**/test_*.py",),
             only(ALL_BELOW_DOT, "test_cached", "test_dotdot",
                  "test_slowfile", "test_venv")),
            (("tests/*",), ALL_BELOW_DOT),
            (("./tests/*", "*/.venv/*"),
             only(ALL_BELOW_DOT, "test_dotdot", "test_helper", "test_top")),
            (("**/slow/**",), without(ALL_BELOW_DOT, "test_x")),
            (("./{tests,test_dir}/**", "**/.venv/**"),
             only(ALL_BELOW_DOT, "test_dotdot", "test_top")),
            (("*/[!t]*",), only(ALL_BELOW_DOT, "test_a", "test_top")),
        ]
        for globs, expected in cases:
            args = [a for g in globs for a in ("--ignore-glob", g)]
            with self.subTest(globs=globs):
                self.check(args, expected)

    def test_roots_that_hold_no_tests(self):
        for root in ("notes.txt", "test_upper.PY", "tests/__init__.py"):
            with self.subTest(root=root):
                self.check((root,), [])

    def test_roots_that_do_not_exist(self):
        # A mistyped path ends every action that walks it, so that it
        # cannot pass for a suite without tests.
        roots = ("tsets/", "missing/test_a.py", "test_top.py/test_a.py",
                 "tests/slow/../nowhere")
        actions = (("--collect-only",), ("--collect-only", "--json"),
                   ("-j", "1"), ("--json",), ("list",), ("list", "--markers"),
                   ("list", "--markers", "--json"))
        for root in roots:
            for action in actions:
                with self.subTest(root=root, action=action):
                    if action[0] == "list":
                        args = (*action, root)
                    else:
                        args = (root, *action)
                    result = self.run_vellorand(*args)
                    self.assertRun(result, 1, "",
                                   f"Error: Path does not exist: {root}\n")


def without_permission_override():
    """A preexec function under which vellorand cannot read what permission
    bits deny it: run as root, it drops the capabilities that override them
    from the bounding set, which vellorand's exec then leaves it without.
    None when no such step is needed."""
    if os.geteuid() != 0:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2

    def drop():
        for capability in (cap_dac_override, cap_dac_read_search):
            if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")
    return drop


class UnreadableRoots(TreeTestCase):
    def test_a_root_that_cannot_be_read_is_an_error_below_it_is_skipped(self):
        self.tree({"test_top.py": "def test_top(): pass\n",
                   "locked/test_in.py": "def test_in(): pass\n",
                   "locked/sub/test_deep.py": "def test_deep(): pass\n"})
        os.chmod(self.tmp / "locked", 0)
        denied = "Permission denied (os error 13)"
        cases = [
            # root, arguments, status, standard output, standard error
            ("locked", ("-j", "1"), 1, "",
             f"Error: Path cannot be read: locked: {denied}\n"),
            ("locked", ("--collect-only", "--json"), 1, "",
             f"Error: Path cannot be read: locked: {denied}\n"),
            ("locked/sub", ("list", "--markers"), 1, "",
             f"Error: Path cannot be read: locked/sub: {denied}\n"),
            ("locked/test_in.py", ("--collect-only",), 1, "",
             f"Error: Path cannot be read: locked/test_in.py: {denied}\n"),
            # Below the root, what cannot be read is passed over.
            (".", ("--collect-only",), 0, "./test_top.py:test_top\n", ""),
        ]
        try:
            for root, args, status, out, err in cases:
                with self.subTest(root=root, args=args):
                    args = (*args, root) if args[0] == "list" else (root, *args)
                    try:
                        result = self.run_vellorand(
                            *args, preexec_fn=without_permission_override())
                    except subprocess.SubprocessError as error:
                        self.skipTest(f"permission bits cannot be made to "
                                      f"bind here: {error}")
                    self.assertRun(result, status, out, err)
        finally:
            # So that the scratch tree can be removed.
            os.chmod(self.tmp / "locked", 0o700)


class LinksAndNames(TreeTestCase):
    def test_links_below_the_root_are_not_followed(self):
        self.tree({"real/test_r.py": "def test_r(): pass\n",
                   "sub/test_s.py": "def test_s(): pass\n"})
        os.symlink("../real/test_r.py", self.tmp / "sub/test_link.py")
        os.symlink("../real", self.tmp / "sub/linked_dir")
        os.symlink("real", self.tmp / "rootlink")
        os.symlink("real/test_r.py", self.tmp / "test_filelink.py")
        cases = [
            ("sub", [("sub/test_s.py", "test_s")]),
            ("rootlink", [("rootlink/test_r.py", "test_r")]),
            ("test_filelink.py", [("test_filelink.py", "test_r")]),
        ]
        for root, expected in cases:
            with self.subTest(root=root):
                result = self.run_vellorand("--collect-only", root)
                self.assertRun(result, 0, listing(expected), "")

    def test_fifos_are_never_opened(self):
        # Reading a FIFO would block the collection for good.
        self.tree({"sub/test_s.py": "def test_s(): pass\n"})
        os.mkfifo(self.tmp / "sub/test_fifo.py")
        for root, expected in (("sub", [("sub/test_s.py", "test_s")]),
                               ("sub/test_fifo.py", [])):
            with self.subTest(root=root):
                result = self.run_vellorand("--collect-only", root,
                                            timeout=30)
                self.assertRun(result, 0, listing(expected), "")

    def test_file_names_that_are_not_utf8_are_passed_over(self):
        self.tree({"test_ok.py": "def test_ok(): pass\n"})
        bad_dir = os.path.join(os.fsencode(self.tmp), b"dir_\xff")
        os.mkdir(bad_dir)
        for name in (b"test_\xfe.py", os.path.join(bad_dir, b"test_in.py")):
            with open(os.path.join(os.fsencode(self.tmp), name), "wb") as f:
                f.write(b"def test_bad(): pass\n")
        result = self.run_vellorand("--collect-only")
        self.assertRun(result, 0, "./test_ok.py:test_ok\n", "")


class Hooks(TreeTestCase):
    def test_ignore_hook_drops_files_and_sees_the_configuration(self):
        self.tree({
            "conftest.py": """
                import vellorand

                @vellorand.hookimpl
                def vellorand_ignore_collect(path, config):
                    if path.name == "test_never.py":
                        return True
                    return (path.name == "test_verbose.py"
                            and config.getoption("verbose") > 0)
            """,
            "test_never.py": "def test_never(): pass\n",
            "test_verbose.py": "def test_verbose(): pass\n",
            "test_kept.py": "def test_kept(): pass\n",
        })
        result = self.run_vellorand("--collect-only")
        self.assertRun(result, 0,
                       "./test_kept.py:test_kept\n"
                       "./test_verbose.py:test_verbose\n", "")
        result = self.run_vellorand("--collect-only", "-v")
        self.assertRun(result, 0, "./test_kept.py:test_kept\n", "")

    def test_ignore_hook_configuration_has_its_own_twelve_keys(self):
        self.tree({
            "conftest.py": """
                import vellorand

                @vellorand.hookimpl
                def vellorand_ignore_collect(path, config):
                    if path.name == "test_a.py":
                        print(vars(config.option))
            """,
            "test_a.py": "def test_a(): pass\n",
        })
        values = {
            "k_expr": "test_a or nothing", "m_expr": "not slow",
            "exitfirst": True, "maxfail": 0, "jobs": 3,
            "ignore_glob": ["*.txt"], "collect_only": True, "quiet": True,
            "verbose": 2, "strict": True, "strict_markers": True,
            "strict_config": True}
        result = self.run_vellorand(
            "--collect-only", "-k", "test_a or nothing", "-m", "not slow",
            "-x", "--maxfail", "0", "-j", "3", "--ignore", "skipped",
            "--ignore-glob", "*.txt", "--capture", "tee-sys", "-q", "-vv",
            "--strict", "--strict-markers", "--strict-config",
            env={"PYTHONUNBUFFERED": "1"})
        self.assertRun(result, 0, f"{values!r}\n./test_a.py:test_a\n", "")

    def test_collect_file_hook_supplies_tests_without_parsing(self):
        self.tree({
            "sub/conftest.py": """
                import vellorand

                @vellorand.hookimpl
                def vellorand_collect_file(path, parent):
                    if path.name == "test_custom.py":
                        return [{"name": "custom_two", "marks": ["m2"],
                                 "extra_keywords": ["extra"]},
                                {"name": "custom_one", "marks": ("m1",),
                                 "extra_keywords": []}]
                    if path.name == "test_empty.py":
                        return []
                    return None
            """,
            "sub/test_custom.py": "this is not python (\n",
            "sub/test_empty.py": "also not python (\n",
            "sub/test_plain.py": "def test_plain(): pass\n",
        })
        cases = [
            ((), [("./sub/test_custom.py", "custom_one"),
                  ("./sub/test_custom.py", "custom_two"),
                  ("./sub/test_plain.py", "test_plain")]),
            (("-m", "m1"), [("./sub/test_custom.py", "custom_one")]),
            (("-k", "extra"), [("./sub/test_custom.py", "custom_two")]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = self.run_vellorand("--collect-only", *args)
                self.assertRun(result, 0, listing(expected), "")


class Errors(TreeTestCase):
    def check_error(self, files, args, err, where="."):
        """Writes files (text, or bytes as they are) below `where` and
        expects the collection to end with `err`."""
        root = self.tmp / where
        root.mkdir(parents=True, exist_ok=True)
        write_tree(root, {k: v for k, v in files.items()
                          if isinstance(v, str)})
        for rel, data in files.items():
            if isinstance(data, bytes):
                (root / rel).write_bytes(data)
        result = self.run_vellorand("--collect-only", *args, cwd=root)
        self.assertRun(result, 1, "", "Error: " + err + "\n")

    def test_errors_that_end_a_collection(self):
        hook = """
            import vellorand

            @vellorand.hookimpl
            def vellorand_collect_file(path, parent):
                return RESULT
        """
        cases = [
            ("syntax error",
             {"test_bad.py": "x = (\n"},
             "SyntaxError: '(' was never closed (test_bad.py, line 1)"),
            ("not utf-8",
             {"test_latin.py": b"# caf\xe9\n"},
             "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in "
             "position 5: invalid continuation byte"),
            ("raising conftest",
             {"conftest.py": "raise RuntimeError('boom')\n",
              "test_ok.py": "def test_ok(): pass\n"},
             "Failed to run ignore_collect hook: RuntimeError: boom"),
            ("raising ignore hook",
             {"conftest.py": """
                 import vellorand

                 @vellorand.hookimpl
                 def vellorand_ignore_collect(path, config):
                     raise ValueError("no " + path.name)
             """},
             "Failed to run ignore_collect hook: ValueError: no conftest.py"),
            ("marks as text",
             {"conftest.py": hook.replace(
                 "RESULT",
                 '[{"name": "t", "marks": "slow", "extra_keywords": []}]')},
             "TypeError: Can't extract `str` to `Vec`"),
            ("name as number",
             {"conftest.py": hook.replace(
                 "RESULT", '[{"name": 1, "marks": [], "extra_keywords": []}]')},
             "TypeError: 'int' object cannot be converted to 'PyString'"),
            ("missing key",
             {"conftest.py": hook.replace(
                 "RESULT", '[{"name": "t", "extra_keywords": []}]')},
             "KeyError: missing key 'marks' in discovery dictionary"),
        ]
        for label, files, err in cases:
            with self.subTest(label):
                self.check_error(files, (), err, where=label.replace(" ", "_"))

    def test_collector_returning_non_dicts(self):
        self.check_error({
            "conftest.py": """
                import vellorand

                class Collector:
                    def collect(self):
                        return [{"name": "t", "marks": [],
                                 "extra_keywords": []}, 7]

                @vellorand.hookimpl
                def vellorand_collect_file(path, parent):
                    return Collector()
            """,
        }, (), "Python discovery item was not a dict: 'int' object cannot be "
               "converted to 'PyDict'")

    def test_bad_ignore_globs(self):
        reasons = [
            ("[a", "unclosed character class; missing ']'"),
            ("[z-a]", "invalid range; 'z' > 'a'"),
            ("a}", "unopened alternate group; missing '{' (maybe escape '}' "
                   "with '[}]'?)"),
            ("{a,b", "unclosed alternate group; missing '}' (maybe escape '{' "
                     "with '[{]'?)"),
            ("tests\\", "dangling '\\'"),
        ]
        self.tree({"test_a.py": "def test_a(): pass\n"})
        for pattern, reason in reasons:
            with self.subTest(pattern=pattern):
                # The first bad pattern decides, also below a missing path.
                for root in (".", "missing"):
                    result = self.run_vellorand(
                        "--collect-only", root, "--ignore-glob", "*.txt",
                        "--ignore-glob", pattern, "--ignore-glob", "[")
                    self.assertRun(
                        result, 1, "",
                        f"Error: Invalid ignore-glob pattern {pattern}: "
                        f"error parsing glob '{pattern}': {reason}\n")

    def test_deeply_nested_ignore_globs(self):
        self.tree({"test_a.py": "def test_a(): pass\n",
                   "test_b.py": "def test_b(): pass\n"})
        depth = 40000
        kept = self.run_vellorand(
            "--collect-only", "--ignore-glob",
            "{" * depth + "**/test_a.py" + "}" * depth)
        self.assertRun(kept, 0, "./test_b.py:test_b\n", "")

        unclosed = "{" * depth + "a" + "}" * (depth - 1)
        refused = self.run_vellorand("--collect-only", "--ignore-glob",
                                     unclosed)
        self.assertRun(
            refused, 1, "",
            f"Error: Invalid ignore-glob pattern {unclosed}: error parsing "
            f"glob '{unclosed}': unclosed alternate group; missing '}}' "
            "(maybe escape '{' with '[{]'?)\n")


# Conftest text that, once the ignore hook has imported it, puts stand-ins
# for harness functions in place, so the driver's own handling of what they
# answer shows. Each body sees the call's `args` and the `original`.
STAND_IN_HEADER = """
import vellorand_helper


class SubList(list):
    pass


class StorageOnly(dict):
    def __getitem__(self, key):
        raise KeyError(key)
"""


def stand_in_conftest(bodies):
    text = STAND_IN_HEADER
    for name, body in bodies.items():
        text += (f"\n\ndef _{name}(*args, original=vellorand_helper.{name}):\n"
                 f"    {body}\n\n"
                 f"vellorand_helper.{name} = _{name}\n")
    return text


SELECTION_FILE = """
    import pytest

    @pytest.mark.slow
    def test_slow_one(): pass

    def test_plain(): pass

    @pytest.mark.db
    def test_db(): pass
"""


class HarnessEntries(TreeTestCase):
    def stand_in(self, **bodies):
        self.tree({"conftest.py": stand_in_conftest(bodies),
                   "test_sel.py": SELECTION_FILE})

    def test_keyword_then_mark_expression_item_by_item(self):
        self.stand_in(
            match_keyword="print('keyword', *args[:2])\n"
                          "    return original(*args)",
            match_markexpr="print('mark', *args)\n"
                           "    return original(*args)")
        kept = "./test_sel.py:test_slow_one\n"
        cases = [
            ((), "", "./test_sel.py:test_db\n./test_sel.py:test_plain\n" +
             kept),
            (("-k", "not plain", "-m", "slow"),
             "keyword not plain test_slow_one\n"
             "mark slow ['slow']\n"
             "keyword not plain test_plain\n"
             "keyword not plain test_db\n"
             "mark slow ['db']\n", kept),
            (("-k", "", "-m", "slow"),
             "keyword  test_slow_one\n"
             "mark slow ['slow']\n"
             "keyword  test_plain\n"
             "mark slow []\n"
             "keyword  test_db\n"
             "mark slow ['db']\n", kept),
            (("-m", "slow"),
             "mark slow ['slow']\nmark slow []\nmark slow ['db']\n", kept),
        ]
        for args, calls, out in cases:
            with self.subTest(args=args):
                result = self.run_vellorand("--collect-only", *args,
                                            env={"PYTHONUNBUFFERED": "1"})
                self.assertRun(result, 0, calls + out, "")

    def test_answers_of_the_wrong_kind(self):
        cases = [
            ("match_keyword", "raise RuntimeError('boom')", ("-k", "x"),
             "Failed to run keyword matcher: RuntimeError: boom"),
            ("match_keyword", "return 1", ("-k", "x"),
             "Failed to run keyword matcher: TypeError: 'int' object cannot "
             "be converted to 'PyBool'"),
            ("match_markexpr", "return None", ("-m", "x"),
             "Failed to run mark expression matcher: TypeError: 'NoneType' "
             "object cannot be converted to 'PyBool'"),
            # The stand-in answers from the second candidate on.
            ("should_ignore_collect", "return 0", (),
             "Failed to run ignore_collect hook: TypeError: 'int' object "
             "cannot be converted to 'PyBool'"),
            ("discover_with_hooks", "return ()", (),
             "Python discovery returned unexpected value: 'tuple' object "
             "cannot be converted to 'PyList'"),
            ("discover_with_hooks", "return [{}, ['t']]", (),
             "Python discovery item was not a dict: 'list' object cannot be "
             "converted to 'PyDict'"),
        ]
        for name, body, args, err in cases:
            with self.subTest(name=name, body=body):
                self.stand_in(**{name: body})
                result = self.run_vellorand("--collect-only", *args)
                self.assertRun(result, 1, "", "Error: " + err + "\n")

    def test_list_and_dict_subclasses_are_read_from_their_storage(self):
        self.stand_in(discover_with_hooks="""return SubList([StorageOnly(
        name="t", marks=("m",), extra_keywords=["e"], other=1)])""")
        result = self.run_vellorand("list", "--json", "test_sel.py")
        self.assertRun(result, 0, """\
[
  {
    "file": "test_sel.py",
    "name": "t",
    "full_name": "t",
    "marks": [
      "m"
    ],
    "extra_keywords": [
      "e"
    ]
  }
]
""", "")


class SelectionAndOrder(TreeTestCase):
    SELECTION_TREE = {
        "test_sel.py": """
            import pytest

            @pytest.mark.slow
            def test_slow_one(): pass

            @pytest.mark.db
            def test_db(): pass

            def test_plain(): pass

            class TestGroup:
                @pytest.mark.slow
                def test_in_class(self): pass
        """,
    }

    def test_keyword_and_mark_expressions(self):
        self.tree(self.SELECTION_TREE)
        everything = ["TestGroup.test_in_class", "test_db", "test_plain",
                      "test_slow_one"]
        cases = [
            (("-k", ""), everything),
            (("-m", ""), everything),
            (("-k", "slow"), ["TestGroup.test_in_class", "test_slow_one"]),
            (("-k", "SLOW"), ["TestGroup.test_in_class", "test_slow_one"]),
            (("-k", "not slow"), ["test_db", "test_plain"]),
            (("-k", "group"), ["TestGroup.test_in_class"]),
            (("-k", "slow and"), []),
            (("-m", "slow"), ["TestGroup.test_in_class", "test_slow_one"]),
            (("-m", "Slow"), []),
            (("-m", "not slow"), ["test_db", "test_plain"]),
            (("-m", "slow or db"),
             ["TestGroup.test_in_class", "test_db", "test_slow_one"]),
            (("-k", "test_slow_one or test_db", "-m", "not db"),
             ["test_slow_one"]),
            (("-k", "plain", "-m", "db"), []),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                result = self.run_vellorand("--collect-only", *args)
                self.assertRun(result, 0,
                               listing(("./test_sel.py", n) for n in names),
                               "")

    def test_sorted_by_full_name_bytes(self):
        self.tree({
            "test_sort.py": """
                import pytest

                def test_a(): pass

                class TestA:
                    def test_a(self): pass

                @pytest.mark.parametrize("x", list(range(11)))
                def test_b(x): pass

                @pytest.mark.parametrize("x", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                               10, 11])
                def test_c(x): pass

                def test_B(): pass

                def test_\u00e9(): pass

                def test_z(): pass
            """,
        })
        # By bytes, "]" comes after the digits: test_c[10] before test_c[1];
        # the UTF-8 bytes of a letter beyond ASCII come after every ASCII one.
        names = (["TestA.test_a", "test_B", "test_a", "test_b"] +
                 ["test_c[0]", "test_c[10]", "test_c[11]", "test_c[1]"] +
                 [f"test_c[{i}]" for i in range(2, 10)] +
                 ["test_z", "test_\u00e9"])
        result = self.run_vellorand("--collect-only")
        self.assertRun(result, 0,
                       listing(("./test_sort.py", n) for n in names), "")

    def test_equal_names_keep_walk_order(self):
        files = {f"d{i}/test_same.py": "def test_same(): pass\n"
                 for i in range(6)}
        files["d3/test_other.py"] = "def test_same(): pass\n"
        self.tree(files)
        walked = walk_order(self.tmp)
        expected = [("./" + rel, "test_same") for rel in walked
                    if rel.endswith(".py")]
        result = self.run_vellorand("--collect-only")
        self.assertRun(result, 0, listing(expected), "")


def walk_order(root):
    """Paths below root in the order the file system lists them, each
    directory's contents right after it."""
    out = []

    def visit(directory, prefix):
        with os.scandir(directory) as entries:
            for entry in entries:
                rel = prefix + entry.name
                out.append(rel)
                if entry.is_dir(follow_symlinks=False):
                    visit(entry.path, rel + "/")

    visit(root, "")
    return out


class Output(TreeTestCase):
    def test_empty_collections(self):
        self.tree({"notes.txt": "", "conftest.py": ""})
        self.assertRun(self.run_vellorand("--collect-only"), 0, "", "")
        self.assertRun(self.run_vellorand("--collect-only", "--json"), 0,
                       "[]\n", "")
        self.assertRun(self.run_vellorand("list", "--json", "."), 0,
                       "[]\n", "")
        self.assertRun(self.run_vellorand("list", "--markers"), 0, "", "")

    def test_json_items(self):
        self.tree({"test_one.py": """
            import pytest

            def test_one(): pass
        """})
        result = self.run_vellorand("list", "--json")
        self.assertRun(result, 0, """\
[
  {
    "file": "./test_one.py",
    "name": "test_one",
    "full_name": "test_one",
    "marks": [],
    "extra_keywords": [
      "test_one"
    ]
  }
]
""", "")

    def test_json_is_the_same_whatever_the_hash_seed(self):
        # Extra keywords come in the order of first appearance, never in
        # the order of a set, which changes with the interpreter's seed.
        self.tree({"test_seed.py": """
            import pytest

            @pytest.mark.slow
            class TestK:
                @pytest.mark.db
                @pytest.mark.parametrize("v", [1, 2])
                def test_m(self, v): pass

            @pytest.mark.fast
            @pytest.mark.io
            def test_f(): pass
        """})
        outputs = {
            seed: self.run_vellorand("--collect-only", "--json",
                                     env={"PYTHONHASHSEED": seed})
            for seed in ("1", "2", "3", "4")}
        for seed, result in outputs.items():
            with self.subTest(seed=seed):
                self.assertRun(result, 0, outputs["1"].out, "")
        items = json.loads(outputs["1"].out)
        self.assertEqual([item["extra_keywords"] for item in items], [
            ["test_m[0]", "TestK", "TestK.test_m[0]", "db", "parametrize",
             "slow"],
            ["test_m[1]", "TestK", "TestK.test_m[1]", "db", "parametrize",
             "slow"],
            ["test_f", "fast", "io"],
        ])


if __name__ == "__main__":
    unittest.main()
