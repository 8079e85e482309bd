

# ---------------------------------------------------------------------------
# Paths and the layout of the tree: where a path leads, and what the
# directories above it hold.
#
# Loading and the node tree ask the same questions about a test's path at
# every test: what it resolves to, which conftest files stand above it, where
# its package root is, which package directories stand directly above it.
# The answers depend only on the entries of the directories that the path
# passes through, so they are kept (one _Layout per path text, the facts of
# each directory) while none of those directories changes. The executable's
# directory watch tells which ones have changed since it was last asked, in
# one system call however deep the tree; without the watch nothing is kept.
# Whatever is created, removed, renamed or linked in the tree while a run goes
# on is therefore seen by the next question.
#
# Helpers for later sections:
#   _layout(path)          the _Layout of a path (text or path object)
#   _resolved_text(path)   os.path.realpath of the path, as _layout finds it
#   _absolute_text(text)   os.path.abspath of an absolute path text
# ---------------------------------------------------------------------------

import stat as _stat

_CONFTEST_FILE = "conftest.py"
_PACKAGE_FILE = "__init__.py"

try:
    from _vellorand_native import directory_changes as _directory_changes
    from _vellorand_native import watch_directory as _watch_directory
except ImportError:
    _watch_directory = None

    def _directory_changes():
        return None

if not _KEEPS_FACTS:
    # No watch, so nothing is kept: every question looks at the tree.
    _watch_directory = None


# --- path texts, with what was bound at start ------------------------------
#
# A test may patch os.path's functions, or os.fspath, which they call at
# every use, while a test on another worker is loaded: the harness's own
# path work takes texts apart itself and asks the system through functions
# bound here, before any test code runs.

_os_stat = os.stat
_os_lstat = os.lstat
_os_getcwd = os.getcwd
_S_ISDIR = _stat.S_ISDIR
_S_ISLNK = _stat.S_ISLNK
_S_ISREG = _stat.S_ISREG
# What a look at a path may raise.
_PATH_ERRORS = (builtins.OSError, builtins.ValueError)


def _joined(directory, name):
    """os.path.join(directory, name) of a directory text and a relative
    name."""
    if directory.endswith("/"):
        return directory + name
    return directory + "/" + name


def _parent_text(path):
    """os.path.dirname(path) of a text."""
    head = path[:path.rfind("/") + 1]
    if head and head != "/" * len(head):
        head = head.rstrip("/")
    return head


def _base_name(path):
    """os.path.basename(path) of a text."""
    return path[path.rfind("/") + 1:]


def _mode_of(path):
    """The mode of what `path` leads to, or None when nothing can be seen
    there."""
    try:
        return _os_stat(path).st_mode
    except _PATH_ERRORS:
        return None


def _is_directory(path):
    mode = _mode_of(path)
    return mode is not None and _S_ISDIR(mode)


# Absolute path texts and their normal forms: abspath of such a text does
# not depend on the working directory or on the tree.
_ABSOLUTE_PATHS = {}


def _absolute_text(text):
    """os.path.abspath of an absolute text: "." and empty parts dropped,
    ".." taking the part before it away (never the root), and exactly two
    leading separators kept as two."""
    absolute = _ABSOLUTE_PATHS.get(text)
    if absolute is None:
        parts = []
        for part in text.split("/"):
            if part == "..":
                if parts:
                    parts.pop()
            elif part and part != ".":
                parts.append(part)
        root = "//" if text.startswith("//") and text[2:3] != "/" else "/"
        absolute = _ABSOLUTE_PATHS[text] = root + "/".join(parts)
    return absolute


# --- Path objects of texts ---------------------------------------------------
#
# Nodes hold their paths as pathlib.Path objects, and the run of a test that
# a hook sees builds its nodes while other tests run: a test may then hold
# pathlib.Path, or os.fspath that making one calls, patched. A Path depends
# on its text alone, so a run whose tests will build nodes has those of its
# test files made once, before any test runs (_make_wanted_path_objects),
# and kept; a run that builds none never imports pathlib.

_PATH_OBJECTS = {}          # text -> its Path, made before the tests ran
_PATH_OBJECT_TYPES = set()  # the classes of those Paths
_WANTED_PATH_TEXTS = set()  # texts whose Paths a run may want


def _path_object(text):
    """pathlib.Path(text): the one made before the tests ran, else a new
    one."""
    path = _PATH_OBJECTS.get(text)
    if path is None:
        path = pathlib.Path(text)
    return path


def _want_path_objects(texts):
    """Notes texts whose Paths the run may want, to be made by the next
    _make_wanted_path_objects()."""
    _WANTED_PATH_TEXTS.update(texts)


def _forget_wanted_path_objects():
    _WANTED_PATH_TEXTS.clear()


def _make_wanted_path_objects():
    """Makes and keeps the Paths of the texts noted so far. Called before
    test code runs; a Path that cannot be made now is made when wanted."""
    while _WANTED_PATH_TEXTS:
        text = _WANTED_PATH_TEXTS.pop()
        if text in _PATH_OBJECTS:
            continue
        try:
            path = pathlib.Path(text)
            # What a Path works out when first asked (its text, its parts)
            # is worked out now, with the functions in place now.
            str(path)
            path.name
        except Exception:
            continue
        _PATH_OBJECT_TYPES.add(type(path))
        _PATH_OBJECTS[text] = path


# --- what one directory holds ------------------------------------------------

_LINK = "link"
_REGULAR = "regular"
_OTHER = "other"


def _entry_kind(path):
    """_LINK, _REGULAR or _OTHER for what is at `path` (not following a
    link), None when nothing can be seen there."""
    try:
        mode = _os_lstat(path).st_mode
    except _PATH_ERRORS:
        return None
    if _S_ISLNK(mode):
        return _LINK
    return _REGULAR if _S_ISREG(mode) else _OTHER


class _DirectoryFacts:
    """The entries named conftest.py and __init__.py of one resolved
    directory. An entry that is a link is followed at every use: what it
    leads to can change while the directory stays as it is."""

    __slots__ = ("path", "package_file", "conftest_file")

    def __init__(self, path):
        self.path = path
        self.package_file = _entry_kind(_joined(path, _PACKAGE_FILE))
        self.conftest_file = _entry_kind(_joined(path, _CONFTEST_FILE))

    @property
    def follows_links(self):
        return self.package_file is _LINK or self.conftest_file is _LINK

    def has_package_file(self):
        """Whether anything, a broken link too, is named __init__.py here:
        the rule of the package root."""
        return self.package_file is not None

    def holds_package_file(self):
        """Whether a file is named __init__.py here, links followed: the
        rule of the package nodes."""
        if self.package_file is _LINK:
            mode = _mode_of(_joined(self.path, _PACKAGE_FILE))
            return mode is not None and _S_ISREG(mode)
        return self.package_file is _REGULAR

    def conftest(self):
        """(path, resolved path) of the conftest.py here when something
        exists under that name, links followed; else None."""
        if self.conftest_file is None:
            return None
        candidate = _joined(self.path, _CONFTEST_FILE)
        if self.conftest_file is not _LINK:
            return candidate, candidate
        if _mode_of(candidate) is None:
            return None
        return candidate, _real_path(candidate)


# --- the layout of one path --------------------------------------------------

class _Layout:
    """What one path leads to: `resolved` (its resolved text);
    `conftests`, the (path, resolved path) of every conftest file from the
    file-system root down to the path itself when it is a directory, else to
    its directory; `package_root`, the parent of the highest directory above
    the path that holds an __init__.py, across gaps, or None;
    `packages`, the unbroken run of package directories directly above the
    path, outermost first. The file-system root is never a package."""

    __slots__ = ("resolved", "conftests", "package_root", "packages",
                 "generation", "_node_location")

    def __init__(self, resolved, conftests, package_root, packages,
                 generation):
        self.resolved = resolved
        self.conftests = conftests
        self.package_root = package_root
        self.packages = packages
        self.generation = generation
        self._node_location = None

    def node_location(self):
        """(Path of the resolved path, its name, the text of its directory,
        ((name, Path), ...) of the package directories): what the node tree
        gives its nodes, worked out once."""
        location = self._node_location
        if location is None:
            location = self._node_location = (
                _path_object(self.resolved), _base_name(self.resolved),
                _parent_text(self.resolved),
                tuple((_base_name(directory), _path_object(directory))
                      for directory in self.packages))
        return location

    def node_texts(self):
        """The texts whose Path objects node_location() wants."""
        return (self.resolved, _parent_text(self.resolved)) + self.packages


def _directories_looked_in(absolute):
    """The directories in which resolving the absolute text `absolute`
    looks up a name, as long as no link is met on the way, and the text's
    lexical normal form."""
    looked_in = ["/"]
    current = "/"
    left = []   # the directories gone down from, for ".."
    for part in absolute.split("/"):
        if not part or part == ".":
            continue
        if current not in looked_in:
            looked_in.append(current)
        if part == "..":
            if left:
                current = left.pop()
        else:
            left.append(current)
            current = current + part if current == "/" else current + "/" + part
    return looked_in, current


def _directories_from_root(directory):
    """The file-system root, then every directory down to the resolved
    `directory`."""
    chain = ["/"]
    if directory != "/":
        current = ""
        for part in directory[1:].split("/"):
            current += "/" + part
            chain.append(current)
    return chain


class _DirectoryChain:
    """What the directories from the file-system root down to one resolved
    directory say: the conftest files among them, root first; the package
    root (the parent of the highest one that has an __init__.py, across
    gaps); the package directories (the unbroken run of directories holding
    an __init__.py file, from that directory up), outermost first. The root
    itself is never a package."""

    __slots__ = ("conftests", "package_root", "packages", "generation")

    def __init__(self, facts, generation):
        self.conftests = tuple(found for found in
                               (directory.conftest() for directory in facts)
                               if found is not None)
        self.package_root = None
        for directory in facts[1:]:
            if directory.has_package_file():
                self.package_root = _parent_text(directory.path)
                break
        packages = []
        for directory in _reversed(facts[1:]):
            if not directory.holds_package_file():
                break
            packages.append(directory.path)
        packages.reverse()
        self.packages = tuple(packages)
        self.generation = generation


def _chain_of(directory):
    """(the _DirectoryChain down to the resolved `directory`, whether it is
    kept). Test files share their directory's."""
    chain = _CHAINS.get(directory)
    if chain is not None and chain.generation == _LAYOUT_STATE.generation:
        return chain, True
    keep = True
    facts = []
    for step in _directories_from_root(directory):
        step_facts, kept = _facts_of(step)
        keep = keep and kept and not step_facts.follows_links
        facts.append(step_facts)
    chain = _DirectoryChain(facts, _LAYOUT_STATE.generation)
    if keep:
        _CHAINS[directory] = chain
    return chain, keep


def _compute_layout(text, cwd):
    # Every directory that the resolution looks in is watched before the
    # path is resolved, and every directory before its entries are read, so
    # that a change made after any of these looks is reported.
    absolute = text if cwd is None else _joined(cwd, text)
    looked_in, normal = _directories_looked_in(absolute)
    keep = all([_watch(directory) for directory in looked_in])
    resolved = _real_path(absolute)
    # The conftest files go down to the path itself when it is a directory;
    # the package directories are always those above it.
    above, kept = _chain_of(_parent_text(resolved))
    keep = keep and kept
    own = above
    if _is_directory(resolved):
        own, kept = _chain_of(resolved)
        keep = keep and kept
    layout = _Layout(resolved, own.conftests, above.package_root,
                     above.packages, _LAYOUT_STATE.generation)
    # A text that met a link on its way is resolved anew at every question;
    # so is one in a directory that is not watched.
    if keep and resolved == normal:
        _LAYOUTS[text if cwd is None else (cwd, text)] = layout
        _LAYOUT_TARGETS.add(resolved)
    return layout


# --- what is kept, and when it goes ------------------------------------------

_WATCHES = {}           # directory -> its watch's number
_WATCHED = {}           # watch's number -> set of directories
_UNWATCHABLE = set()    # directories the watch refused
_DIRECTORY_FACTS = {}   # watched directory -> _DirectoryFacts
_CHAINS = {}            # resolved directory -> _DirectoryChain
_LAYOUTS = {}           # path text, or (cwd, text) if relative -> _Layout
_LAYOUT_TARGETS = set()  # resolved paths of kept layouts
# Workers of a parallel run ask at the same time; one looks and derives at
# a time. No user code runs under the lock.
_LAYOUT_LOCK = _thread.allocate_lock()


class _LayoutState:
    # A layout is current while its generation is this one; a change that
    # may alter any kept layout starts a new generation.
    generation = 0


_LAYOUT_STATE = _LayoutState()


def _watch(directory):
    """Whether `directory` is watched (starting a watch if need be)."""
    if directory in _WATCHES:
        return True
    if _watch_directory is None or directory in _UNWATCHABLE:
        return False
    number = _watch_directory(directory)
    if number is None:
        _UNWATCHABLE.add(directory)
        return False
    _WATCHES[directory] = number
    _WATCHED.setdefault(number, set()).add(directory)
    return True


def _facts_of(directory):
    """(the facts of `directory`, whether they are kept)."""
    facts = _DIRECTORY_FACTS.get(directory)
    if facts is not None:
        return facts, True
    kept = _watch(directory)
    facts = _DirectoryFacts(directory)
    if kept:
        _DIRECTORY_FACTS[directory] = facts
    return facts, kept


def _forget_directories_at(top):
    """Drops `top` and every watched directory below it: the path may now
    lead somewhere else."""
    below = top if top.endswith("/") else top + "/"
    for directory in [d for d in _WATCHES
                      if d == top or d.startswith(below)]:
        number = _WATCHES.pop(directory)
        same_watch = _WATCHED.get(number)
        if same_watch is not None:
            same_watch.discard(directory)
            if not same_watch:
                del _WATCHED[number]
        _DIRECTORY_FACTS.pop(directory, None)


def _forget_everything():
    for table in (_WATCHES, _WATCHED, _UNWATCHABLE, _DIRECTORY_FACTS,
                  _CHAINS, _LAYOUTS, _LAYOUT_TARGETS):
        table.clear()
    _LAYOUT_STATE.generation += 1


def _take_directory_changes(changes):
    if changes is True:
        _forget_everything()
        return
    changed = False
    for number, name in changes:
        for directory in tuple(_WATCHED.get(number, ())):
            if name is None:
                _forget_directories_at(directory)
                changed = True
                continue
            if name == _CONFTEST_FILE or name == _PACKAGE_FILE:
                _DIRECTORY_FACTS.pop(directory, None)
                changed = True
            entry = _joined(directory, name)
            # A directory the watch refused may be one that did not exist.
            _UNWATCHABLE.discard(entry)
            if entry in _WATCHES:
                _forget_directories_at(entry)
                changed = True
            elif entry in _LAYOUT_TARGETS:
                changed = True
    # Entries that no layout depends on (a test's scratch files, bytecode
    # caches, other programs' files in a shared directory) change nothing.
    if changed:
        _LAYOUT_STATE.generation += 1


def _layout(path):
    text = path if type(path) is str else os.fsdecode(path)
    with _LAYOUT_LOCK:
        changes = _directory_changes()
        if changes is not None:
            _take_directory_changes(changes)
        cwd = None if text.startswith("/") else _os_getcwd()
        layout = _LAYOUTS.get(text if cwd is None else (cwd, text))
        if (layout is not None
                and layout.generation == _LAYOUT_STATE.generation):
            return layout
        return _compute_layout(text, cwd)


def _resolved_text(path):
    return _layout(path).resolved


class _LayoutsOfOneCall(dict):
    """Layouts by path text, for one harness call that builds the items of
    many tests: nothing but the harness runs between them, so one look at
    each file serves the whole call, also when nothing is kept between
    calls."""

    def __missing__(self, text):
        layout = self[text] = _layout(text)
        return layout
