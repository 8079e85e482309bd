"""Test files are read as the interpreter reads them: a byte-order mark and
a coding declaration decide how their bytes are decoded, for collection,
for the listings and for the marks and parameter sets read at run time."""

import json
import unittest

from e2e_util import TreeTestCase

from test_listings import BUILTINS

# Lengths that only the rightly decoded words have; the parameter sets and
# the skip reason are read from the source at run time, the fixture's value
# comes from the imported module.
SOURCE = """\
import pytest


@pytest.fixture
def greeting():
    return "gr\u00fc\u00df"


@pytest.mark.skip(reason="sp\u00e4ter")
def test_later():
    pass


@pytest.mark.parametrize("word, size", [("gr\u00f6\u00dfe", 5), ("caf\u00e9", 4)])
def test_words(word, size, greeting):
    assert len(word) == size
    assert greeting == "gr\u00fc\u00df"
"""

ENCODINGS = [
    ("byte-order mark", b"\xef\xbb\xbf" + SOURCE.encode("utf-8")),
    ("latin-1 declaration",
     ("# -*- coding: latin-1 -*-\n" + SOURCE).encode("latin-1")),
    ("declaration below a shebang",
     ("#!/usr/bin/env python3\n# coding=latin-1\n" + SOURCE)
     .encode("latin-1")),
]


class SourceEncodingTest(TreeTestCase):
    def check(self, args, out):
        result = self.run_vellorand(*args)
        self.assertRun(result, 0, out, "")

    def test_files_that_declare_their_encoding(self):
        for label, data in ENCODINGS:
            with self.subTest(label):
                (self.tmp / "test_enc.py").write_bytes(data)
                self.check(["--collect-only", "."],
                           "./test_enc.py:test_later\n"
                           "./test_enc.py:test_words[0]\n"
                           "./test_enc.py:test_words[1]\n")
                self.check(["--fixtures", "test_enc.py"], "".join(
                    name + "\n" for name in sorted(BUILTINS + ["greeting"])))
                self.check(["--fixtures-per-test", "test_enc.py"],
                           "test_later: \ntest_words: greeting\n")
                result = self.run_vellorand(".", "-j", "1", "--json")
                self.assertRun(result, 0, err="")
                self.assertEqual(
                    [(r["full_name"], r["passed"], r["output"])
                     for r in json.loads(result.out)["results"]],
                    [("test_later", True, "skipped: sp\u00e4ter"),
                     ("test_words[0]", True, ""),
                     ("test_words[1]", True, "")])


if __name__ == "__main__":
    unittest.main()
