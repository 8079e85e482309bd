"""What each test gets from the runner, whichever thread runs it, through the
built vellorand: a stack as deep as the main thread's, a configuration
dictionary of its own, and on a pool worker a fresh interpreter thread
state."""

import resource
import textwrap
import unittest

from e2e_util import TreeTestCase, interpreter_cannot_run, summary

MIB = 1 << 20


def stack_limit(limit):
    """Sets the soft limit of the stack, in the child before it starts."""
    def set_limit():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))
    return set_limit


def deep_comparison(recursion_limit, depth):
    """A test file whose test compares two chains `depth` links deep, each
    level a call of __eq__ through the interpreter's C code."""
    return f"""
        import sys


        class Link:
            def __init__(self, next_link):
                self.next_link = next_link

            def __eq__(self, other):
                return self.next_link == other.next_link


        def chain(depth):
            link = None
            for _ in range(depth):
                link = Link(link)
            return link


        def test_deep_comparison():
            old = sys.getrecursionlimit()
            sys.setrecursionlimit({recursion_limit})
            try:
                assert chain({depth}) == chain({depth})
            finally:
                sys.setrecursionlimit(old)
    """


def as_script(test_file):
    """The test file as a plain program that calls its test."""
    return textwrap.dedent(test_file) + "\ntest_deep_comparison()\n"


class StackTest(TreeTestCase):
    def test_deep_recursion_that_passes_sequentially_passes_on_the_pool(self):
        test_file = deep_comparison(10_000, 4_000)
        self.tree({"test_deep.py": test_file})
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        limits = [limit for limit in (8 * MIB, resource.RLIM_INFINITY)
                  if hard == resource.RLIM_INFINITY or limit <= hard]
        if not limits:
            self.skipTest("the stack's hard limit is below 8 MiB")
        report = (f"ok {self.root}/test_deep.py:test_deep_comparison\n"
                  + summary(1, 0))
        for limit in limits:
            # Some interpreters cap the depth of calls from C code below
            # this, whatever the stack and the recursion limit.
            reason = interpreter_cannot_run(
                as_script(test_file), preexec_fn=stack_limit(limit))
            if reason:
                with self.subTest(limit=limit):
                    self.skipTest(reason)
                continue
            for jobs in ("1", "2"):
                with self.subTest(limit=limit, jobs=jobs):
                    self.assertRun(
                        self.run_vellorand("-j", jobs,
                                           preexec_fn=stack_limit(limit)),
                        0, report, "")

    def test_an_unlimited_stack_gives_workers_what_the_main_thread_has(self):
        # Without a limit the main thread's stack grows as deep as a test
        # goes; 30,000 levels take far more than 8 MiB.
        if resource.getrlimit(resource.RLIMIT_STACK)[1] != (
                resource.RLIM_INFINITY):
            self.skipTest("the stack's hard limit is not unlimited")
        test_file = deep_comparison(100_000, 30_000)
        self.tree({"test_deep.py": test_file})
        unlimited = stack_limit(resource.RLIM_INFINITY)
        # Some interpreters cap the depth of calls from C code below this,
        # whatever the stack and the recursion limit.
        reason = interpreter_cannot_run(as_script(test_file),
                                        preexec_fn=unlimited)
        if reason:
            self.skipTest(reason)
        report = (f"ok {self.root}/test_deep.py:test_deep_comparison\n"
                  + summary(1, 0))
        self.assertRun(self.run_vellorand("-j", "1", preexec_fn=unlimited),
                       0, report, "")
        self.assertRun(self.run_vellorand("-j", "2", preexec_fn=unlimited),
                       0, report, "")


    def test_workers_start_within_an_address_space_limit(self):
        # Under an unlimited stack limit each worker would reserve a
        # gibibyte of address space, which 6 GB does not hold for 8 or 16 of
        # them: the pool makes do with less, and leaves the tests room for
        # memory of their own.
        if resource.getrlimit(resource.RLIMIT_STACK)[1] != (
                resource.RLIM_INFINITY):
            self.skipTest("the stack's hard limit is not unlimited")
        address_space = 6_000_000 * 1024
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        if hard != resource.RLIM_INFINITY and hard < address_space:
            self.skipTest("the address space's hard limit is below 6 GB")

        def limits():
            stack_limit(resource.RLIM_INFINITY)()
            resource.setrlimit(resource.RLIMIT_AS, (address_space, hard))

        started = self.run_vellorand("--version", preexec_fn=limits)
        if started.status != 0:
            # A sanitized build reserves far more at start.
            self.skipTest("vellorand does not start within 6 GB: "
                          + started.err.strip().partition("\n")[0])
        self.tree({"test_memory.py": "import time\n\n" + "".join(
            f"def test_{i:02}():\n"
            "    block = bytearray(16 << 20)\n"
            "    time.sleep(0.01)\n"
            "    assert len(block) == 16 << 20\n\n" for i in range(32))})
        report = "".join(f"ok {self.root}/test_memory.py:test_{i:02}\n"
                         for i in range(32)) + summary(32, 0)
        for jobs in ("8", "16"):
            with self.subTest(jobs=jobs):
                self.assertRun(self.run_vellorand("-j", jobs,
                                                  preexec_fn=limits),
                               0, report, "")
        # A thousand workers do not fit even with the least stack each.
        error = "Resource temporarily unavailable (os error 11)"
        self.assertRun(
            self.run_vellorand("-j", "1000", preexec_fn=limits), 1, "",
            f"Error: could not make a worker's stack of {8 * MIB} bytes: "
            f"{error}\n\nCaused by:\n    {error}\n")


class ConfigurationTest(TreeTestCase):
    def test_a_change_to_the_configuration_dictionary_stays_in_its_test(self):
        # Each test finds the dictionary as the command line made it, then
        # changes it in every way it can.
        tests = "".join(
            f"def test_{i:02}():\n    check_and_change()\n\n" for i in range(8))
        self.tree({"test_config.py": textwrap.dedent("""
            import sys
            import time


            def config_values():
                frame = sys._getframe()
                while frame.f_code.co_name != "run_test_marshaled":
                    frame = frame.f_back
                return frame.f_locals["config_values"]


            def check_and_change():
                config = config_values()
                found = {k: v for k, v in config.items() if k != "jobs"}
                assert found == {
                    "k_expr": None, "m_expr": None, "exitfirst": False,
                    "maxfail": None, "ignore": ["skipped"],
                    "ignore_glob": ["*.txt"], "capture": "No",
                    "collect_only": False, "quiet": False, "verbose": 0,
                    "strict": False, "strict_markers": False,
                    "strict_config": False}, found
                config["ignore"].append("more")
                config["ignore_glob"].clear()
                config["verbose"] = 9
                config["added"] = True
                del config["capture"]
                time.sleep(0.01)

        """) + tests})
        f = f"{self.root}/test_config.py"
        report = "".join(f"ok {f}:test_{i:02}\n" for i in range(8))
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                self.assertRun(
                    self.run_vellorand("-j", jobs, "--ignore", "skipped",
                                       "--ignore-glob", "*.txt"),
                    0, report + summary(8, 0), "")


class ThreadStateTest(TreeTestCase):
    def test_each_test_on_a_worker_starts_with_fresh_thread_state(self):
        # Enough tests, each waiting a little, that both workers run several.
        tests = "".join(
            f"def test_{i:02}():\n    check_and_change({i})\n\n"
            for i in range(16))
        self.tree({"test_state.py": textwrap.dedent("""
            import contextvars
            import decimal
            import threading
            import time

            LOCAL = threading.local()
            VAR = contextvars.ContextVar("var", default=None)


            def check_and_change(n):
                assert vars(LOCAL) == {}, vars(LOCAL)
                assert VAR.get() is None, VAR.get()
                assert decimal.getcontext().prec == 28
                LOCAL.n = n
                VAR.set(n)
                decimal.getcontext().prec = 5
                time.sleep(0.01)
                # Still the test's own, after the lock went to another.
                assert (LOCAL.n, VAR.get(), decimal.getcontext().prec) == (
                    n, n, 5)

        """) + tests})
        f = f"{self.root}/test_state.py"
        report = "".join(f"ok {f}:test_{i:02}\n" for i in range(16))
        self.assertRun(self.run_vellorand("-j", "2"), 0,
                       report + summary(16, 0), "")

    def test_threading_imported_by_a_test_on_a_worker_knows_the_main_thread(
            self):
        # The module takes the thread that first imports it for the main
        # thread; a test on a worker must not be the first.
        tests = "".join(
            f"def test_{i:02}():\n    check_not_main()\n\n"
            for i in range(4))
        self.tree({"test_main.py": textwrap.dedent("""
            import time


            def check_not_main():
                import threading
                assert threading.current_thread() is not (
                    threading.main_thread())
                time.sleep(0.01)

        """) + tests})
        f = f"{self.root}/test_main.py"
        report = "".join(f"ok {f}:test_{i:02}\n" for i in range(4))
        self.assertRun(self.run_vellorand("-j", "2"), 0,
                       report + summary(4, 0), "")


if __name__ == "__main__":
    unittest.main()
