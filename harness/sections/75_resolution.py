

# ---------------------------------------------------------------------------
# Fixture resolution and marked invocation.
#
# What a test does at run time comes from its own decorators in the source
# (marks, parameter sets) and from the callables of its module (fixtures).
# The source is read through the parse cache of the collection section
# (_file_summary); the decorators of a test are found through its source
# index, built once per version of the file.
# ---------------------------------------------------------------------------


# Parameter names by callable, so a test's fixtures are not worked out from
# inspect.signature at every call. Bound methods are keyed by their function
# (a new instance is made for every test) in a table of their own, since the
# bound form lacks the first parameter. Made when first needed: plain
# functions never are.
_PARAMETER_TABLES = {}  # "function" or "method" -> WeakKeyDictionary


def _parameter_table(kind):
    table = _PARAMETER_TABLES.get(kind)
    if table is None:
        table = _PARAMETER_TABLES.setdefault(kind, weakref.WeakKeyDictionary())
    return table


# The code flags of a function with *args and with **kwargs (inspect's
# CO_VARARGS and CO_VARKEYWORDS), fixed for every interpreter version;
# spelled out so that a run need not import inspect for them.
_CO_VARARGS = 0x04
_CO_VARKEYWORDS = 0x08


def _code_parameter_names(code):
    """A plain function's parameter names in signature order (positional,
    *args, keyword-only, **kwargs), read from its code object."""
    names = code.co_varnames
    positional = code.co_argcount
    keyword_only = code.co_kwonlyargcount
    result = _list(names[:positional])
    rest = positional + keyword_only
    if code.co_flags & _CO_VARARGS:
        result.append(names[rest])
        rest += 1
    result.extend(names[positional:positional + keyword_only])
    if code.co_flags & _CO_VARKEYWORDS:
        result.append(names[rest])
    return tuple(result)


def _plain_function(func):
    """A Python function whose signature is its code's: nothing wraps it and
    nothing overrides its signature."""
    if type(func) is not _FunctionType:
        return False
    # Looked up, not read from func.__dict__: a function's namespace is made
    # the first time it is read, and most test functions never have one.
    return (getattr(func, "__wrapped__", _ABSENT) is _ABSENT
            and getattr(func, "__signature__", _ABSENT) is _ABSENT)


_ABSENT = object()


def _parameter_names(func):
    # Most tests and fixtures are plain functions, each asked about once per
    # run: their code object answers far faster than a signature does.
    if _plain_function(func):
        return _code_parameter_names(func.__code__)
    if (type(func) is _MethodType and _plain_function(func.__func__)
            and func.__func__.__code__.co_argcount):
        return _code_parameter_names(func.__func__.__code__)[1:]
    if not _KEEPS_FACTS:
        return tuple(inspect.signature(func).parameters)
    if isinstance(func, _MethodType):
        table, key = _parameter_table("method"), func.__func__
    else:
        table, key = _parameter_table("function"), func
    try:
        names = table.get(key)
    except TypeError:
        # Not weakly referable: nothing to cache it under.
        return tuple(inspect.signature(func).parameters)
    if names is None:
        names = tuple(inspect.signature(func).parameters)
        table[key] = names
    return names


def _resolve_fixture(module, fixture_name, fixture_names, cache, stack,
                     path=None, test_name=None):
    if fixture_name in cache:
        return cache[fixture_name]
    if fixture_name in stack:
        raise RuntimeError("Circular fixture dependency: "
                           + " -> ".join(stack + [fixture_name]))
    fixture_func = None
    if isinstance(fixture_name, str):
        fixture_func = getattr(module, fixture_name, None)
    if not callable(fixture_func):
        fixture_func = _get_builtin_fixture(
            module, fixture_name, fixture_names, path, test_name)
        if fixture_func is None:
            raise KeyError(f"Fixture {fixture_name} not found")
    stack.append(fixture_name)
    try:
        kwargs = {}
        for name in _parameter_names(fixture_func):
            if name != "self" and name in fixture_names:
                kwargs[name] = _resolve_fixture(
                    module, name, fixture_names, cache, stack)
        value = fixture_func(**kwargs)
    finally:
        stack.pop()
    cache[fixture_name] = value
    return value


def _normalize_filterwarnings_args(args, kwargs):
    """Turns the "action:message:category:module:lineno" form into the
    arguments of warnings.filterwarnings; other forms pass unchanged."""
    if args and isinstance(args[0], str) and ":" in args[0] and not kwargs:
        parts = args[0].split(":", 4)
        action = parts[0]
        message = parts[1] if len(parts) > 1 else ""
        category = Warning
        if len(parts) > 2 and parts[2]:
            found = globals().get(parts[2])
            if found is None:
                found = getattr(builtins, parts[2], None)
            if found is not None:
                category = found
        module_pattern = parts[3] if len(parts) > 3 else ""
        lineno = 0
        if len(parts) > 4 and parts[4]:
            try:
                lineno = _int(parts[4])
            except ValueError:
                lineno = 0
        return ([action, message, category, module_pattern, lineno], {})
    return (args, kwargs)


# --- the warning filters of filterwarnings marks ------------------------------
#
# A mark's filters stand in front of the process's while its test runs, and
# then exactly those entries go again. Putting back the whole list saved
# before the test, as warnings.catch_warnings() does, would undo what tests
# running beside it changed meanwhile, and bring back the filters of a marked
# test that started before it and ended first, for the rest of the run.

# The filters that one test's marks add are found by comparing the list
# before and after: one test adds, or takes its entries away, at a time.
_MARK_FILTERS_LOCK = _thread.allocate_lock()


def _add_mark_filters(records):
    for args, kw in records:
        args, kw = _normalize_filterwarnings_args(args, kw)
        warnings.filterwarnings(*args, **kw)


def _call_under_mark_filters(func, kwargs, records):
    if getattr(sys.flags, "context_aware_warnings", False):
        # Each context has its own filters here: leaving this one touches no
        # other thread's.
        with warnings.catch_warnings():
            _add_mark_filters(records)
            return func(**kwargs)
    change = _MarkFilterChange()
    try:
        with _MARK_FILTERS_LOCK:
            change.filters = warnings.filters
            before = change.filters[:]
            try:
                _add_mark_filters(records)
            finally:
                change.take_stock(before)
        return func(**kwargs)
    finally:
        change.undo()


class _MarkFilterChange:
    """What one test's marks did to the list of warning filters: the entries
    they added, and the ones equal to those that warnings.filterwarnings
    took out to put them in front, each with the entries that stood after
    it, for its place."""

    __slots__ = ("filters", "added", "displaced")

    def __init__(self):
        self.filters = None
        self.added = ()
        self.displaced = ()

    def take_stock(self, before):
        filters = self.filters
        present_before = {_id(entry) for entry in before}
        present_now = {_id(entry) for entry in filters}
        self.added = [entry for entry in filters
                      if _id(entry) not in present_before]
        self.displaced = [(entry, before[index + 1:])
                          for index, entry in enumerate(before)
                          if _id(entry) not in present_now]

    def undo(self):
        if self.filters is None:
            return
        with _MARK_FILTERS_LOCK:
            # A test may have put another list in place (or the one that
            # was in place back), and entries are told apart by identity:
            # the mark's filters are equal to those that others add.
            current = warnings.filters
            lists = [self.filters]
            if current is not self.filters:
                lists.append(current)
            for filters in lists:
                for entry in self.added:
                    _remove_identical(filters, entry)
            for entry, followers in self.displaced:
                _put_back(self.filters, entry, followers)
            _warning_filters_changed()


def _put_back(filters, entry, followers):
    """Puts `entry` back into `filters` unless it is there, before the first
    of `followers` that still is (at the end when none is): the others'
    entries may have come and gone meanwhile."""
    for present in filters:
        if present is entry:
            return
    for follower in followers:
        for index, present in enumerate(filters):
            if present is follower:
                filters.insert(index, entry)
                return
    filters.append(entry)


def _remove_identical(items, item):
    for index, present in enumerate(items):
        if present is item:
            del items[index]
            return


def _warning_filters_changed():
    """Tells the warnings machinery that the filters changed, so that what
    it remembers of warnings already shown is forgotten, as it is when
    warnings.filterwarnings changes them."""
    changed = getattr(warnings, "_filters_mutated", None)
    if changed is not None:
        changed()
        return
    with warnings._lock:
        warnings._filters_mutated_lock_held()


def _call_test_with_fixtures(func, module, path, test_name):
    summary = _file_summary(path)
    source = summary.index
    fixture_names = summary.fixture_set
    marks = source.run_time_marks(test_name)
    if marks.skip_reason is not None:
        raise _SkipTest(marks.skip_reason)
    param_values = source.parameter_values(test_name)

    _fixture_cleanups().clear()
    # Everything built from here on is undone when the test ends, also when
    # a later fixture fails to build: a capture or a patched variable must
    # not outlive the test that asked for it.
    try:
        kwargs = {}
        for name in _parameter_names(func):
            if name != "self" and name in fixture_names:
                kwargs[name] = _resolve_fixture(
                    module, name, fixture_names, {}, [], path, test_name)
        for name in marks.usefixtures:
            if name not in kwargs:
                _resolve_fixture(
                    module, name, fixture_names, {}, [], path, test_name)
        kwargs.update(param_values)
        return _invoke_marked(func, kwargs, marks)
    finally:
        _cleanup_fixtures()


def _invoke_marked(func, kwargs, marks):
    """Calls the test under its warning filters and xfail mark."""
    try:
        if marks.filterwarnings:
            result = _call_under_mark_filters(func, kwargs,
                                              marks.filterwarnings)
        else:
            result = func(**kwargs)
        if marks.xfail_reason is not None:
            raise _XFailed(marks.xfail_reason or "expected xfail")
    except Exception as error:
        if isinstance(error, _XFailed) or marks.xfail_reason is None:
            raise
        raise _XFailed(marks.xfail_reason or str(error)) from error
    return result
