"""Test files that share a derived module name, class set-up written as a
class method, and failure output that holds undecodable text, through the
built runner."""

import unittest

from e2e_util import TreeTestCase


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


if __name__ == "__main__":
    unittest.main()
