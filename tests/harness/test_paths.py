"""Paths and the tree's layout: the three rules that look for conftest.py
and __init__.py above a path, where a path leads, and when a kept layout
is worked out again. The executable's directory watch is stood in for by a
script of changes, so that what is kept, and what a change drops, shows."""

import os
import pathlib
import unittest

from harness_loader import TreeCase, load_harness

H = load_harness()


class PathCase(TreeCase):
    def setUp(self):
        super().setUp()
        H._forget_everything()
        self.addCleanup(H._forget_everything)

    def path(self, relative):
        return str(self.root / relative)


class LayoutRulesTest(PathCase):
    def test_each_rule_looks_for_its_own_kind_of_entry(self):
        # The package root counts anything named __init__.py (a broken link
        # too) and skips gaps; the package nodes need a file, without a gap;
        # the conftest chain needs something that exists, links followed.
        self.tree("a/__init__.py", "a/b/c/__init__.py", "a/b/c/d/test_x.py",
                  "a/b/c/conftest.py", "real_conftest.py")
        (self.root / "a/b/c/d/__init__.py").mkdir()
        os.symlink(self.root / "missing.py", self.root / "a/b/__init__.py")
        os.symlink(self.root / "missing.py", self.root / "a/conftest.py")
        os.symlink(self.root / "real_conftest.py",
                   self.root / "a/b/conftest.py")
        (self.root / "a/b/c/d/conftest.py").mkdir()
        layout = H._layout(self.path("a/b/c/d/test_x.py"))
        self.assertEqual(layout.package_root, str(self.root))
        self.assertEqual(layout.packages, ())
        self.assertEqual(
            [conftest for conftest in layout.conftests
             if conftest[0].startswith(str(self.root))],
            [(self.path("a/b/conftest.py"), self.path("real_conftest.py")),
             (self.path("a/b/c/conftest.py"), self.path("a/b/c/conftest.py")),
             (self.path("a/b/c/d/conftest.py"),
              self.path("a/b/c/d/conftest.py"))])
        # One level up, the unbroken run of package files is c alone.
        self.assertEqual(H._layout(self.path("a/b/c/test_y.py")).packages,
                         (self.path("a/b/c"),))

    def test_a_directory_path_takes_its_own_conftest(self):
        self.tree("pkg/__init__.py", "pkg/conftest.py", "conftest.py")
        own = H._layout(self.path("pkg")).conftests
        beside = H._layout(self.path("pkg/test_x.py")).conftests
        self.assertEqual(own, beside)
        self.assertEqual(own[-1][0], self.path("pkg/conftest.py"))
        # The packages are those above the path itself.
        self.assertEqual(H._layout(self.path("pkg")).packages, ())
        self.assertIsNone(H._layout(self.path("pkg")).package_root)

    def test_where_a_path_leads(self):
        self.tree("real/test_a.py", "x/test_a.py", "y/test_a.py")
        os.symlink(self.root / "real", self.root / "link")
        cwd = os.getcwd()
        self.addCleanup(os.chdir, cwd)
        cases = [
            (self.path("link/test_a.py"), "real/test_a.py"),
            (self.path("x/../real/./test_a.py"), "real/test_a.py"),
            (self.path("link/../x//test_a.py"), "x/test_a.py"),
            (pathlib.Path(self.path("real/missing.py")), "real/missing.py"),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(H._resolved_text(path), self.path(expected))
        # A relative text leads from the working directory of the moment.
        for directory in ("x", "y"):
            os.chdir(self.root / directory)
            self.assertEqual(H._resolved_text("test_a.py"),
                             self.path(f"{directory}/test_a.py"))

    def test_directories_looked_in(self):
        cases = [
            ("/a/b/c.py", ["/", "/a", "/a/b"], "/a/b/c.py"),
            ("//a/./b//c/", ["/", "/a", "/a/b"], "/a/b/c"),
            ("/a/b/../../c.py", ["/", "/a", "/a/b"], "/c.py"),
            ("/../a", ["/"], "/a"),
            ("/", ["/"], "/"),
        ]
        for absolute, looked_in, normal in cases:
            with self.subTest(absolute):
                self.assertEqual(H._directories_looked_in(absolute),
                                 (looked_in, normal))


    def test_texts_taken_apart_as_os_path_does(self):
        # The harness takes path texts apart without os.path, which test
        # code may patch; the answers must be os.path's own.
        texts = ["/", "//", "///", "/a", "//a", "///a/b", "/a/", "/a//b/",
                 "/a/./b/../c", "/../..", "//a/../..", "/a/b/..", "/a/.b"]
        for text in texts:
            with self.subTest(text):
                self.assertEqual(H._absolute_text(text),
                                 os.path.abspath(text))
                self.assertEqual(H._parent_text(text),
                                 os.path.dirname(text))
                self.assertEqual(H._joined(text, "conftest.py"),
                                 os.path.join(text, "conftest.py"))
        self.assertEqual(H._parent_text("name"), "")

class ScriptedWatch:
    """Stands in for the executable's directory watch: numbers directories
    as they are watched, refuses those listed, and reports the changes it
    is told of."""

    def __init__(self, refused=()):
        self.numbers = {}
        self.refused = set(refused)
        self.pending = []
        self.lost_track = False

    def watch(self, directory):
        if directory in self.refused:
            return None
        return self.numbers.setdefault(directory, len(self.numbers) + 1)

    def changes(self):
        pending, self.pending = self.pending, []
        if self.lost_track:
            self.lost_track = False
            return True
        return pending or None

    def report(self, directory, name=None):
        self.pending.append((self.numbers[str(directory)], name))


class KeptLayoutTest(PathCase):
    def setUp(self):
        super().setUp()
        self.watch = ScriptedWatch()
        self.use_watch(self.watch)

    def use_watch(self, watch):
        saved = (H._watch_directory, H._directory_changes)
        H._watch_directory, H._directory_changes = watch.watch, watch.changes
        H._forget_everything()

        def restore():
            H._watch_directory, H._directory_changes = saved
        self.addCleanup(restore)

    def test_kept_until_a_change_that_matters_is_reported(self):
        self.tree("tests/test_a.py")
        path = self.path("tests/test_a.py")
        first = H._layout(path)
        self.assertIs(H._layout(path), first)
        # Unreported, a new conftest file is not looked for: the layout is
        # kept, with no look at the tree.
        self.tree("tests/conftest.py", "tests/__init__.py")
        self.assertIs(H._layout(path), first)
        # Entries no layout depends on change nothing.
        self.watch.report(self.root / "tests", "scratch.txt")
        self.watch.report(self.root / "tests", "__pycache__")
        self.assertIs(H._layout(path), first)
        for name in ("conftest.py", "__init__.py"):
            with self.subTest(name):
                self.watch.report(self.root / "tests", name)
                changed = H._layout(path)
                self.assertIsNot(changed, first)
                self.assertEqual(changed.conftests[-1][0],
                                 self.path("tests/conftest.py"))
                self.assertEqual(changed.packages, (self.path("tests"),))
                self.assertIs(H._layout(path), changed)

    def test_a_directory_replaced_or_changed_is_looked_at_afresh(self):
        self.tree("a/b/test_x.py", "other/b/test_x.py", "other/conftest.py")
        path = self.path("a/b/test_x.py")
        cases = [
            # The directory a gives way to a link: the path leads elsewhere.
            (lambda: (os.rename(self.root / "a", self.root / "gone"),
                      os.symlink(self.root / "other", self.root / "a")),
             (self.root, "a"), "other/b/test_x.py"),
            # The link gives way to the directory again.
            (lambda: (os.unlink(self.root / "a"),
                      os.rename(self.root / "gone", self.root / "a")),
             (self.root, "a"), "a/b/test_x.py"),
            # The file itself is replaced by a link.
            (lambda: (os.unlink(path),
                      os.symlink(self.root / "other/b/test_x.py", path)),
             (self.root / "a/b", "test_x.py"), "other/b/test_x.py"),
        ]
        for change, (directory, name), leads_to in cases:
            with self.subTest(leads_to=leads_to):
                H._layout(path)
                change()
                self.watch.report(directory, name)
                self.assertEqual(H._layout(path).resolved,
                                 self.path(leads_to))
        # The directory itself reported (moved, removed, permissions): what
        # it holds is looked at again.
        self.tree("other/b/conftest.py")
        self.assertEqual(H._layout(path).conftests[-1][0],
                         self.path("other/conftest.py"))
        self.watch.report(self.root / "other/b")
        self.assertEqual(H._layout(path).conftests[-1][0],
                         self.path("other/b/conftest.py"))

    def test_a_directory_replaced_takes_what_was_kept_below_it(self):
        # The directory a moves away and another tree takes its place: the
        # same paths below it now lead into the new tree. Its own event, and
        # its parent's, are each enough to drop what was kept of every
        # directory below it.
        plain = ("a/b/c/test_x.py",)
        packaged = ("a/b/c/test_x.py", "a/b/conftest.py", "a/b/c/__init__.py")
        path = self.path("a/b/c/test_x.py")
        self.tree(*plain)
        cases = [
            ((self.root / "a", None), packaged),
            ((self.root / "a", None), plain),
            ((self.root, "a"), packaged),
            ((self.root, "a"), plain),
        ]
        for number, ((directory, name), files) in enumerate(cases):
            with self.subTest(directory=directory, name=name, files=files):
                H._layout(path)
                os.rename(self.root / "a", self.root / f"gone{number}")
                self.tree(*files)
                self.watch.report(directory, name)
                layout = H._layout(path)
                new_tree_packaged = files is packaged
                self.assertEqual(
                    self.path("a/b/conftest.py") in
                    [found for found, _ in layout.conftests],
                    new_tree_packaged)
                self.assertEqual(
                    layout.packages,
                    (self.path("a/b/c"),) if new_tree_packaged else ())

    def test_changes_that_cannot_be_told_drop_everything(self):
        self.tree("tests/test_a.py", "other/test_b.py")
        paths = [self.path("tests/test_a.py"), self.path("other/test_b.py")]
        before = [H._layout(path) for path in paths]
        self.watch.lost_track = True
        for path, layout in zip(paths, before):
            self.assertIsNot(H._layout(path), layout)

    def test_what_cannot_be_watched_is_looked_at_every_time(self):
        self.tree("linked/test_a.py", "plain/test_b.py", "target.py")
        os.symlink(self.root / "target.py", self.root / "linked/conftest.py")
        os.symlink(self.root / "plain", self.root / "via")
        cases = [
            # A link's target can change while its directory does not.
            self.path("linked/test_a.py"),
            # A text that meets a link on its way.
            self.path("via/test_b.py"),
        ]
        for path in cases:
            with self.subTest(path=path):
                self.assertIsNot(H._layout(path), H._layout(path))
        self.use_watch(ScriptedWatch(refused={self.path("plain")}))
        path = self.path("plain/test_b.py")
        self.assertIsNot(H._layout(path), H._layout(path))

    def test_linked_conftest_is_followed_at_every_look(self):
        self.tree("tests/test_a.py")
        os.symlink(self.root / "shared.py", self.root / "tests/conftest.py")
        path = self.path("tests/test_a.py")
        self.assertNotIn(self.path("tests/conftest.py"),
                         [found for found, _ in H._layout(path).conftests])
        self.tree("shared.py")
        self.assertEqual(H._layout(path).conftests[-1],
                         (self.path("tests/conftest.py"),
                          self.path("shared.py")))


if __name__ == "__main__":
    unittest.main()
