"""A test file edited during a run: the marks of its later tests are read
from the file as it is when they run, whatever was cached before."""

import json
import unittest

from e2e_util import TreeTestCase

EDITING_FILE = """
    import pathlib

    def test_a_edits_the_file():
        path = pathlib.Path(__file__)
        text = path.read_text()
        path.write_text(text.replace("# later" + ": skip",
                                     "@pytest.mark.skip(reason='edited')"))

    # later: skip
    def test_b_runs_after():
        pass
"""


class EditedDuringRun(TreeTestCase):
    def test_a_later_test_sees_the_edited_decorators(self):
        # One worker, so that the edit comes before the later test.
        self.tree({"test_edit.py": EDITING_FILE})
        result = self.run_vellorand("-j", "1", "--json", ".")
        self.assertEqual(result.status, 0, repr(result))
        outputs = [r["output"] for r in json.loads(result.out)["results"]]
        self.assertEqual(outputs, ["", "skipped: edited"])


if __name__ == "__main__":
    unittest.main()
