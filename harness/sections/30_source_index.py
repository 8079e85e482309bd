

# ---------------------------------------------------------------------------
# The source index of a test file: the decorators of its definitions, kept
# per version of the file, and what they make a test do at run time (its
# marks, its parameter values, the skips, expected failures, fixtures and
# warning filters that its marks ask for).
# ---------------------------------------------------------------------------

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
