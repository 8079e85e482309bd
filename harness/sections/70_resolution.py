
# ---------------------------------------------------------------------------
# Fixture resolution and marked invocation.
#
# What a test does at run time comes from its own decorators in the source
# (marks, parameter sets) and from the callables of its module (fixtures).
# The source is read through the parse cache of the collection section
# (_file_summary); the decorators of a test are found through an index
# built once per version of the file.
# ---------------------------------------------------------------------------

def _apply_fixture(func, *args):
    """Calls a setup or teardown function when there is one."""
    if func:
        func(*args)


def _load_attr(obj, name):
    # A plain module answers an attribute it lacks with an AttributeError
    # whose message is formatted even when getattr then drops it; for one
    # without a module-level __getattr__ its namespace gives the same answer
    # for the names asked here, none of which the module type defines.
    if type(obj) is _ModuleType:
        namespace = obj.__dict__
        if "__getattr__" not in namespace:
            return namespace.get(name)
    return getattr(obj, name, None)


def _strip_param_id(name):
    """test_x[2] -> test_x; a name without an id is returned as it is."""
    if name.endswith("]") and "[" in name:
        return name[:name.index("[")]
    return name


def _extract_param_index(name):
    if name.endswith("]") and "[" in name:
        try:
            return int(name[name.rindex("[") + 1:-1])
        except ValueError:
            return None
    return None


def _is_param_call(node):
    if not isinstance(node, _ast.Call):
        return False
    callee = node.func
    if isinstance(callee, _ast.Name):
        return callee.id == "param"
    return (isinstance(callee, _ast.Attribute) and callee.attr == "param"
            and isinstance(callee.value, _ast.Name)
            and callee.value.id in _MARK_MODULES)


def _literal_eval_node(node):
    """The value a parameter-set literal stands for, or None."""
    if _is_param_call(node):
        values = [_literal_eval_node(arg) for arg in node.args]
        return values[0] if len(values) == 1 else tuple(values)
    if isinstance(node, _ast.List):
        return [_literal_eval_node(element) for element in node.elts]
    if isinstance(node, _ast.Tuple):
        return tuple(_literal_eval_node(element) for element in node.elts)
    try:
        return ast.literal_eval(node)
    except Exception:
        return None


def _parametrize_names(decorator):
    """The argument names of a parametrize call, or None when the decorator
    is no such call."""
    if not isinstance(decorator, _ast.Call):
        return None
    callee = decorator.func
    if not (isinstance(callee, _ast.Attribute)
            and callee.attr == "parametrize"):
        return None
    if len(decorator.args) < 2:
        return None
    first = decorator.args[0]
    if not (isinstance(first, _ast.Constant) and isinstance(first.value, str)):
        return None
    return [part.strip() for part in first.value.split(",") if part.strip()]


def _extract_parametrize_info(decorator):
    """(names, value sets) of a parametrize call, or None."""
    names = _parametrize_names(decorator)
    if names is None:
        return None
    values = _literal_eval_node(decorator.args[1])
    if not isinstance(values, (list, tuple)):
        return None
    return (names, values)


def _parametrize_value_set(decorator, index):
    """(names, the value set at `index`) of a parametrize call, or None. A
    list or tuple literal has only that element evaluated, as each test of a
    parametrised function wants its own; anything else is evaluated whole.
    An index outside the sets raises IndexError."""
    names = _parametrize_names(decorator)
    if names is None:
        return None
    sets = decorator.args[1]
    if isinstance(sets, (_ast.List, _ast.Tuple)):
        if index < 0 or index >= len(sets.elts):
            raise IndexError("Parameter index out of range")
        return (names, _literal_eval_node(sets.elts[index]))
    info = _extract_parametrize_info(decorator)
    if info is None:
        return None
    names, values = info
    if index < 0 or index >= len(values):
        raise IndexError("Parameter index out of range")
    return (names, values[index])


class _SourceIndex:
    """What resolution needs from one parsed test file: the decorators of
    its top-level function definitions and of the methods directly in its
    top-level classes, by (class name or None, function name), one tuple per
    definition in source order. Only the decorators are kept, not the
    definitions, and only for the names that some definition decorates: a
    name defined without decorators has neither marks nor parameter sets,
    so an index of every file of a large suite stays small."""

    __slots__ = ("functions", "_marks", "_mark_names", "_run_time_marks")

    def __init__(self, functions):
        self.functions = functions
        self._marks = {}
        self._mark_names = {}
        self._run_time_marks = {}

    def marks(self, test_name):
        """The mark records of a test's own decorators, worked out once per
        function of this version of the file (every parameter set and every
        look at the test shares them; they are only read)."""
        return self._marks_of(_function_key(test_name))

    def mark_names(self, test_name):
        """The names of marks(test_name), as a tuple."""
        if not self.functions:
            return ()
        return self._derived(self._mark_names, _function_key(test_name), (),
                             self._mark_names_of)

    def run_time_marks(self, test_name):
        """_RunTimeMarks of marks(test_name), shared: only read."""
        if not self.functions:
            return _NO_RUN_TIME_MARKS
        return self._derived(self._run_time_marks, _function_key(test_name),
                             _NO_RUN_TIME_MARKS, self._run_time_marks_of)

    def parameter_values(self, test_name):
        """The values of the test's parameter set by name (empty for a test
        without an id); IndexError for an id beyond the sets."""
        if not self.functions:
            return {}
        param_index = _extract_param_index(test_name)
        if param_index is None:
            return {}
        return _parameter_values_of(
            self.functions.get(_function_key(test_name), ()), param_index)

    def _derived(self, table, key, undecorated, compute):
        # Kept per decorated function; the rest share one answer.
        if key not in self.functions:
            return undecorated
        value = table.get(key)
        if value is None:
            value = table[key] = compute(key)
        return value

    def _marks_of(self, key):
        return self._derived(self._marks, key, (), self._read_marks)

    def _read_marks(self, key):
        return tuple(_marks_of(self.functions[key]))

    def _mark_names_of(self, key):
        return tuple(record["name"] for record in self._marks_of(key))

    def _run_time_marks_of(self, key):
        return _RunTimeMarks(self._marks_of(key))


# The index of every file without decorated definitions; it stays empty.
_NO_DECORATED_DEFINITIONS = _SourceIndex({})
# The summary of every file without fixtures or decorated definitions.
_PLAIN_FILE = _FileSummary((), _NO_DECORATED_DEFINITIONS)


def _decorated_definitions(tree, keys):
    """{key: [decorators of each definition, in source order]} for the
    given (class name or None, function name) keys."""
    definitions = {}
    function_type = _ast.FunctionDef
    for statement in tree.body:
        if type(statement) is function_type:
            _add_definition(definitions, keys, None, statement)
        elif type(statement) is _ast.ClassDef:
            for inner in statement.body:
                if type(inner) is function_type:
                    _add_definition(definitions, keys, statement.name, inner)
    return definitions


def _add_definition(definitions, keys, class_name, function):
    key = (class_name, function.name)
    if key in keys:
        definitions.setdefault(key, []).append(tuple(function.decorator_list))


def _source_index(path):
    """The index of the file's current version."""
    return _file_summary(path).index


def _function_key(test_name):
    """(class name or None, function name) of a test name."""
    base = _strip_param_id(test_name)
    if "." in base:
        class_name, function_name = base.split(".", 1)
        return (class_name, function_name)
    return (None, base)


def _marks_of(nodes):
    """Mark records of the first definition's decorators, top first."""
    if not nodes:
        return []
    marks = []
    for decorator in nodes[0]:
        info = _extract_mark_info(decorator)
        if info is not None:
            marks.append(info)
    return marks


def _parameter_values_of(nodes, index):
    """The value set at `index` of the first definition that has a usable
    parametrize decorator, by argument name."""
    for decorators in nodes:
        for decorator in decorators:
            info = _parametrize_value_set(decorator, index)
            if info is None:
                continue
            names, value_set = info
            if len(names) == 1:
                return {names[0]: value_set}
            return dict(zip(names, value_set))
    return {}


def _get_test_marks(path, test_name):
    """Mark records of the test function's own decorators, top first."""
    return list(_source_index(path).marks(test_name))


def _get_parametrize_kwargs(path, test_name):
    if _extract_param_index(test_name) is None:
        return {}
    return _source_index(path).parameter_values(test_name)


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
    result = list(names[:positional])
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
                lineno = int(parts[4])
            except ValueError:
                lineno = 0
        return ([action, message, category, module_pattern, lineno], {})
    return (args, kwargs)


class _RunTimeMarks:
    """The marks that act when a test runs, read in decorator order; a
    later skip, true skipif or xfail replaces an earlier one."""

    __slots__ = ("skip_reason", "xfail_reason", "usefixtures",
                 "filterwarnings")

    def __init__(self, marks):
        self.skip_reason = None
        self.xfail_reason = None
        self.usefixtures = []
        self.filterwarnings = []
        for mark in marks:
            name, args, kwargs = mark["name"], mark["args"], mark["kwargs"]
            if name == "skip":
                self.skip_reason = args[0] if args else kwargs.get(
                    "reason", "")
            elif name == "skipif":
                condition = args[0] if args else kwargs.get(
                    "condition", False)
                if condition:
                    self.skip_reason = kwargs.get("reason", "")
            elif name == "usefixtures":
                for arg in args:
                    if isinstance(arg, (list, tuple)):
                        self.usefixtures.extend(arg)
                    elif isinstance(arg, str):
                        self.usefixtures.append(arg)
            elif name == "xfail":
                if "reason" in kwargs:
                    self.xfail_reason = kwargs["reason"]
                else:
                    self.xfail_reason = args[0] if args else ""
            elif name == "filterwarnings":
                self.filterwarnings.append((args, kwargs))


# What acts at run time for a test without decorators.
_NO_RUN_TIME_MARKS = _RunTimeMarks(())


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
            with warnings.catch_warnings():
                for args, kw in marks.filterwarnings:
                    args, kw = _normalize_filterwarnings_args(args, kw)
                    warnings.filterwarnings(*args, **kw)
                result = func(**kwargs)
        else:
            result = func(**kwargs)
        if marks.xfail_reason is not None:
            raise _XFailed(marks.xfail_reason or "expected xfail")
    except Exception as error:
        if isinstance(error, _XFailed) or marks.xfail_reason is None:
            raise
        raise _XFailed(marks.xfail_reason or str(error)) from error
    return result
