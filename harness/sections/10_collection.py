

# ---------------------------------------------------------------------------
# Collection from source: tests, marks, ids and fixtures read from the syntax tree; keyword and mark expressions.
#
# Helpers for other sections:
#   _parse_source_file(path)  the ast.Module of a test file, from a cache keyed
#                             by the file's identity, size and mtime_ns, so an
#                             edited file is parsed anew. The tree is shared:
#                             read it, never change it. Errors (unreadable,
#                             not decodable, not parsable) are raised at
#                             every call, and name the file.
#   _source_derived(path, kind, compute)
#                             compute(tree) cached under the same key and the
#                             hashable `kind`; the value is shared, so return
#                             something immutable or copy it before handing it
#                             out.
# ---------------------------------------------------------------------------

import collections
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
# operations, never a read or a parse.
_SOURCE_CACHE_LOCK = threading.Lock()
_SOURCE_TREES = collections.OrderedDict()
_SOURCE_DERIVED = collections.OrderedDict()
# Trees are large (about a kilobyte per source line) and every node of a
# cached tree is one more object for the interpreter's collector to walk, so
# few are kept; derived values are small summaries (at most a function's
# decorators), kept for every file of a large suite.
_SOURCE_TREES_MAX = 64
_SOURCE_DERIVED_MAX = 8192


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
        return ast.parse(source, filename=name)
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
    with _open_file(name, "rb") as stream:
        data = stream.read()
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
        value = table.get(key)
        if value is not None:
            table.move_to_end(key)  # most recently used goes last
        return value


def _cache_put(table, key, value, limit):
    with _SOURCE_CACHE_LOCK:
        table[key] = value
        table.move_to_end(key)
        while len(table) > limit:
            table.popitem(last=False)


# Derived values worked out as soon as a file is parsed, kind -> compute:
# a run reads them long after collection parsed the file, by when its tree
# may have left the (small) tree cache, and parsing it again costs far more
# than these small summaries.
_EAGER_DERIVED = {}


def _tree_for_key(path, key, keep=True):
    # The file is read after it was stat-ed, so a cached tree is never older
    # than its key; an edit in between only costs a parse later.
    tree = _cache_get(_SOURCE_TREES, key)
    if tree is None:
        tree = _read_source_tree(path)
        if keep:
            _cache_put(_SOURCE_TREES, key, tree, _SOURCE_TREES_MAX)
        for kind, compute in _EAGER_DERIVED.items():
            try:
                value = compute(tree)
            except Exception:
                continue  # worked out, and reported, when it is asked for
            _cache_put(_SOURCE_DERIVED, (kind, key), (value,),
                       _SOURCE_DERIVED_MAX)
    return tree


def _parse_source_file(path, keep=True):
    """The parsed module of the file at `path` (text or path object). With
    keep false, a tree that has to be parsed is not kept in the cache (its
    summaries are): a collection reads each file once, and a kept tree is
    thousands of objects for the interpreter's collector to walk."""
    key = _source_file_key(path)
    if key is None:
        return _read_source_tree(path)
    return _tree_for_key(path, key, keep)


def _source_derived(path, kind, compute):
    """compute(tree) for the file at `path`, cached per file version (and
    per entry, which sees one version of each file)."""
    memo = _entry_derived()
    try:
        entry = memo.get((kind, path))
    except TypeError:
        return _source_derived_uncached(path, kind, compute)
    if entry is None:
        entry = memo[(kind, path)] = (
            _source_derived_uncached(path, kind, compute),)
    return entry[0]


def _source_derived_uncached(path, kind, compute):
    key = _source_file_key(path)
    if key is None:
        return compute(_read_source_tree(path))
    derived_key = (kind, key)
    entry = _cache_get(_SOURCE_DERIVED, derived_key)
    if entry is None:
        entry = (compute(_tree_for_key(path, key)),)
        _cache_put(_SOURCE_DERIVED, derived_key, entry, _SOURCE_DERIVED_MAX)
    return entry[0]


# --- decorators ---------------------------------------------------------------

def _strip_calls(node):
    while isinstance(node, ast.Call):
        node = node.func
    return node


def _extract_mark_name(decorator):
    node = _strip_calls(decorator)
    if not isinstance(node, ast.Attribute):
        return None
    receiver = node.value
    if isinstance(receiver, ast.Name) and receiver.id == "mark":
        return node.attr
    if (isinstance(receiver, ast.Attribute) and receiver.attr == "mark"
            and isinstance(receiver.value, ast.Name)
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
    if isinstance(node, ast.Name):
        return node.id == "fixture"
    if (isinstance(node, ast.Attribute) and node.attr == "fixture"
            and isinstance(node.value, ast.Name)
            and node.value.id in _MARK_MODULES):
        return True
    return _extract_mark_name(decorator) == "fixture"


def _is_fixture_function(func):
    return any(_is_fixture_decorator(d) for d in func.decorator_list)


def _normalize_parametrize(decorator):
    if not isinstance(decorator, ast.Call):
        return None
    callee = decorator.func
    if not (isinstance(callee, ast.Attribute) and callee.attr == "parametrize"):
        return None
    if len(decorator.args) < 2 or not isinstance(decorator.args[1], ast.List):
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
        if isinstance(node, ast.Name):
            if node.id == "True":
                return True
            if node.id == "False":
                return False
            if node.id == "None":
                return None
            return getattr(builtins, node.id, None)
        if isinstance(node, ast.Attribute):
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
    if isinstance(decorator, ast.Call):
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
        if isinstance(statement, ast.FunctionDef) and statement.name.startswith("test_"):
            tests.extend(_discover_tests_in_function(statement, class_node.name, class_marks))
    return tests


def discover(path):
    with _CollectorPaused():
        tree = _parse_source_file(path, keep=False)
        tests = []
        for statement in tree.body:
            if isinstance(statement, ast.FunctionDef) and statement.name.startswith("test_"):
                tests.extend(_discover_tests_in_function(statement, None, []))
            elif isinstance(statement, ast.ClassDef) and statement.name.startswith("Test"):
                tests.extend(_discover_class_tests(statement))
        found = [{"name": name, "marks": marks, "extra_keywords": extra}
                 for name, marks, extra in tests]
        # Let go of the tree while the collector is paused: it is freed at
        # once, before the collector could ever look at its nodes.
        del tree
        return found


# --- fixture listings -------------------------------------------------------------

def _fixture_names_of_tree(tree):
    names = []
    for statement in tree.body:
        if isinstance(statement, ast.FunctionDef):
            if _is_fixture_function(statement):
                names.append(statement.name)
        elif isinstance(statement, ast.ClassDef):
            for member in statement.body:
                if isinstance(member, ast.FunctionDef) and _is_fixture_function(member):
                    names.append(f"{statement.name}.{member.name}")
                    names.append(member.name)
    if not names:
        return _SORTED_BUILTIN_FIXTURES
    return tuple(names) + _SORTED_BUILTIN_FIXTURES


def list_fixtures(path):
    return list(_fixture_names_of(path))


def _fixture_names_of(path):
    """What list_fixtures(path) lists, as a tuple shared by every caller."""
    return _source_derived(path, "list_fixtures", _fixture_names_of_tree)


_EAGER_DERIVED["list_fixtures"] = _fixture_names_of_tree


def _requested_fixtures(func, known):
    return [arg.arg for arg in func.args.args if arg.arg in known]


def fixtures_per_test(path):
    known = set(list_fixtures(path))
    tree = _parse_source_file(path)
    usages = []
    for statement in tree.body:
        if isinstance(statement, ast.FunctionDef) and statement.name.startswith("test_"):
            usages.append({"name": statement.name,
                           "fixtures": _requested_fixtures(statement, known)})
        elif isinstance(statement, ast.ClassDef) and statement.name.startswith("Test"):
            for member in statement.body:
                if isinstance(member, ast.FunctionDef) and member.name.startswith("test_"):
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
    if isinstance(node, ast.BoolOp):
        for value in node.values:
            _check_expression(value)
    elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        _check_expression(node.operand)
    elif isinstance(node, ast.Compare):
        _check_expression(node.left)
        for comparator in node.comparators:
            _check_expression(comparator)
    elif isinstance(node, ast.Name):
        pass
    elif isinstance(node, ast.Constant) and (node.value is True or node.value is False):
        pass
    else:
        raise _UnsupportedExpression(type(node).__name__)


def _evaluate_expression(node, values):
    # Mirrors Python's own evaluation order, short-circuits included.
    if isinstance(node, ast.BoolOp):
        is_and = isinstance(node.op, ast.And)
        result = None
        for value in node.values:
            result = _evaluate_expression(value, values)
            if bool(result) != is_and:
                return result
        return result
    if isinstance(node, ast.UnaryOp):
        return not _evaluate_expression(node.operand, values)
    if isinstance(node, ast.Compare):
        left = _evaluate_expression(node.left, values)
        for op, comparator in zip(node.ops, node.comparators):
            right = _evaluate_expression(comparator, values)
            if not _COMPARISONS[type(op).__name__](left, right):
                return False
            left = right
        return True
    if isinstance(node, ast.Name):
        return values[node.id]
    return node.value


def _evaluate_selection(expr, bind):
    """Truth of `expr` with each term bound by bind(term); False for an
    expression that does not parse, uses anything beyond the supported
    forms, or fails to evaluate."""
    try:
        # Leading blanks and tabs are allowed, as in any expression typed
        # after an option.
        tree = ast.parse(expr.lstrip(" \t"), mode="eval")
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
