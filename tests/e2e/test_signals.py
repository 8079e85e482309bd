"""Signals through the built vellorand: the write signals that every
interpreter ignores, a standard output whose reader has gone, handlers that
Python code installs (run promptly also while a parallel run waits for its
workers, and a second interrupt then ends the process at once), and an
interrupt that the process was started with ignored."""

import os
import re
import select
import signal
import subprocess
import time
import unittest

from e2e_util import (VELLORAND, TreeTestCase, environment, split_backtrace,
                      summary)

# Sequential, and on the pool.
JOBS = ("1", "2")


class WriteSignalTest(TreeTestCase):
    def test_failed_writes_of_test_code_are_errors_it_can_handle(self):
        self.tree({"test_writes.py": """
            import errno
            import resource
            import socket


            def test_closed_socket():
                a, b = socket.socketpair()
                b.close()
                try:
                    a.sendall(b"x" * 100000)
                except BrokenPipeError:
                    pass
                else:
                    raise AssertionError("no broken pipe")
                finally:
                    a.close()


            def test_past_the_file_size_limit(tmp_path):
                soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1000, hard))
                try:
                    with open(tmp_path / "big", "wb", buffering=0) as f:
                        f.write(b"x" * 1000)
                        try:
                            f.write(b"x")
                        except OSError as error:
                            assert error.errno == errno.EFBIG
                        else:
                            raise AssertionError("written past the limit")
                finally:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        """})
        f = f"{self.root}/test_writes.py"
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                self.assertRun(self.run_vellorand("-j", jobs), 0,
                               f"ok {f}:test_closed_socket\n"
                               f"ok {f}:test_past_the_file_size_limit\n"
                               + summary(2, 0), "")

    def test_standard_output_without_a_reader_is_an_error(self):
        self.tree({"test_print.py": """
            def test_print():
                print("from the test")
        """})
        # Buffered, the test's line goes out when its entry ends; unbuffered,
        # its print fails the test. Either way the report cannot be written.
        for unbuffered in (None, "1"):
            for jobs in JOBS:
                with self.subTest(jobs=jobs, unbuffered=unbuffered):
                    reader, writer = os.pipe()
                    os.close(reader)
                    try:
                        proc = subprocess.run(
                            [VELLORAND, "-j", jobs], cwd=self.tmp,
                            stdin=subprocess.DEVNULL, stdout=writer,
                            stderr=subprocess.PIPE, timeout=120,
                            env=environment({"PYTHONUNBUFFERED": unbuffered}))
                    finally:
                        os.close(writer)
                    self.assertEqual(
                        (proc.returncode, proc.stderr),
                        (1, b"Error: failed to write to standard output: "
                            b"Broken pipe (os error 32)\n"))


INTERRUPT_TREE = {
    # As a library may do on import: the interrupt raises KeyboardInterrupt
    # again, and a termination request ends the program.
    "conftest.py": """
        import signal


        def _terminate(signum, frame):
            raise SystemExit(f"terminated by signal {signum}")


        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, _terminate)
    """,
    "test_slow.py": "import pathlib\nimport time\n\n" + "".join(
        f"def test_{i:02}():\n"
        "    pathlib.Path('started').touch()\n"
        "    time.sleep(0.25)\n\n" for i in range(60)),
}


# What a parallel run says once a handler has raised and it waits for the
# tests under way.
STOPPING = re.compile(r"Stopping: waiting for (\d+) tests? under way to end "
                      r"\(interrupt again to stop at once\)\n")


class HandlerTest(TreeTestCase):
    def start(self, jobs):
        return subprocess.Popen(
            [VELLORAND, "-j", jobs], cwd=self.tmp, env=environment(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def run_until_signal(self, jobs, signum):
        """Runs the tree, sends `signum` once a test has started; returns
        the run and how long the process lived after the signal."""
        proc = self.start(jobs)
        with proc:
            started = self.tmp / "started"
            deadline = time.monotonic() + 60
            while not started.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.3)
            sent = time.monotonic()
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=120)
            lived = time.monotonic() - sent
        # The error line is what both kinds of run share; where the
        # handler ran (a test's frame, or none) is the backtrace's business.
        err, _ = split_backtrace(err.decode())
        return (proc.returncode, out.decode(), err), lived

    def test_a_raising_handler_ends_the_run_promptly_as_a_sequential_one(self):
        self.tree(INTERRUPT_TREE)
        for signum, error in ((signal.SIGINT, "KeyboardInterrupt: "),
                              (signal.SIGTERM,
                               "SystemExit: terminated by signal 15")):
            for jobs in JOBS:
                with self.subTest(signal=signum.name, jobs=jobs):
                    (self.tmp / "started").unlink(missing_ok=True)
                    (status, out, err), lived = self.run_until_signal(
                        jobs, signum)
                    # A parallel run says that it waits for the tests under
                    # way, one or two of them as the signal finds them.
                    if jobs != "1":
                        waiting = STOPPING.match(err)
                        if waiting:
                            self.assertIn(waiting[1], ("1", "2"), err)
                            err = err[waiting.end():]
                    # No report: the error line alone.
                    self.assertEqual((status, out, err),
                                     (1, "", f"Error: {error}\n"))
                    # The tests under way finish; the other 50-odd do not
                    # run.
                    self.assertLess(lived, 1.0)

    def test_a_second_interrupt_ends_a_run_that_waits_for_its_tests(self):
        self.tree({
            "conftest.py": INTERRUPT_TREE["conftest.py"],
            "test_long.py": "import pathlib\nimport time\n\n" + "".join(
                f"def test_{i}():\n"
                f"    pathlib.Path('started_{i}').touch()\n"
                "    time.sleep(20)\n\n" for i in range(3)),
        })
        proc = self.start("2")
        with proc:
            deadline = time.monotonic() + 60
            while (not all((self.tmp / f"started_{i}").exists()
                           for i in range(2))
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            proc.send_signal(signal.SIGINT)
            readable, _, _ = select.select([proc.stderr], [], [], 10)
            line = proc.stderr.readline().decode() if readable else ""
            self.assertEqual(
                line, "Stopping: waiting for 2 tests under way to end "
                      "(interrupt again to stop at once)\n")
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
            lived = time.monotonic() - sent
        # Ended by the interrupt's default action: no report, no error line.
        self.assertEqual((proc.returncode, out, err),
                         (-signal.SIGINT, b"", b""))
        self.assertLess(lived, 5.0)
        self.assertFalse((self.tmp / "started_2").exists())

    def test_a_quick_second_interrupt_ends_a_parallel_run_at_once(self):
        # The second interrupt comes 10 ms after the first: before the main
        # thread looks for handlers to run, or while a test holds the
        # interpreter lock, so that it cannot look at all.
        sleeping = "import pathlib\nimport time\n\n" + "".join(
            f"def test_{i:02}():\n"
            f"    pathlib.Path('started_{i:02}').touch()\n"
            "    time.sleep(20)\n\n" for i in range(16))
        holding = """
            import ctypes
            import pathlib


            def test_holds_the_interpreter_lock():
                mutex = ctypes.create_string_buffer(64)
                ctypes.CDLL(None).pthread_mutex_lock(mutex)
                pathlib.Path("started_00").touch()
                # Locked again, by a call that keeps the interpreter lock:
                # it never returns.
                ctypes.PyDLL(None).pthread_mutex_lock(mutex)
        """
        # test file, the tests that start at once
        cases = [(sleeping, 8), (holding, 1)]
        for test_file, starting in cases:
            with self.subTest(starting=starting):
                for leftover in self.tmp.iterdir():
                    leftover.unlink()
                self.tree({"conftest.py": INTERRUPT_TREE["conftest.py"],
                           "test_waits.py": test_file})
                proc = self.start("8")
                with proc:
                    deadline = time.monotonic() + 60
                    while (len(list(self.tmp.glob("started_*"))) < starting
                           and time.monotonic() < deadline):
                        time.sleep(0.01)
                    time.sleep(0.3)
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.01)
                    sent = time.monotonic()
                    proc.send_signal(signal.SIGINT)
                    try:
                        out, err = proc.communicate(timeout=30)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.communicate()
                        self.fail("the second interrupt did not end the run")
                    lived = time.monotonic() - sent
                # Ended by the interrupt's default action, after the line
                # that a raising handler makes the run write, if the main
                # thread ran it between the two.
                if err:
                    self.assertRegex(err.decode(), STOPPING.pattern + "$")
                self.assertEqual((proc.returncode, out),
                                 (-signal.SIGINT, b""))
                self.assertLess(lived, 10.0)

    def test_an_interrupt_ignored_at_start_stays_ignored(self):
        self.tree({"test_ignored.py": """
            import os
            import signal


            def test_interrupt():
                assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
                os.kill(os.getpid(), signal.SIGINT)


            def test_after():
                pass
        """})
        f = f"{self.root}/test_ignored.py"
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                self.assertRun(
                    self.run_vellorand("-j", jobs, preexec_fn=lambda: (
                        signal.signal(signal.SIGINT, signal.SIG_IGN))),
                    0, f"ok {f}:test_after\nok {f}:test_interrupt\n"
                       + summary(2, 0), "")


if __name__ == "__main__":
    unittest.main()
