

# ---------------------------------------------------------------------------
# Collection from source: tests, marks, ids and fixtures read from the syntax tree; keyword and mark expressions.
#
# Helpers for other sections:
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
# ---------------------------------------------------------------------------

import stat as _stat

_BUILTIN_FIXTURES = {
    "capfd", "capfdbinary", "caplog", "capsys", "capsysbinary", "capteesys",
    "doctest_namespace", "monkeypatch", "record_property",
    "record_testsuite_property", "recwarn", "request", "subtests", "testdir",
    "tmp_path", "tmp_path_factory", "tmpdir", "tmpdir_factory",
    "vellorandconfig", "vellorander",
}

_SORTED_BUILTIN_FIXTURES = tuple(sorted(_BUILTIN_FIXTURES))
# The fixture names of every file that defines none of its own.
_BUILTIN_FIXTURE_SET = frozenset(_BUILTIN_FIXTURES)

_MARK_MODULES = ("pytest", "vellorand")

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


def _source_file_key(path):
    """Cache key of a regular file, or None when the file cannot be cached
    (missing, not a regular file, not stat-able): the caller then reads it
    the ordinary way and gets the ordinary error. Device and inode identify
    the file behind links; size and mtime_ns its version."""
    if not isinstance(path, (str, os.PathLike)):
        return None
    memo = _entry_file_keys()
    try:
        key = memo.get(path, _NOT_SEEN)
    except TypeError:
        return _stat_file_key(path)
    if key is _NOT_SEEN:
        key = memo[path] = _stat_file_key(path)
    return key


_NOT_SEEN = object()


try:
    # The executable's own stat, which keeps the interpreter lock: it is
    # asked once per test, and parallel workers should not trade the lock
    # at every one.
    from _vellorand_native import file_identity as _file_identity
except ImportError:
    def _file_identity(path):
        try:
            st = os.stat(path)
        except (OSError, ValueError):
            return None
        if not _stat.S_ISREG(st.st_mode):
            return None
        return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _stat_file_key(path):
    identity = _file_identity(path)
    if identity is None:
        return None
    if type(path) is str and path.startswith("/"):
        return (_absolute_text(path),) + identity
    return (os.path.abspath(path),) + identity


def _normal_path_text(text):
    """str(pathlib.Path(text)) for a text: separators collapsed, "." parts
    and a trailing separator dropped, exactly two leading separators kept;
    written out so that collection need not import pathlib."""
    if (text and "//" not in text and "/." not in text and text[-1] != "/"
            and not text.startswith(".")):
        return text  # the form of every path the directory walk gives
    if text.startswith("//") and not text.startswith("///"):
        root = "//"
    elif text.startswith("/"):
        root = "/"
    else:
        root = ""
    parts = [part for part in text.split("/") if part and part != "."]
    return (root + "/".join(parts)) or "."


def _read_source_tree(path):
    name = (_normal_path_text(path) if type(path) is str
            else str(pathlib.Path(path)))
    try:
        source = _read_source_text(name)
        if "\0" in source:
            # A NUL byte is a syntax error of the file on every interpreter;
            # older ones would say ValueError.
            raise SyntaxError("source code string cannot contain null bytes")
        return _parse_syntax(source, name, "exec")
    except Exception as error:
        _note_source_file(error, name)
        raise


def _note_source_file(error, name):
    """Makes sure an error of reading or parsing a test file names the file:
    a decoding error or a NUL byte says nothing of where it was found. The
    errors that carry the file name already (the parser's, the file
    system's) are left as they are."""
    if getattr(error, "filename", None) != name:
        error.add_note(f"while reading the test file {name}")


# Bound once: test code may patch the built-in open while the files of
# other tests are read.
_open_file = io.open

_UTF8_BOM = b"\xef\xbb\xbf"
# What a coding declaration looks like (the cookie of the tokenize module,
# on bytes); only a line that matches needs the full rules.
_CODING_COOKIE = _LazyPattern(rb"^[ \t\f]*#.*?coding[:=][ \t]*[-\w.]+")


def _read_source_text(name):
    """The text of a source file, decoded as the interpreter decodes it:
    UTF-8, unless a byte-order mark or a coding declaration in one of the
    first two lines says otherwise. Bytes that are invalid in that encoding
    raise UnicodeDecodeError."""
    # Read whole, without a buffer between: the file is read once.
    with _open_file(name, "rb", buffering=0) as stream:
        data = stream.readall()
    encoding = _declared_encoding(data) if _may_declare_encoding(data) else None
    return data.decode(encoding or "utf-8")


def _may_declare_encoding(data):
    """Whether the bytes begin with a byte-order mark, or hold a line that
    looks like a coding declaration among their first two lines. A cheap
    look that most files fail, so that they are decoded as plain UTF-8 with
    no more ado."""
    if data.startswith(_UTF8_BOM):
        return True
    first_end = data.find(b"\n")
    second_end = -1 if first_end < 0 else data.find(b"\n", first_end + 1)
    head = data if second_end < 0 else data[:second_end]
    if b"coding" not in head:
        return False
    return any(_CODING_COOKIE.match(line) for line in head.split(b"\n"))


def _declared_encoding(data):
    """The encoding that the bytes declare, by the interpreter's rules (a
    declaration on the second line counts only below a comment or blank
    first line; a byte-order mark with a declaration of anything but UTF-8
    is a SyntaxError, as is an unknown encoding)."""
    from tokenize import detect_encoding
    encoding, _ = detect_encoding(io.BytesIO(data).readline)
    return encoding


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


def _tree_for_key(path, key, keep=True):
    # The file is read after it was stat-ed, so a cached tree is never older
    # than its key; an edit in between only costs a parse later.
    tree = _cache_get(_SOURCE_TREES, key)
    if tree is None:
        tree, _, _ = _parse_keeping_summary(path, key, keep)
    return tree


def _parse_keeping_summary(path, key, keep):
    """(tree, discovery dictionaries, summary) of the file, read anew. The
    summary is kept at once: a run reads it long after collection parsed the
    file, by when its tree has left the (small) tree cache, and parsing it
    again costs far more than the summary."""
    tree = _read_source_tree(path)
    if keep:
        _cache_put(_SOURCE_TREES, key, tree, _SOURCE_TREES_MAX)
    found, summary = _read_module(tree)
    _keep_summary(key, summary)
    return tree, found, summary


def _keep_summary(key, summary):
    _cache_put(_SOURCE_SUMMARIES, key, summary, _SOURCE_SUMMARIES_MAX)


def _parse_source_file(path, keep=True):
    """The parsed module of the file at `path` (text or path object). With
    keep false, a tree that has to be parsed is not kept in the cache (its
    summary is): a collection reads each file once, and a kept tree is
    thousands of objects for the interpreter's collector to walk."""
    key = _source_file_key(path)
    if key is None:
        return _read_source_tree(path)
    return _tree_for_key(path, key, keep)


def _file_summary(path):
    """The _FileSummary of the file at `path`, cached per file version (and
    per entry, which sees one version of each file)."""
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
        return _read_module(_read_source_tree(path))[1]
    summary = _cache_get(_SOURCE_SUMMARIES, key)
    if summary is not None:
        return summary
    tree = _cache_get(_SOURCE_TREES, key)
    if tree is None:
        return _parse_keeping_summary(path, key, True)[2]
    summary = _read_module(tree)[1]
    _keep_summary(key, summary)
    return summary


# --- decorators ---------------------------------------------------------------

def _strip_calls(node):
    while isinstance(node, _ast.Call):
        node = node.func
    return node


def _extract_mark_name(decorator):
    node = _strip_calls(decorator)
    if not isinstance(node, _ast.Attribute):
        return None
    receiver = node.value
    if isinstance(receiver, _ast.Name) and receiver.id == "mark":
        return node.attr
    if (isinstance(receiver, _ast.Attribute) and receiver.attr == "mark"
            and isinstance(receiver.value, _ast.Name)
            and receiver.value.id in _MARK_MODULES):
        return node.attr
    return None


def _collect_marks(decorators):
    marks = []
    for decorator in decorators:
        name = _extract_mark_name(decorator)
        if name is not None:
            marks.append(name)
    return marks


def _is_fixture_decorator(decorator):
    node = _strip_calls(decorator)
    if isinstance(node, _ast.Name):
        return node.id == "fixture"
    if (isinstance(node, _ast.Attribute) and node.attr == "fixture"
            and isinstance(node.value, _ast.Name)
            and node.value.id in _MARK_MODULES):
        return True
    return _extract_mark_name(decorator) == "fixture"


def _is_fixture_function(func):
    return any(_is_fixture_decorator(d) for d in func.decorator_list)


def _normalize_parametrize(decorator):
    if not isinstance(decorator, _ast.Call):
        return None
    callee = decorator.func
    if not (isinstance(callee, _ast.Attribute) and callee.attr == "parametrize"):
        return None
    if len(decorator.args) < 2 or not isinstance(decorator.args[1], _ast.List):
        return None
    return [f"[{idx}]" for idx in range(len(decorator.args[1].elts))]


def _parameter_ids(func):
    for decorator in func.decorator_list:
        ids = _normalize_parametrize(decorator)
        if ids:
            return ids
    return None


def _safe_literal_eval(node):
    try:
        if isinstance(node, _ast.Name):
            if node.id == "True":
                return True
            if node.id == "False":
                return False
            if node.id == "None":
                return None
            return getattr(builtins, node.id, None)
        if isinstance(node, _ast.Attribute):
            receiver = _safe_literal_eval(node.value)
            if receiver is None:
                return None
            return getattr(receiver, node.attr, None)
        return ast.literal_eval(node)
    except Exception:
        return None


def _extract_mark_info(decorator):
    name = _extract_mark_name(decorator)
    if name is None:
        return None
    args = []
    kwargs = {}
    if isinstance(decorator, _ast.Call):
        args = [_safe_literal_eval(arg) for arg in decorator.args]
        for keyword in decorator.keywords:
            if keyword.arg is not None:
                kwargs[keyword.arg] = _safe_literal_eval(keyword.value)
    return {"name": name, "args": args, "kwargs": kwargs}


# --- collection -------------------------------------------------------------------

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


def _discover_class_tests(class_node):
    class_marks = _collect_marks(class_node.decorator_list)
    tests = []
    for statement in class_node.body:
        if isinstance(statement, _ast.FunctionDef) and statement.name.startswith("test_"):
            tests.extend(_discover_tests_in_function(statement, class_node.name, class_marks))
    return tests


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
        return _parse_keeping_summary(path, key, False)[1]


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


def _read_module(tree):
    """(the discovery dictionaries of discover, the _FileSummary) of a parsed
    module. Most functions have no decorators: for them the one look that
    finds their tests is all."""
    found = []
    fixtures = []
    decorated = set()
    function_type = _ast.FunctionDef
    class_type = _ast.ClassDef
    for statement in tree.body:
        kind = type(statement)
        if kind is function_type:
            _read_function(statement, None, (), found, fixtures, decorated)
        elif kind is class_type:
            class_name = statement.name
            class_marks = (_collect_marks(statement.decorator_list)
                           if class_name.startswith("Test") else None)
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
    class marks: the module's functions and the methods of test classes),
    its fixture names to `fixtures`, its key to `decorated` when it has
    decorators."""
    name = function.name
    is_test = class_marks is not None and name.startswith("test_")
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


# --- fixture listings -------------------------------------------------------------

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


# --- keyword and mark expressions -----------------------------------------------
#
# The expressions come from the command line and are evaluated by a small
# interpreter over their syntax tree, never by eval: only names, True and
# False, and/or/not, parentheses and comparisons are understood. Anything
# else (attributes, subscripts, calls, other literals ...) makes the
# expression match nothing, as a syntax error does.

_TERM_PATTERN = _LazyPattern(r"[A-Za-z_][A-Za-z0-9_]*")
_EXPRESSION_WORDS = frozenset(("and", "or", "not", "True", "False"))

# Keyed by the operator node's class name, so that defining the table
# does not import the parser.
_COMPARISONS = {
    "Eq": lambda a, b: a == b,
    "NotEq": lambda a, b: a != b,
    "Lt": lambda a, b: a < b,
    "LtE": lambda a, b: a <= b,
    "Gt": lambda a, b: a > b,
    "GtE": lambda a, b: a >= b,
    "Is": lambda a, b: a is b,
    "IsNot": lambda a, b: a is not b,
    "In": lambda a, b: a in b,
    "NotIn": lambda a, b: a not in b,
}


class _UnsupportedExpression(Exception):
    pass


def _extract_terms(expr):
    return set(_TERM_PATTERN.findall(expr))


def _check_expression(node):
    if isinstance(node, _ast.BoolOp):
        for value in node.values:
            _check_expression(value)
    elif isinstance(node, _ast.UnaryOp) and isinstance(node.op, _ast.Not):
        _check_expression(node.operand)
    elif isinstance(node, _ast.Compare):
        _check_expression(node.left)
        for comparator in node.comparators:
            _check_expression(comparator)
    elif isinstance(node, _ast.Name):
        pass
    elif isinstance(node, _ast.Constant) and (node.value is True or node.value is False):
        pass
    else:
        raise _UnsupportedExpression(type(node).__name__)


def _evaluate_expression(node, values):
    # Mirrors Python's own evaluation order, short-circuits included.
    if isinstance(node, _ast.BoolOp):
        is_and = isinstance(node.op, _ast.And)
        result = None
        for value in node.values:
            result = _evaluate_expression(value, values)
            if bool(result) != is_and:
                return result
        return result
    if isinstance(node, _ast.UnaryOp):
        return not _evaluate_expression(node.operand, values)
    if isinstance(node, _ast.Compare):
        left = _evaluate_expression(node.left, values)
        for op, comparator in zip(node.ops, node.comparators):
            right = _evaluate_expression(comparator, values)
            if not _COMPARISONS[type(op).__name__](left, right):
                return False
            left = right
        return True
    if isinstance(node, _ast.Name):
        return values[node.id]
    return node.value


def _evaluate_selection(expr, bind):
    """Truth of `expr` with each term bound by bind(term); False for an
    expression that does not parse, uses anything beyond the supported
    forms, or fails to evaluate."""
    try:
        # Leading blanks and tabs are allowed, as in any expression typed
        # after an option.
        tree = _parse_syntax(expr.lstrip(" \t"), "<unknown>", "eval")
        _check_expression(tree.body)
        values = {term: bind(term) for term in _extract_terms(expr) - _EXPRESSION_WORDS}
        return bool(_evaluate_expression(tree.body, values))
    except Exception:
        return False


def match_keyword(expr, test_name, extra_names):
    if not expr:
        return True
    try:
        haystack = [test_name.lower()] + [name.lower() for name in extra_names]
    except Exception:
        return False
    return _evaluate_selection(
        expr, lambda term: any(term.lower() in name for name in haystack))


def match_markexpr(expr, marks):
    if not expr:
        return True
    try:
        present = set(marks)
    except Exception:
        return False
    return _evaluate_selection(expr, lambda term: term in present)
