"""What each test gets from the runner, whichever thread runs it, through the
built vellorand: a stack as deep as the main thread's."""

import resource
import unittest

from e2e_util import TreeTestCase, summary

MIB = 1 << 20


def stack_limit(limit):
    """Sets the soft limit of the stack, in the child before it starts."""
    def set_limit():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))
    return set_limit


class StackTest(TreeTestCase):
    def test_deep_recursion_that_passes_sequentially_passes_on_the_pool(self):
        self.tree({"test_deep.py": """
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
                sys.setrecursionlimit(10_000)
                try:
                    assert chain(4_000) == chain(4_000)
                finally:
                    sys.setrecursionlimit(old)
        """})
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        limits = [limit for limit in (8 * MIB, resource.RLIM_INFINITY)
                  if hard == resource.RLIM_INFINITY or limit <= hard]
        if not limits:
            self.skipTest("the stack's hard limit is below 8 MiB")
        report = (f"ok {self.root}/test_deep.py:test_deep_comparison\n"
                  + summary(1, 0))
        for limit in limits:
            for jobs in ("1", "2"):
                with self.subTest(limit=limit, jobs=jobs):
                    self.assertRun(
                        self.run_vellorand("-j", jobs,
                                           preexec_fn=stack_limit(limit)),
                        0, report, "")


if __name__ == "__main__":
    unittest.main()
