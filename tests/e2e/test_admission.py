"""Runs through the built vellorand: what the pool lets run side by side.
The pool reads how the tests under way use the interpreter lock, which a
loaded machine blurs, so ctest runs this suite with no other beside it."""

import unittest

from e2e_util import TreeTestCase, summary


# A test that waits while others compute beside it in one process: the
# pool must never run two computing tests at once, since tests share their
# module's objects as they would on one worker.
SHARED_STATE_TREE = {"test_state.py": """
    import time

    STATE = {"space": "DeviceGray"}
    BUFFER = bytes(range(256)) * 400


    def test_a_wait():
        time.sleep(0.2)


    def test_b_parse():
        for _ in range(40):
            total = 0
            for byte in BUFFER:
                total += byte
            assert STATE["space"] == "DeviceGray"


    def test_c_mutate():
        STATE["space"] = "Pattern"
"""}

COUNT_TREE = {"test_count.py": """
    import threading
    import time

    LOCK = threading.Lock()
    UNDER_WAY = [0]


    def test_a_wait():
        time.sleep(0.3)


    def compute():
        with LOCK:
            UNDER_WAY[0] += 1
        most = 0
        end = time.monotonic() + 0.1
        while time.monotonic() < end:
            with LOCK:
                most = max(most, UNDER_WAY[0])
            sum(range(1000))
        with LOCK:
            UNDER_WAY[0] -= 1
        assert most == 1
""" + "".join(f"""

    def test_compute_{i}():
        compute()
""" for i in range(1, 7))}


class ComputingBesideWaitingTest(TreeTestCase):
    """While a test that waits is under way, the computing tests that
    workers take beside it run one at a time."""

    def test_computing_tests_never_run_side_by_side(self):
        cases = [
            (SHARED_STATE_TREE, "test_state.py",
             ["test_a_wait", "test_b_parse", "test_c_mutate"]),
            (COUNT_TREE, "test_count.py",
             ["test_a_wait", *(f"test_compute_{i}" for i in range(1, 7))]),
        ]
        for tree, name, tests in cases:
            for args in ((), ("-j", "8")):
                with self.subTest(name=name, args=args):
                    self.tree(tree)
                    result = self.run_vellorand(name, *args)
                    f = f"{self.root}/{name}"
                    self.assertRun(result, 0, "".join(
                        f"ok {f}:{test}\n" for test in tests)
                        + summary(len(tests), 0), "")


if __name__ == "__main__":
    unittest.main()
