"""With --json, standard output carries the JSON document alone: whatever
tests, conftest files, hooks and child processes print goes to standard
error instead."""

import json
import os

from e2e_util import BUFFERED, TreeTestCase

PRINTING_TESTS = {
    "test_noisy.py": """
        import os
        import subprocess
        import sys


        def test_prints():
            print("printed by a test")


        def test_writes_to_descriptor_1():
            os.write(1, b"written to descriptor 1\\n")


        def test_runs_a_child_that_prints():
            subprocess.run(["sh", "-c", "echo printed by a child"], check=True)


        def test_prints_to_stderr():
            print("printed to stderr", file=sys.stderr)


        def test_capsys_still_captures(capsys):
            print("caught by capsys")
            assert capsys.readouterr()[0] == "caught by capsys\\n"


        def test_capfd_still_captures(capfd):
            print("caught by capfd")
            assert capfd.readouterr()[0] == "caught by capfd\\n"
    """,
}

STRAY_LINES = ["printed by a child", "printed by a test",
               "printed to stderr", "written to descriptor 1"]

PRINTING_CONFTEST = {
    "conftest.py": """
        import os
        import vellorand

        print("conftest imported")


        @vellorand.hookimpl
        def vellorand_ignore_collect(path, config):
            os.write(1, b"ignore hook asked\\n")
            return None
    """,
    "test_marked.py": """
        import pytest


        @pytest.mark.slow
        def test_a():
            pass
    """,
}

UNBUFFERED = {"PYTHONUNBUFFERED": "1"}


ITEM = {"file": "./test_marked.py", "name": "test_a", "full_name": "test_a",
        "marks": ["slow"], "extra_keywords": ["test_a", "slow"]}


class JsonOutputTest(TreeTestCase):
    def document(self, result):
        """The one JSON document that standard output must hold, parsed."""
        document = json.loads(result.out)
        self.assertEqual(result.out, json.dumps(document, indent=2) + "\n")
        return document

    def assertStray(self, err, texts):
        """Each text reached standard error, and nothing else did. Threads
        of a parallel run may interleave their lines."""
        for text in texts:
            self.assertIn(text, err)
            err = err.replace(text, "", 1)
        self.assertEqual(err.strip(), "")

    def test_run_prints_go_to_standard_error(self):
        self.tree(PRINTING_TESTS)
        for env in (BUFFERED, UNBUFFERED):
            for jobs in ("1", "4"):
                with self.subTest(env=env, jobs=jobs):
                    result = self.run_vellorand("--json", "-j", jobs, env=env)
                    self.assertEqual(result.status, 0, repr(result))
                    summary = self.document(result)
                    self.assertEqual((summary["passed"], summary["failed"]),
                                     (6, 0), result.out)
                    self.assertStray(result.err, STRAY_LINES)

    def test_text_output_is_unchanged(self):
        self.tree(PRINTING_TESTS)
        result = self.run_vellorand("-j", "1", env=UNBUFFERED)
        self.assertEqual(result.status, 0, repr(result))
        self.assertEqual(result.err, "printed to stderr\n")
        for line in STRAY_LINES:
            if line != "printed to stderr":
                self.assertIn(line + "\n", result.out)

    def test_listing_hook_prints_go_to_standard_error(self):
        self.tree(PRINTING_CONFTEST)
        cases = [
            (("--collect-only", "--json"), [ITEM]),
            (("list", "--json"), [ITEM]),
            (("list", "--markers", "--json"), ["slow"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = self.run_vellorand(*args, env=BUFFERED)
                self.assertEqual(result.status, 0, repr(result))
                self.assertEqual(self.document(result), expected)
                self.assertStray(result.err, [
                    "conftest imported", "ignore hook asked",
                    "ignore hook asked"])

    def test_without_standard_error_prints_are_dropped(self):
        self.tree(PRINTING_TESTS)
        result = self.run_vellorand("--json", "-j", "1",
                                    preexec_fn=lambda: os.close(2))
        self.assertEqual(result.status, 0, repr(result))
        summary = json.loads(result.out)
        self.assertEqual(summary["passed"], 6)
