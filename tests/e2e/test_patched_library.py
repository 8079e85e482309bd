"""Tests share the interpreter with the runner and may patch or break the
standard library; a failing test is still reported as failed, with its
traceback, and the run still ends with its report."""

import unittest

from e2e_util import TreeTestCase, summary

# test_1 holds a patch from before test_2 fails on the other worker until
# test_3 starts, which on two workers is after test_2's outcome has been
# handed back: items go out in order, and test_1's worker is busy.
OVERLAP = """
    import threading
    from unittest import mock

    PATCHED = threading.Event()
    DONE = threading.Event()


    def test_1_patches():
        with mock.patch(PATCH_ARGS):
            PATCHED.set()
            assert DONE.wait(30)


    def test_2_fails():
        assert PATCHED.wait(30)
        raise ValueError("boom")


    def test_3_ends_the_patch():
        DONE.set()
"""

# The interpreter's own traceback of test_2_fails.
TRACEBACK = """\
Traceback (most recent call last):
  File "ROOT/test_overlap.py", line 16, in test_2_fails
    raise ValueError("boom")
ValueError: boom
"""


class PatchedLibraryTest(TreeTestCase):
    def report(self, failed_output, path="ROOT/test_overlap.py"):
        return (f"ok {path}:test_1_patches\n"
                f"FAILED {path}:test_2_fails\n" + failed_output + "\n"
                f"ok {path}:test_3_ends_the_patch\n" + summary(2, 1))

    def test_patches_on_another_worker_change_no_outcome(self):
        cases = [
            # Writers that would hand back no payload, or a pass.
            ('"json.dumps", return_value="{}"', TRACEBACK),
            ('"json.dumps", return_value=\'[true, ""]\'', TRACEBACK),
            # What formatting the traceback once looked up at the moment.
            ('"traceback.format_exc", return_value=""', TRACEBACK),
            ('"sys.exc_info", return_value=(None, None, None)', TRACEBACK),
            ('"importlib.import_module", side_effect=ImportError("no")',
             TRACEBACK),
            # Formatting itself broken: the frames and the exception, as
            # far as they can be had without the source.
            ('"traceback.TracebackException", side_effect=RuntimeError',
             "Traceback (most recent call last):\n"
             '  File "ROOT/test_overlap.py", line 16, in test_2_fails\n'
             "ValueError: boom\n"),
        ]
        for patch, failed_output in cases:
            with self.subTest(patch):
                self.tree({"test_overlap.py": OVERLAP.replace("PATCH_ARGS", patch)})
                result = self.run_vellorand(".", "-j", "2")
                self.assertEqual(self.text(result),
                                 self.report(failed_output), repr(result))
                self.assertRun(result, 1, err="")

    def test_a_library_left_broken_changes_no_outcome(self):
        self.tree({"test_broken.py": """
            import sys


            def test_1_breaks_the_library():
                sys.path[:] = []
                sys.modules["json"] = None
                sys.modules["traceback"] = None


            def test_2_fails():
                raise ValueError("boom")
        """})
        path = "ROOT/test_broken.py"
        result = self.run_vellorand(".", "-j", "1")
        self.assertEqual(self.text(result), (
            f"ok {path}:test_1_breaks_the_library\n"
            f"FAILED {path}:test_2_fails\n"
            "Traceback (most recent call last):\n"
            f'  File "{path}", line 11, in test_2_fails\n'
            '    raise ValueError("boom")\n'
            "ValueError: boom\n\n" + summary(1, 1)), repr(result))
        self.assertRun(result, 1, err="")


if __name__ == "__main__":
    unittest.main()
