"""Descriptors: the ones the runner keeps for the whole run (the directory
watch, the JSON document's copy of standard output), which test code can
close and whose numbers its own files and sockets can then take, and the
standard ones when the runner is started with one of them closed."""

import json
import os
import subprocess
import unittest

from e2e_util import TreeTestCase, summary

# Test code that closes descriptors above 2 as daemonising helpers and leak
# checks do: a fixed range, or every number the process may open. "Every
# number" then gives all numbers up to 4096 (past those the runner keeps)
# to one file or socket of the test's own, leaving the rest free for the
# run to go on.
CLOSE = {
    "a range": "os.closerange(3, 256)",
    "everything": "os.closerange(3, resource.getrlimit("
                  "resource.RLIMIT_NOFILE)[0])",
}
TAKE_EVERY_NUMBER = """
    for number in range(3, 4096):
        try:
            os.fstat(number)
        except OSError:
            try:
                os.dup2(taken, number, inheritable=False)
            except OSError:  # being opened by another thread
                pass
"""

# What the test keeps open afterwards, and how the next test checks that
# it is untouched.
KEEP = {
    "sockets": ("""
    for _ in range(4):
        KEPT.append(socket.socketpair())
    taken = KEPT[0][0].fileno()
""", """
    for left, right in KEPT:
        left.send(b"x")
        assert right.recv(1) == b"x"
"""),
    "files": ("""
    for _ in range(8):
        KEPT.append(open("data.txt"))
    taken = KEPT[0].fileno()
""", """
    for kept in KEPT:
        assert len(kept.read()) == 20000
"""),
}


def closing_test(close, take, every_number):
    # The module is named after its path; the next test finds it as `kept`.
    return ("import os\nimport resource\nimport socket\nimport sys\n\n"
            "KEPT = []\nsys.modules['kept'] = sys.modules[__name__]\n\n\n"
            f"def test_a():\n    {close}\n{take}"
            + (TAKE_EVERY_NUMBER if every_number else ""))


class StowedDescriptorTest(TreeTestCase):
    def test_closed_and_retaken_numbers_leave_the_run_alone(self):
        # The next test lies in a directory of its own, so that the run
        # looks at the tree (and asks the watch) after the first one.
        for (close_name, close), every_number in (
                (("a range", CLOSE["a range"]), False),
                (("everything", CLOSE["everything"]), False),
                (("everything", CLOSE["everything"]), True)):
            for keep_name, (take, check) in KEEP.items():
                self.tree({
                    "data.txt": "0" * 20000,
                    "test_a.py": closing_test(close, take, every_number),
                    "sub/test_b.py": "def test_b():\n"
                                     f"    from kept import KEPT\n{check}",
                })
                for jobs in ("1", "2"):
                    with self.subTest(close=close_name, keep=keep_name,
                                      every_number=every_number, jobs=jobs):
                        result = self.run_vellorand("-j", jobs, ".",
                                                    timeout=60)
                        self.assertRun(
                            result, 0,
                            f"ok {self.root}/test_a.py:test_a\n"
                            f"ok {self.root}/sub/test_b.py:test_b\n"
                            + summary(2, 0), "")

    def test_the_documents_copy_of_standard_output(self):
        # A copy out of a range's reach keeps the document; one that is
        # closed, its number given to the test's log, ends the command with
        # the error, and nothing reaches the log.
        cases = [
            (CLOSE["a range"], False, 0),
            (CLOSE["everything"], False, 1),
            (CLOSE["everything"], True, 1),
        ]
        document = json.dumps({
            "results": [{"file": f"{self.root}/test_a.py",
                         "full_name": "test_a", "passed": True,
                         "output": "", "marks": []}],
            "passed": 1, "failed": 0}, indent=2) + "\n"
        for close, every_number, status in cases:
            with self.subTest(close=close, every_number=every_number):
                self.tree({"test_a.py": closing_test(
                    close, '    KEPT.append(open("app.log", "a"))\n'
                    '    taken = KEPT[0].fileno()\n', every_number)})
                result = self.run_vellorand("-j", "1", "--json", timeout=60)
                if status == 0:
                    self.assertRun(result, 0, document, "")
                else:
                    self.assertRun(result, 1, "", "Error: failed to write to "
                                   "standard output: Bad file descriptor "
                                   "(os error 9)\n")
                self.assertEqual((self.tmp / "app.log").read_text(), "")


# A test that puts an inotify instance of its own, blocking or not and with
# one event waiting, on every number that holds one (the watch's), then
# writes a conftest file into a directory that the run looked at when it
# collected. The next test checks that its event still waits (or finds that
# the first test has not yet done its part, beside it on the pool); the
# test below the directory needs the conftest's hook to have run. The first test
# sets `done` last, and the next one waits for it, so that on two workers
# the test below starts only after the conftest exists.
TAKING_TEST = """
    import ctypes
    import fcntl
    import os
    import pathlib
    import struct
    import termios
    import time

    LIBC = ctypes.CDLL(None, use_errno=True)
    IN_CREATE = 0x100
    TAKEN = {}


    def waiting_bytes(number):
        return struct.unpack("i", fcntl.ioctl(number, termios.FIONREAD,
                                              b"\\0" * 4))[0]


    def test_a_takes_the_watchs_number(tmp_path):
        numbers = []
        for name in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{name}") == "anon_inode:inotify":
                    numbers.append(int(name))
            except OSError:
                pass
        assert numbers
        flags = 0 if os.environ["BLOCKING"] == "1" else os.O_NONBLOCK
        own = LIBC.inotify_init1(flags | os.O_CLOEXEC)
        assert own >= 0
        assert LIBC.inotify_add_watch(own, bytes(tmp_path), IN_CREATE) >= 0
        (tmp_path / "event").touch()
        waiting = waiting_bytes(own)
        assert waiting > 0
        for number in numbers:
            os.dup2(own, number, inheritable=False)
        TAKEN.update(numbers=numbers, waiting=waiting)
        (pathlib.Path(__file__).parent / "later" / "conftest.py").write_text(
            "import pathlib\\n"
            "import vellorand\\n"
            "@vellorand.hookimpl\\n"
            "def vellorand_runtest_setup(item):\\n"
            "    pathlib.Path(__file__).with_name('seen').touch()\\n")
        TAKEN["done"] = True


    def test_b_its_event_still_waits():
        deadline = time.monotonic() + 30
        while "done" not in TAKEN and time.monotonic() < deadline:
            time.sleep(0.01)
        for number in TAKEN["numbers"]:
            assert waiting_bytes(number) == TAKEN["waiting"]
"""


class WatchNumberTakenTest(TreeTestCase):
    def test_an_inotify_instance_of_a_test_on_the_watchs_number(self):
        # The run goes on without blocking, leaves the test's events alone,
        # and still sees the conftest file written after the number was
        # taken: it looks at the directories again.
        self.tree({
            "tests/test_a.py": TAKING_TEST,
            "tests/later/test_c.py": """
                import pathlib


                def test_c_sees_the_later_conftest():
                    assert pathlib.Path(__file__).with_name("seen").exists()
            """,
        })
        report = (f"ok {self.root}/tests/test_a.py:test_a_takes_the_watchs_number\n"
                  f"ok {self.root}/tests/test_a.py:test_b_its_event_still_waits\n"
                  f"ok {self.root}/tests/later/test_c.py:"
                  "test_c_sees_the_later_conftest\n" + summary(3, 0))
        for blocking in ("1", "0"):
            for args in (("-j", "1"), ("-j", "2"), ("-j", "1", "--json")):
                with self.subTest(blocking=blocking, args=args):
                    for name in ("conftest.py", "seen"):
                        (self.tmp / "tests" / "later" / name).unlink(
                            missing_ok=True)
                    try:
                        result = self.run_vellorand(
                            *args, "tests", env={"BLOCKING": blocking},
                            timeout=60)
                    except subprocess.TimeoutExpired:
                        self.fail("the run hung")
                    if "--json" not in args:
                        self.assertRun(result, 0, report, "")
                        continue
                    self.assertEqual(result.status, 0, repr(result))
                    document = json.loads(result.out)
                    self.assertEqual(
                        [(r["full_name"], r["passed"], r["output"])
                         for r in document["results"]],
                        [("test_a_takes_the_watchs_number", True, ""),
                         ("test_b_its_event_still_waits", True, ""),
                         ("test_c_sees_the_later_conftest", True, "")])


class ClosedStandardDescriptorTest(TreeTestCase):
    def test_nothing_lands_in_a_file_that_takes_a_closed_number(self):
        # A test opens a file while the runner has one standard descriptor
        # closed since its start. The file gets a number above 2 and holds
        # what the test wrote, and nothing else.
        self.tree({"test_a.py": """
            import os

            import pytest

            KEPT = []


            def test_a():
                data = open("data.txt", "w")
                KEPT.append(data)
                data.write("test data\\n")
                data.flush()
                assert data.fileno() > 2
                if os.environ.get("STOP"):
                    pytest.exit("stopped")
            """})
        ok = f"ok {self.root}/test_a.py:test_a\n" + summary(1, 0)
        cases = [
            # closed, arguments, status, standard output, standard error
            (0, ("-j", "1"), 0, ok, ""),
            (1, ("-j", "1"), 0, "", ""),
            (1, ("-j", "1", "--json"), 0, "", ""),
            (2, ("-j", "1"), 1, "", ""),
        ]
        for closed, args, status, out, err in cases:
            with self.subTest(closed=closed, args=args):
                (self.tmp / "data.txt").unlink(missing_ok=True)
                result = self.run_vellorand(
                    *args, env={"STOP": "1" if closed == 2 else None},
                    preexec_fn=lambda: os.close(closed))
                self.assertRun(result, status, out, err)
                self.assertEqual((self.tmp / "data.txt").read_text(),
                                 "test data\n")


if __name__ == "__main__":
    unittest.main()
