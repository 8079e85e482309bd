

# ---------------------------------------------------------------------------
# Collection from source: the tests of a file, their marks, ids and extra
# keywords, and its fixtures, read from the syntax tree without importing
# the file; the parse cache that keeps what a file holds per version.
#
# Helpers for later sections:
#   _parse_source_file(path)  the parsed module of a test file, from a cache
#                             keyed by the file's identity, size and
#                             mtime_ns, so an edited file is parsed anew. The
#                             tree is shared: read it, never change it.
#                             Errors (unreadable, not decodable, not
#                             parsable) are raised at every call, and name
#                             the file.
#   _file_summary(path)       the _FileSummary of the file's current version
#                             (what list_fixtures lists, the _SourceIndex of
#                             its decorated definitions), worked out whenever
#                             the file is parsed and cached under the same
#                             key; shared, so only read it.
#   _source_index(path)       the _SourceIndex of the file's current version.
# ---------------------------------------------------------------------------

# --- the tests of a function or class ------------------------------------------

def _extract_extra_keywords(test_name, class_name, marks):
    # Each name once, in the order of first appearance, so that listings of
    # an unchanged tree are the same from one run to the next.
    if class_name is None and not marks:
        return [test_name]
    names = [test_name]
    if class_name is not None:
        names.append(class_name)
        names.append(f"{class_name}.{test_name}")
    names.extend(marks)
    return list(dict.fromkeys(names))


def _discover_tests_in_function(func, class_name, class_marks):
    marks = _collect_marks(func.decorator_list) + list(class_marks)
    tests = []
    for suffix in _parameter_ids(func) or [""]:
        test_name = func.name + suffix
        full_name = test_name if class_name is None else f"{class_name}.{test_name}"
        tests.append((full_name, list(marks),
                      _extract_extra_keywords(test_name, class_name, marks)))
    return tests


# --- what a file holds, in one look at its statements -----------------------

class _FileSummary:
    """What a run needs from a test file's source: `fixture_names`, what
    list_fixtures lists (a tuple); `fixture_set`, the same as a set;
    `index`, the _SourceIndex of its decorated definitions."""

    __slots__ = ("fixture_names", "fixture_set", "index")

    def __init__(self, own_fixtures, index):
        if own_fixtures:
            self.fixture_names = tuple(own_fixtures) + _SORTED_BUILTIN_FIXTURES
            self.fixture_set = frozenset(self.fixture_names)
        else:
            self.fixture_names = _SORTED_BUILTIN_FIXTURES
            self.fixture_set = _BUILTIN_FIXTURE_SET
        self.index = index


def _read_module(tree, with_tests=True):
    """(the discovery dictionaries of discover, the _FileSummary) of a parsed
    module; without tests, (None, the _FileSummary). Most functions have no
    decorators: for them the one look that finds their tests is all."""
    found = [] if with_tests else None
    fixtures = []
    decorated = _set()
    function_type = _ast.FunctionDef
    class_type = _ast.ClassDef
    for statement in tree.body:
        kind = type(statement)
        if kind is function_type:
            _read_function(statement, None, (), found, fixtures, decorated)
        elif kind is class_type:
            class_name = statement.name
            class_marks = (_collect_marks(statement.decorator_list)
                           if with_tests and class_name.startswith("Test")
                           else None)
            for member in statement.body:
                if type(member) is function_type:
                    _read_function(member, class_name, class_marks, found,
                                   fixtures, decorated)
    if not fixtures and not decorated:
        return found, _PLAIN_FILE
    index = (_SourceIndex(_decorated_definitions(tree, decorated))
             if decorated else _NO_DECORATED_DEFINITIONS)
    return found, _FileSummary(fixtures, index)


def _read_function(function, class_name, class_marks, found, fixtures,
                   decorated):
    """Adds a function's tests to `found` (for a class name of None, or
    class marks: the module's functions and the methods of test classes;
    none when `found` is None), its fixture names to `fixtures`, its key to
    `decorated` when it has decorators."""
    name = function.name
    is_test = (found is not None and class_marks is not None
               and name.startswith("test_"))
    if not function.decorator_list:
        if is_test and class_name is None:
            found.append({"name": name, "marks": [], "extra_keywords": [name]})
        elif is_test:
            found.extend(_discovery_dicts(
                _discover_tests_in_function(function, class_name,
                                            class_marks)))
        return
    decorated.add((class_name, name))
    if _is_fixture_function(function):
        if class_name is not None:
            fixtures.append(f"{class_name}.{name}")
        fixtures.append(name)
    if is_test:
        found.extend(_discovery_dicts(
            _discover_tests_in_function(function, class_name, class_marks)))


def _discovery_dicts(tests):
    return [{"name": name, "marks": marks, "extra_keywords": extra}
            for name, marks, extra in tests]


# The summary of every file without fixtures or decorated definitions.
_PLAIN_FILE = _FileSummary((), _NO_DECORATED_DEFINITIONS)


# --- the parse cache --------------------------------------------------------

# Parallel workers share these tables; the lock guards only the table
# operations, never a read or a parse. Both are kept in the order of their
# last use, the oldest first.
_SOURCE_CACHE_LOCK = _thread.allocate_lock()
_SOURCE_TREES = {}
_SOURCE_SUMMARIES = {}
# Trees are large (about a kilobyte per source line) and every node of a
# cached tree is one more object for the interpreter's collector to walk, so
# few are kept; summaries are small (at most the decorators of a decorated
# function), kept for every file of a large suite.
_SOURCE_TREES_MAX = 64
_SOURCE_SUMMARIES_MAX = 65536


def _cache_get(table, key):
    with _SOURCE_CACHE_LOCK:
        value = table.pop(key, None)
        if value is not None:
            table[key] = value  # most recently used goes last
        return value


def _cache_put(table, key, value, limit):
    with _SOURCE_CACHE_LOCK:
        table.pop(key, None)
        table[key] = value
        while len(table) > limit:
            del table[next(iter(table))]


def _tree_for_key(path, key):
    # The file is read after it was stat-ed, so a cached tree is never older
    # than its key; an edit in between only costs a parse later.
    tree = _cache_get(_SOURCE_TREES, key)
    if tree is None:
        tree, _, _ = _parse_keeping_summary(path, key, True, False)
    return tree


def _parse_keeping_summary(path, key, keep, with_tests):
    """(tree, discovery dictionaries or None, summary) of the file, read
    anew; `keep` puts the tree in the tree cache. The summary is kept at once: a run reads it long after collection parsed the
    file, by when its tree has left the (small) tree cache, and parsing it
    again costs far more than the summary."""
    tree = _read_source_tree(path)
    if keep:
        _cache_put(_SOURCE_TREES, key, tree, _SOURCE_TREES_MAX)
    found, summary = _read_module(tree, with_tests)
    _keep_summary(key, summary)
    return tree, found, summary


def _keep_summary(key, summary):
    _cache_put(_SOURCE_SUMMARIES, key, summary, _SOURCE_SUMMARIES_MAX)


def _parse_source_file(path):
    """The parsed module of the file at `path` (text or path object), kept
    in the tree cache."""
    key = _source_file_key(path)
    if key is None:
        return _read_source_tree(path)
    return _tree_for_key(path, key)


def _file_summary(path):
    """The _FileSummary of the file at `path`, cached per file version (and
    per entry, which sees one version of each file: the per-entry memo
    keeps nothing between questions, so it stays when nothing is kept)."""
    memo = _entry_summaries()
    try:
        summary = memo.get(path)
    except TypeError:
        return _file_summary_uncached(path)
    if summary is None:
        summary = memo[path] = _file_summary_uncached(path)
    return summary


def _file_summary_uncached(path):
    key = _source_file_key(path)
    if key is None:
        return _read_module(_read_source_tree(path), False)[1]
    summary = _cache_get(_SOURCE_SUMMARIES, key)
    if summary is not None:
        return summary
    tree = _cache_get(_SOURCE_TREES, key)
    if tree is None:
        return _parse_keeping_summary(path, key, True, False)[2]
    summary = _read_module(tree, False)[1]
    _keep_summary(key, summary)
    return summary


def _source_index(path):
    """The index of the file's current version."""
    return _file_summary(path).index


# --- discovery and fixture listings -----------------------------------------

def discover(path):
    with _CollectorPaused():
        key = _source_file_key(path)
        tree = None if key is None else _cache_get(_SOURCE_TREES, key)
        if tree is not None:
            found, summary = _read_module(tree)
            _keep_summary(key, summary)
            return found
        if key is None:
            return _read_module(_read_source_tree(path))[0]
        # The tree is let go of while the collector is paused: it is freed
        # at once, before the collector could ever look at its nodes.
        return _parse_keeping_summary(path, key, False, True)[1]


def list_fixtures(path):
    return list(_file_summary(path).fixture_names)


def _requested_fixtures(func, known):
    return [arg.arg for arg in func.args.args if arg.arg in known]


def fixtures_per_test(path):
    known = set(list_fixtures(path))
    tree = _parse_source_file(path)
    usages = []
    for statement in tree.body:
        if isinstance(statement, _ast.FunctionDef) and statement.name.startswith("test_"):
            usages.append({"name": statement.name,
                           "fixtures": _requested_fixtures(statement, known)})
        elif isinstance(statement, _ast.ClassDef) and statement.name.startswith("Test"):
            for member in statement.body:
                if isinstance(member, _ast.FunctionDef) and member.name.startswith("test_"):
                    usages.append({"name": f"{statement.name}.{member.name}",
                                   "fixtures": _requested_fixtures(member, known)})
    return usages
