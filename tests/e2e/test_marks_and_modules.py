"""What the source collection and the test-facing modules `vellorand` and
`pytest` do for a user, through the built vellorand: test ids and marks read
from the source, selection with -k and -m, and the messages of approx,
raises, warns, deprecated_call, skip, xfail, fail and importorskip as they
show in the reports."""

import json
import unittest

from e2e_util import TreeTestCase, comparable, summary

def report(*parts):
    """A text report from its result lines and summary."""
    return "".join(parts)


def ok(path, name):
    return f"ok {path}:{name}\n"


def failed(path, name, *traceback):
    return (f"FAILED {path}:{name}\nTraceback (most recent call last):\n"
            + "".join(line + "\n" for line in traceback) + "\n")


# --- collection from source ------------------------------------------------

# Never imported by a collection: the undefined names below would fail.
IDS_AND_MARKS = """
    import pytest
    import pytest as pt
    import vellorand
    from vellorand import mark

    @pytest.mark.parametrize("x", [1, 2, 3])
    def test_list(x): pass

    @pytest.mark.parametrize("x", (1, 2, 3))
    def test_tuple(x): pass

    @other.parametrize("x", [1])
    def test_other_receiver(x): pass

    @mark.parametrize("x", [])
    @mark.parametrize("y", [10, 20])
    @mark.parametrize("z", [1, 2, 3])
    def test_first_non_empty_list(x, y, z): pass

    @mark.parametrize("x", values)
    def test_values_by_name(x): pass

    @vellorand.mark.slow
    @pt.mark.aliased
    @mark.db(reason="later")
    @mark.slow
    def test_marked(): pass

    async def test_coroutine(): pass

    if True:
        def test_in_if(): pass

    def test_twice(): pass

    def test_twice(): pass

    @mark.slow
    class TestK:
        @mark.db
        def test_m(self): pass

        @mark.parametrize("v", [1, 2])
        def test_p(self, v): pass

        async def test_async(self): pass

    class Helper:
        def test_not_in_a_test_class(self): pass
"""


class IdsAndMarks(TreeTestCase):
    def test_names_marks_and_keywords(self):
        self.tree({"test_ids.py": IDS_AND_MARKS})
        result = self.run_vellorand("--collect-only", "--json")
        self.assertRun(result, 0, err="")
        # Extra keywords come from a set: their order is not fixed.
        found = [(item["name"], item["marks"], sorted(item["extra_keywords"]))
                 for item in json.loads(result.out)]
        self.assertEqual(found, [
            ("TestK.test_m", ["db", "slow"],
             ["TestK", "TestK.test_m", "db", "slow", "test_m"]),
            ("TestK.test_p[0]", ["parametrize", "slow"],
             ["TestK", "TestK.test_p[0]", "parametrize", "slow", "test_p[0]"]),
            ("TestK.test_p[1]", ["parametrize", "slow"],
             ["TestK", "TestK.test_p[1]", "parametrize", "slow", "test_p[1]"]),
            ("test_first_non_empty_list[0]", ["parametrize"] * 3,
             ["parametrize", "test_first_non_empty_list[0]"]),
            ("test_first_non_empty_list[1]", ["parametrize"] * 3,
             ["parametrize", "test_first_non_empty_list[1]"]),
            ("test_list[0]", ["parametrize"], ["parametrize", "test_list[0]"]),
            ("test_list[1]", ["parametrize"], ["parametrize", "test_list[1]"]),
            ("test_list[2]", ["parametrize"], ["parametrize", "test_list[2]"]),
            ("test_marked", ["slow", "db", "slow"], ["db", "slow", "test_marked"]),
            ("test_other_receiver[0]", [], ["test_other_receiver[0]"]),
            ("test_tuple", ["parametrize"], ["parametrize", "test_tuple"]),
            ("test_twice", [], ["test_twice"]),
            ("test_twice", [], ["test_twice"]),
            ("test_values_by_name", ["parametrize"],
             ["parametrize", "test_values_by_name"]),
        ])

    def test_each_parameter_set_runs_and_reports_by_id(self):
        self.tree({"test_sets.py": """
            import pytest

            @pytest.mark.parametrize("n", [1, 2, 3])
            def test_odd(n):
                assert n % 2, f"{n} is even"

            class TestWords:
                @pytest.mark.parametrize("word", ["a", "bb"])
                def test_short(self, word):
                    assert len(word) == 1
        """})
        path = self.tmp.resolve() / "test_sets.py"
        result = self.run_vellorand()
        self.assertEqual(result.err, "")
        self.assertEqual(comparable(result.out), report(
            ok(path, "TestWords.test_short[0]"),
            failed(path, "TestWords.test_short[1]",
                   f'  File "{path}", line 10, in test_short',
                   "    assert len(word) == 1",
                   "AssertionError"),
            ok(path, "test_odd[0]"),
            failed(path, "test_odd[1]",
                   f'  File "{path}", line 5, in test_odd',
                   '    assert n % 2, f"{n} is even"',
                   "AssertionError: 2 is even"),
            ok(path, "test_odd[2]"),
            summary(3, 2),
        ))
        self.assertEqual(result.status, 1)

    def test_files_that_do_not_parse(self):
        cases = [
            ("byte-order mark with a latin-1 declaration",
             b"\xef\xbb\xbf# coding: latin-1\ndef test_a(): pass\n",
             "SyntaxError: encoding problem: utf-8"),
            ("bytes that the declared encoding cannot decode",
             b"# coding: ascii\ndef test_a(): pass\n# \xe9\n",
             "UnicodeDecodeError: 'ascii' codec can't decode byte 0xe9 in "
             "position 37: ordinal not in range(128)"),
            ("NUL byte", b"def test_a(): pass\n\x00\n",
             "SyntaxError: source code string cannot contain null bytes"),
        ]
        for label, data, error in cases:
            with self.subTest(label):
                (self.tmp / "test_src.py").write_bytes(data)
                for args in (("--collect-only",), ()):
                    result = self.run_vellorand(*args)
                    self.assertRun(result, 1, "", f"Error: {error}\n")


# --- selection ----------------------------------------------------------------

SELECTION_TREE = {
    "test_pick.py": """
        import pytest

        @pytest.mark.parametrize("n", [1, 2])
        def test_num(n): pass

        @pytest.mark.slow
        def test_slow(): pass

        @pytest.mark.db
        def test_store(): pass

        @pytest.mark.slow
        class TestK:
            @pytest.mark.db
            def test_m(self): pass

            def test_plain(self): pass
    """,
}


class Selection(TreeTestCase):
    def run_names(self, *args):
        result = self.run_vellorand("--json", *args)
        self.assertRun(result, 0, err="")
        return [r["full_name"] for r in json.loads(result.out)["results"]]

    def test_keyword_and_mark_expressions_in_a_run(self):
        self.tree(SELECTION_TREE)
        cases = [
            (("-k", "test_num"), ["test_num[0]", "test_num[1]"]),
            (("-k", "TestK"), ["TestK.test_m", "TestK.test_plain"]),
            # Marks are keywords too, matched without regard to case.
            (("-k", "DB"), ["TestK.test_m", "test_store"]),
            (("-k", "TestK and not db"), ["TestK.test_plain"]),
            (("-k", "  test_slow"), ["test_slow"]),
            (("-m", "slow"), ["TestK.test_m", "TestK.test_plain", "test_slow"]),
            (("-m", "slow and not db"), ["TestK.test_plain", "test_slow"]),
            (("-m", "slow != db"), ["TestK.test_plain", "test_slow", "test_store"]),
            (("-m", "(slow or db) and not parametrize"),
             ["TestK.test_m", "TestK.test_plain", "test_slow", "test_store"]),
            (("-m", "parametrize", "-k", "not test_num"), []),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_names(*args), names)

    def test_expressions_beyond_names_and_logic_select_nothing(self):
        self.tree(SELECTION_TREE)
        marker = self.tmp / "evaluated"
        # Reaches a file-opening function through attributes alone, without
        # any name of the built-in namespace.
        escape = ("[c for c in ().__class__.__base__.__subclasses__() "
                  "if c.__name__ == '_wrap_close'][0].__init__.__globals__"
                  f"['__builtins__']['open']({str(marker)!r}, 'w')")
        cases = [
            ("-k", "test_num[1]"),
            ("-k", "TestK.test_m"),
            ("-k", "1"),
            ("-k", "slow()"),
            ("-k", "slow and"),
            ("-k", escape),
            ("-m", escape),
            ("-m", "[slow]"),
            ("-m", "not None"),
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.run_vellorand(*args)
                self.assertRun(result, 0, summary(0, 0), "")
        self.assertFalse(marker.exists())


# --- the test-facing modules -------------------------------------------------

HELPERS = """
    import warnings

    import pytest
    import vellorand


    def test_approx():
        assert 0.1 + 0.2 == pytest.approx(0.3)
        assert vellorand.approx(0.3) == 0.1 + 0.2
        assert not (pytest.approx(0.3) != 0.1 + 0.2)
        assert pytest.approx(0) == 1e-13 and pytest.approx(0) != 1e-11
        assert vellorand.approx([1.0, [2.0]]) == (1.0, (2.0 + 1e-9,))
        assert pytest.approx(None) == None and pytest.approx(None) != 0
        assert pytest.approx("0.3") == 0.1 + 0.2
        assert pytest.approx(float("nan")) != float("nan")
        assert repr(vellorand.approx([1, 2])) == "approx([1, 2])"


    def test_approx_tolerance_follows_expected():
        assert vellorand.approx(100) == 100.0002


    def test_raises_keeps_the_exception():
        with pytest.raises((KeyError, ValueError)) as caught:
            int("x")
        assert isinstance(caught.exception, ValueError)


    def test_raises_nothing_raised():
        with vellorand.raises(ValueError):
            pass


    def test_raises_other_exception():
        with pytest.raises(ValueError):
            raise KeyError("k")


    def test_raises_with_a_callable():
        pytest.raises(ValueError, int, "x")


    def test_params_and_marks():
        assert vellorand.param(1, 2) == (1, 2)
        assert repr(pytest.param(1, id="one")) == "pytest.param((1,), {'id': 'one'})"
        assert repr(vellorand.param(2)) == "(2,)"

        @vellorand.mark.slow
        @vellorand.mark.flaky(3, reason="net")
        def marked():
            pass

        @pytest.mark.slow
        @pytest.mark.flaky(3, reason="net")
        def unmarked():
            pass

        assert marked.__vellorand_marks__ == [
            {"name": "flaky", "args": [3], "kwargs": {"reason": "net"}},
            {"name": "slow", "args": [], "kwargs": {}},
        ]
        assert not hasattr(unmarked, "__vellorand_marks__")
        assert repr(vellorand.mark.flaky(3)) == "<vellorand mark flaky>"


    def test_warns_matches_plain_text():
        with pytest.warns(UserWarning, match="a.b"):
            warnings.warn("see a.b", UserWarning)


    def test_warns_without_a_match():
        with vellorand.warns(UserWarning, match="a.b"):
            warnings.warn("see axb", UserWarning)


    def test_deprecated_call_returns_the_result():
        assert pytest.deprecated_call(lambda a: a * 2, 21) == 42


    def test_deprecated_call_without_deprecation():
        with vellorand.deprecated_call():
            warnings.warn("later", PendingDeprecationWarning)


    def test_fail():
        pytest.fail("broken on purpose")


    def test_warning_filters_after_blocks():
        before = list(warnings.filters)
        with pytest.warns(UserWarning):
            warnings.warn("x", UserWarning)
        assert warnings.filters == before
        with vellorand.deprecated_call():
            warnings.warn("old", DeprecationWarning)
        # The context form adds its filter before saving the state.
        assert warnings.filters[0][0] == "always"
"""

# A package, so that its root goes on the module search path and the test
# can import its neighbours.
OUTCOMES = {
    "pkg/__init__.py": "",
    "pkg/test_outcomes.py": """
        import pytest
        import vellorand

        def test_skip():
            pytest.skip("not here")

        def test_skip_without_message():
            vellorand.skip()

        def test_xfail():
            vellorand.xfail("known bug")

        def test_xfail_without_reason():
            pytest.xfail()

        def test_importorskip_missing():
            pytest.importorskip("no_such_module_anywhere")

        def test_importorskip_missing_inside():
            vellorand.importorskip("pkg.inner_missing")

        def test_importorskip_reason():
            vellorand.importorskip("no_such_module_anywhere", reason="needs the extra")

        def test_importorskip_present():
            assert pytest.importorskip("json", minversion="99").dumps(1) == "1"

        def test_importorskip_broken():
            pytest.importorskip("pkg.broken_dep")

        def test_skiptest_raised_directly():
            raise pytest.SkipTest("raised")

        def test_xfailed_raised_directly():
            raise vellorand.XFailed("raised")
    """,
    "pkg/broken_dep.py": "raise ValueError('broken at import')\n",
    "pkg/inner_missing.py": "import no_such_inner_module\n",
}


class TestFacingModules(TreeTestCase):
    def test_helpers_and_their_failure_messages(self):
        self.tree({"test_helpers.py": HELPERS})
        path = self.tmp.resolve() / "test_helpers.py"
        result = self.run_vellorand()
        self.assertEqual(result.err, "")

        def fails(name, line, source, error):
            return failed(path, name, f'  File "{path}", line {line}, in {name}',
                          f"    {source}", error)

        self.assertEqual(comparable(result.out), report(
            ok(path, "test_approx"),
            fails("test_approx_tolerance_follows_expected", 20,
                  "assert vellorand.approx(100) == 100.0002", "AssertionError"),
            ok(path, "test_deprecated_call_returns_the_result"),
            fails("test_deprecated_call_without_deprecation", 81,
                  "with vellorand.deprecated_call():",
                  "AssertionError: Deprecated call did not emit DeprecationWarning"),
            fails("test_fail", 86, 'pytest.fail("broken on purpose")',
                  "AssertionError: broken on purpose"),
            ok(path, "test_params_and_marks"),
            ok(path, "test_raises_keeps_the_exception"),
            fails("test_raises_nothing_raised", 30, "with vellorand.raises(ValueError):",
                  "AssertionError: DID NOT RAISE <class 'ValueError'>"),
            fails("test_raises_other_exception", 36, 'raise KeyError("k")',
                  "KeyError: 'k'"),
            fails("test_raises_with_a_callable", 40, 'pytest.raises(ValueError, int, "x")',
                  "TypeError: pytest.raises does not support direct call "
                  "invocation in this shim"),
            ok(path, "test_warning_filters_after_blocks"),
            ok(path, "test_warns_matches_plain_text"),
            fails("test_warns_without_a_match", 72,
                  'with vellorand.warns(UserWarning, match="a.b"):',
                  "AssertionError: Did not warn with <class 'UserWarning'>"),
            summary(6, 7),
        ))
        self.assertEqual(result.status, 1)


    def test_skips_and_expected_failures(self):
        self.tree(OUTCOMES)
        expected = [
            ("test_importorskip_broken", False, "ValueError: broken at import"),
            ("test_importorskip_missing", True,
             "skipped: no_such_module_anywhere not available"),
            ("test_importorskip_missing_inside", True,
             "skipped: pkg.inner_missing not available"),
            ("test_importorskip_present", True, ""),
            ("test_importorskip_reason", True, "skipped: needs the extra"),
            ("test_skip", True, "skipped: not here"),
            ("test_skip_without_message", True, "skipped: "),
            ("test_skiptest_raised_directly", True, "skipped: raised"),
            ("test_xfail", True, "xfail: known bug"),
            ("test_xfail_without_reason", True, "xfail: "),
            ("test_xfailed_raised_directly", True, "xfail: raised"),
        ]
        # Worker threads see the same outcome classes as the main thread.
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                result = self.run_vellorand("--json", "-j", jobs)
                self.assertRun(result, 1, err="")
                document = json.loads(result.out)
                found = [(r["full_name"], r["passed"],
                          r["output"] if r["passed"]
                          else r["output"].rstrip("\n").rsplit("\n", 1)[-1])
                         for r in document["results"]]
                self.assertEqual(found, expected)
                self.assertEqual((document["passed"], document["failed"]), (10, 1))


    def test_errors_that_end_the_run(self):
        cases = [
            ("exit with a message", """
                import vellorand

                def test_a():
                    vellorand.exit("bye now")
            """, "SystemExit: bye now"),
            ("exit without a message", """
                import pytest

                def test_a():
                    pytest.exit()
            """, "SystemExit: "),
            ("fixture with options", """
                import pytest

                @pytest.fixture(scope="module")
                def res():
                    return 1

                def test_a(res):
                    pass
            """, "TypeError: _ensure_pytest_module.<locals>.fixture() got an "
                 "unexpected keyword argument 'scope'"),
            ("fixture called empty", """
                import vellorand

                @vellorand.fixture()
                def res():
                    return 1

                def test_a(res):
                    pass
            """, "TypeError: _ensure_vellorand_module.<locals>.fixture() missing "
                 "1 required positional argument: 'func'"),
        ]
        for label, source, error in cases:
            with self.subTest(label):
                where = label.replace(" ", "_")
                self.tree({f"{where}/test_end.py": source})
                result = self.run_vellorand(where)
                self.assertRun(result, 1, "", f"Error: {error}\n")
                # A collection never imports the file.
                result = self.run_vellorand("--collect-only", where)
                self.assertRun(result, 0, f"{where}/test_end.py:test_a\n", "")

    def test_a_pytest_module_loaded_first_is_left_alone(self):
        self.tree({
            "site/sitecustomize.py": """
                import sys
                import types

                preloaded = types.ModuleType("pytest")
                preloaded.origin = "preloaded"
                sys.modules["pytest"] = preloaded
            """,
            "tests/test_pre.py": """
                import pytest
                import vellorand

                def test_gets_the_preloaded_module():
                    assert pytest.origin == "preloaded"
                    assert not hasattr(pytest, "approx")

                def test_vellorand_is_still_there():
                    assert vellorand.approx(1) == 1.0
            """,
        })
        path = self.tmp.resolve() / "tests" / "test_pre.py"
        result = self.run_vellorand("tests",
                                    env={"PYTHONPATH": str(self.tmp / "site")})
        self.assertRun(result, 0, report(
            ok(path, "test_gets_the_preloaded_module"),
            ok(path, "test_vellorand_is_still_there"),
            summary(2, 0)), "")

    def test_the_modules_can_be_found_by_name(self):
        # Libraries look for a spec to tell whether they run under tests.
        self.tree({"test_spec.py": """
            import importlib.util

            def test_specs():
                for name in ("pytest", "vellorand"):
                    spec = importlib.util.find_spec(name)
                    assert spec is not None and spec.name == name, spec
                    assert spec.loader is None, spec.loader
        """})
        path = self.tmp.resolve() / "test_spec.py"
        result = self.run_vellorand()
        self.assertRun(result, 0, report(ok(path, "test_specs"),
                                         summary(1, 0)), "")


if __name__ == "__main__":
    unittest.main()
