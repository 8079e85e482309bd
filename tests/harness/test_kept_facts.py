"""What the harness keeps between questions, and VELLORAND_NO_CACHE, which
turns all of it off. The harness reads the variable once, when it starts; a
test process loads the harness once, so these tests set the flag it read."""

import os
import sys
import unittest

from loading_case import LoadingCase

TEST_FILE = """
import functools

import pytest


def passing_through(function):
    @functools.wraps(function)
    def wrapped(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapped


@pytest.fixture
@passing_through
def number():
    return 1


def test_a(number):
    assert number == 1


def test_b():
    pass
"""


class KeptFactsCase(LoadingCase):
    def keeping_facts(self, kept):
        saved = self.h._KEEPS_FACTS
        self.h._KEEPS_FACTS = kept
        self.addCleanup(setattr, self.h, "_KEEPS_FACTS", saved)


class WhatIsKeptTest(KeptFactsCase):
    def kept_after_a_run(self):
        """Whether each mechanism kept something of one run's questions: a
        collection, a load, a session with its items noted in parts, a test
        with a fixture behind a wrapper."""
        self.tree({"conftest.py": "", "test_x.py": TEST_FILE})
        path = self.path("test_x.py")
        h = self.h
        found = self.entry("discover_with_hooks", path)
        module = self.entry("load_module", path)
        self.entry("begin_test_session", str(self.tmp), {})
        layouts = self.entry("collection_in_parts")
        self.entry("note_collected_part",
                   [{"file": path, "name": test["name"],
                     "full_name": test["name"], "marks": test["marks"],
                     "extra_keywords": test["extra_keywords"]}
                    for test in found], layouts)
        self.entry("run_test_marshaled", path, "test_a", {}, "test_b")
        parameter_names = h._PARAMETER_TABLES.get("function", {})
        return {
            "parse cache": any(key[0] == path for key in h._SOURCE_SUMMARIES),
            "registration": module.__name__ in h._PLUGIN_REGISTRATIONS,
            "noted items": self.v._active_session in h._NOTED_ITEMS,
            "layouts of a collection": len(layouts) > 0,
            "parameter names": module.number in parameter_names,
        }

    def test_every_mechanism_keeps_facts(self):
        self.keeping_facts(True)
        found = self.kept_after_a_run()
        expected = dict.fromkeys(found, True)
        # Registrations are recorded only where the executable's native
        # module tracks hook markers; without it every load registers.
        expected["registration"] = self.h._marker_sources is not None
        self.assertEqual(found, expected)

    def test_switched_off_none_keeps_anything(self):
        # The layouts of a collection serve its parts, which the driver
        # sends within one entry: nothing of them outlives that question.
        self.keeping_facts(False)
        found = self.kept_after_a_run()
        expected = dict.fromkeys(found, False)
        expected["layouts of a collection"] = True
        self.assertEqual(found, expected)

    def test_switched_off_a_test_reads_its_file_once(self):
        # Its marks, its items, its parameters and its fixtures all come
        # from one look at the source, however many questions the test asks.
        self.tree({"conftest.py": "", "test_x.py": TEST_FILE})
        path = self.path("test_x.py")
        self.entry("load_module", path)
        reads = []
        read_source_tree = self.h._read_source_tree

        def counted(source_path):
            reads.append(source_path)
            return read_source_tree(source_path)

        self.h._read_source_tree = counted
        self.addCleanup(setattr, self.h, "_read_source_tree",
                        read_source_tree)
        for kept in (True, False):
            with self.subTest(kept=kept):
                self.keeping_facts(kept)
                reads.clear()
                self.entry("run_test_marshaled", path, "test_a", {}, "test_b")
                self.assertLessEqual(len(reads), 1)


class SourceReadAgainTest(KeptFactsCase):
    def test_an_edit_that_keeps_size_and_time_is_seen_only_afresh(self):
        # The parse cache knows a version of a file by its size and time;
        # without it every question reads the file.
        path = self.path("test_x.py")
        fixture = "import pytest\n\n@pytest.fixture\ndef {}():\n    pass\n"
        for kept, expected in ((True, "one"), (False, "two")):
            with self.subTest(kept=kept):
                self.keeping_facts(kept)
                self.tree({"test_x.py": fixture.format("one")})
                times = os.stat(path).st_atime_ns, os.stat(path).st_mtime_ns
                self.entry("list_fixtures", path)
                self.tree({"test_x.py": fixture.format("two")})
                os.utime(path, ns=times)
                self.assertEqual(self.entry("list_fixtures", path)[0],
                                 expected)


if __name__ == "__main__":
    unittest.main()
