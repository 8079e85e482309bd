

# ---------------------------------------------------------------------------
# The test-facing modules vellorand and pytest, and the calls of hooks through
# the vellorand module.
#
# Both are plain module objects entered into sys.modules once per process and
# never replaced. Each builder makes its own copies of the classes and
# functions below (one function per group: marks and decorators, outcomes,
# approx, raises and warns, the runner's own functions), so pytest's classes
# are not vellorand's; the outcome classes _SkipTest and _XFailed are the
# harness's own, shared by both.
# ---------------------------------------------------------------------------

# vellorand's attributes from the hook and node sections, in the order of
# its name table.
_VELLORAND_RUNNER_ATTRIBUTES = (
    ("hookspec", hookspec),
    ("hookimpl", hookimpl),
    ("_call_hook", _call_hook),
    ("_call_hook_with_default", _call_hook_with_default),
    ("_reset_hooks", _reset_hooks),
    ("_register_plugin_object", _register_plugin_object),
    ("_plugin_manager", _PLUGIN_MANAGER),
    ("_Parser", _Parser),
    ("Node", _Node),
    ("Collector", _Collector),
    ("Item", _Item),
    ("File", _File),
    ("FSCollector", _FSCollector),
    ("_Config", _SessionConfig),
    ("_Session", _Session),
    ("Session", _Session),
    ("Package", _Package),
    ("Module", _Module),
    ("Class", _Class),
    ("Function", _Function),
    ("FunctionDefinition", _FunctionDefinition),
    ("_TestItem", _Function),
    ("_Node", _Node),
    ("_Collector", _Collector),
    ("_Item", _Item),
    ("_File", _File),
    ("_FSCollector", _FSCollector),
    ("_Package", _Package),
    ("_Module", _Module),
    ("_Class", _Class),
    ("_Function", _Function),
    ("_FunctionDefinition", _FunctionDefinition),
    ("_Report", _Report),
    ("_CallInfo", _CallInfo),
    ("_TerminalReporter", _TerminalReporter),
)

# The functions both modules offer, in the order of pytest's name table.
_TEST_FACING_FUNCTIONS = (
    "fixture", "approx", "fail", "skip", "importorskip", "xfail", "exit",
    "main", "param", "raises", "deprecated_call", "register_assert_rewrite",
    "warns", "freeze_includes",
)

# vellorand's own order for the same names, after its runner names.
_VELLORAND_FACING_ORDER = (
    "mark", "param", "approx", "fail", "skip", "importorskip", "xfail",
    "exit", "main", "raises", "deprecated_call", "register_assert_rewrite",
    "warns", "freeze_includes",
)


_INFINITY = float("inf")

# The functions below that make the objects of a test-facing module.
_FACING_BUILDERS = frozenset((
    "_marks_and_decorators", "_outcome_functions", "_approx_names",
    "_raises_and_warns", "_runner_functions",
))


def _builder_qualname(owner, qualname):
    """The qualified name an object made here carries in the module named
    `owner`: that module's builder makes it, so the interpreter's own error
    texts (a wrong call of fixture or skip, say) name the builder."""
    builder, in_locals, rest = qualname.partition(".<locals>.")
    if in_locals and builder in _FACING_BUILDERS:
        return f"_ensure_{owner}_module.<locals>." + rest
    return qualname


def _rename_for_builder(owner, objects):
    for obj in objects:
        obj.__qualname__ = _builder_qualname(owner, obj.__qualname__)
        if isinstance(obj, type):
            for member in vars(obj).values():
                member = getattr(member, "__func__", member)
                if isinstance(member, _FunctionType):
                    member.__qualname__ = _builder_qualname(owner, member.__qualname__)


def _marks_and_decorators(owner):
    """fixture, param and mark for the module named `owner`. Only
    vellorand records marks."""
    records_marks = owner == "vellorand"

    def fixture(func):
        func.__vellorand_fixture__ = True
        return func

    class _Param(tuple):
        def __new__(cls, values=(), keywords=None):
            self = super().__new__(cls, values)
            self._pytest_param = dict(keywords or {})
            return self

        def __repr__(self):
            if not self._pytest_param:
                return tuple.__repr__(self)
            return f"{owner}.param({tuple(self)!r}, {self._pytest_param!r})"

    def param(*args, **kwargs):
        return _Param(args, kwargs)

    if records_marks:
        class _MarkDecorator:
            def __init__(self, name, args, kwargs):
                self.name = name
                self.args = tuple(args)
                self.kwargs = dict(kwargs)

            def __call__(self, obj):
                marks = list(getattr(obj, "__vellorand_marks__", []))
                marks.append({"name": self.name, "args": list(self.args),
                              "kwargs": dict(self.kwargs)})
                obj.__vellorand_marks__ = marks
                return obj

            def __repr__(self):
                return f"<vellorand mark {self.name}>"

        mark_classes = [_MarkDecorator]
    else:
        mark_classes = []

    class _Mark:
        # Only names that ordinary lookup misses get here, dunders included.
        def __getattr__(self, name):
            def marker(*args, **kwargs):
                if len(args) == 1 and not kwargs and callable(args[0]):
                    if records_marks:
                        return _MarkDecorator(name, (), {})(args[0])
                    return args[0]
                if records_marks:
                    return _MarkDecorator(name, args, kwargs)

                def _inner(obj):
                    return obj
                _inner.__qualname__ = _builder_qualname(owner, _inner.__qualname__)
                return _inner
            marker.__qualname__ = _builder_qualname(owner, marker.__qualname__)
            return marker

    _rename_for_builder(owner, [fixture, param, _Param, _Mark, *mark_classes])
    return {"fixture": fixture, "param": param, "mark": _Mark()}


def _outcome_functions(owner):
    """fail, skip, importorskip, xfail and exit: the functions by which a
    test ends with an outcome other than its own."""
    def fail(msg="", pytrace=True):
        raise AssertionError(msg)

    def skip(msg=""):
        raise _SkipTest(msg)

    def importorskip(module_name, minversion=None, reason=None):
        try:
            return importlib.import_module(module_name)
        except ImportError:
            raise _SkipTest(reason if reason else f"{module_name} not available")

    def xfail(reason=""):
        raise _XFailed(reason)

    def exit(msg=""):
        raise SystemExit(msg)

    functions = {"fail": fail, "skip": skip, "importorskip": importorskip,
                 "xfail": xfail, "exit": exit}
    _rename_for_builder(owner, functions.values())
    return functions


def _approx_names(owner):
    """approx and the class of the values it makes."""
    class _Approx:
        def __init__(self, expected, rel=1e-6, abs=1e-12):
            self.expected = expected
            self.rel = rel
            self.abs = abs

        def __eq__(self, actual):
            expected = self.expected
            if expected is None:
                return actual is None
            if isinstance(expected, (list, tuple)) and isinstance(actual, (list, tuple)):
                if len(expected) != len(actual):
                    return False
                return all(item == _Approx(want, self.rel, self.abs)
                           for item, want in zip(actual, expected))
            try:
                expected_number = float(expected)
                actual_number = float(actual)
            except Exception:
                return expected == actual
            if actual_number == expected_number:
                return True
            # An infinity's difference from anything is infinite or NaN, so
            # no tolerance may let it pass.
            if (builtins.abs(expected_number) == _INFINITY
                    or builtins.abs(actual_number) == _INFINITY):
                return False
            # The tolerance follows the expected value only.
            tolerance = self.abs + self.rel * builtins.abs(expected_number)
            return builtins.abs(actual_number - expected_number) <= tolerance

        def __ne__(self, actual):
            return not self.__eq__(actual)

        __hash__ = None

        def __repr__(self):
            return f"approx({self.expected!r})"

    def approx(expected, rel=1e-6, abs=1e-12):
        return _Approx(expected, rel, abs)

    _rename_for_builder(owner, [approx, _Approx])
    return {"approx": approx}


def _raises_and_warns(owner):
    """raises, deprecated_call and warns, with the classes of their
    context managers."""
    class _Raises:
        def __init__(self, expected):
            self.expected = expected
            self.exception = None

        def __enter__(self):
            return self

        def __exit__(self, exc_type, exc, tb):
            if exc_type is None:
                raise AssertionError(f"DID NOT RAISE {self.expected}")
            if isinstance(exc, self.expected):
                self.exception = exc
                return True
            return False

    def raises(expected, *args, **kwargs):
        if args or kwargs:
            raise TypeError(
                f"{owner}.raises does not support direct call invocation in this shim")
        return _Raises(expected)

    class _DeprecatedCall:
        def __init__(self, func=None, args=(), kwargs=None):
            self.func = func
            self.args = tuple(args)
            self.kwargs = dict(kwargs or {})
            self._entered = []

        def __call__(self, *args, **kwargs):
            call_args = args if args else self.args
            call_kwargs = kwargs if kwargs else self.kwargs
            with warnings.catch_warnings():
                warnings.simplefilter("always")
                return self.func(*call_args, **call_kwargs)

        def __enter__(self):
            # The filter goes in before the state is saved, so it outlives
            # the block.
            warnings.simplefilter("always")
            catcher = warnings.catch_warnings(record=True)
            self._entered.append((catcher, catcher.__enter__()))
            return self

        def __exit__(self, exc_type, exc, tb):
            catcher, records = self._entered.pop()
            catcher.__exit__(exc_type, exc, tb)
            if exc_type is not None:
                return False
            if not any(issubclass(record.category, DeprecationWarning)
                       for record in records):
                raise AssertionError("Deprecated call did not emit DeprecationWarning")
            return False

    def deprecated_call(func=None, *args, **kwargs):
        if func is not None and callable(func):
            return _DeprecatedCall(func, args, kwargs)()
        return _DeprecatedCall(func, args, kwargs)

    class _Warns:
        def __init__(self, expected_warning, match=None):
            self.expected_warning = expected_warning
            self.match = match
            self._entered = []

        def __enter__(self):
            catcher = warnings.catch_warnings(record=True)
            records = catcher.__enter__()
            warnings.simplefilter("always")
            self._entered.append((catcher, records))
            return self

        def __exit__(self, exc_type, exc, tb):
            catcher, records = self._entered.pop()
            catcher.__exit__(exc_type, exc, tb)
            if exc_type is not None:
                return False
            for record in records:
                if (issubclass(record.category, self.expected_warning)
                        and (self.match is None or self.match in str(record.message))):
                    return False
            raise AssertionError(f"Did not warn with {self.expected_warning}")

    def warns(expected_warning, match=None):
        return _Warns(expected_warning, match)

    _rename_for_builder(owner, [raises, _Raises, deprecated_call,
                                _DeprecatedCall, warns, _Warns])
    return {"raises": raises, "deprecated_call": deprecated_call,
            "warns": warns}


def _runner_functions(owner):
    """main, register_assert_rewrite and freeze_includes, which have
    nothing to do here."""
    def main(args=None):
        return 0

    def register_assert_rewrite(*args, **kwargs):
        return None

    def freeze_includes(*args, **kwargs):
        return None

    functions = {"main": main,
                 "register_assert_rewrite": register_assert_rewrite,
                 "freeze_includes": freeze_includes}
    _rename_for_builder(owner, functions.values())
    return functions


def _test_facing_names(owner):
    """New classes and functions for the module named `owner` ("vellorand"
    or "pytest"), by attribute name."""
    names = {}
    for build in (_marks_and_decorators, _outcome_functions, _approx_names,
                  _raises_and_warns, _runner_functions):
        names.update(build(owner))
    return names


def _new_test_facing_module(name):
    """An empty module named `name` with a spec that has no loader: there
    is no file behind it, yet importlib.util.find_spec, which libraries ask
    to find out whether they run under tests, answers for it."""
    module = _ModuleType(name)
    # importlib.machinery.ModuleSpec, without importing importlib.
    module.__spec__ = _bootstrap.ModuleSpec(name, None)
    return module


def _ensure_vellorand_module():
    if "vellorand" in sys.modules:
        return None
    module = _new_test_facing_module("vellorand")
    facing = _test_facing_names("vellorand")
    module.fixture = facing["fixture"]
    for attribute, value in _VELLORAND_RUNNER_ATTRIBUTES:
        setattr(module, attribute, value)
    for attribute in _VELLORAND_FACING_ORDER:
        setattr(module, attribute, facing[attribute])
    module.SkipTest = _SkipTest
    module.XFailed = _XFailed
    sys.modules["vellorand"] = module
    return None


def _ensure_pytest_module():
    if "pytest" in sys.modules:
        return None
    module = _new_test_facing_module("pytest")
    facing = _test_facing_names("pytest")
    for attribute in _TEST_FACING_FUNCTIONS:
        setattr(module, attribute, facing[attribute])
    module.SkipTest = _SkipTest
    module.XFailed = _XFailed
    module.mark = facing["mark"]
    sys.modules["pytest"] = module
    return None


# --- calling hooks -------------------------------------------------------------
#
# The rest of the harness calls hooks through the vellorand module, whose
# functions plugins and tests may have replaced.

def _invoke_hook(name, *args):
    _ensure_vellorand_module()
    return sys.modules["vellorand"]._call_hook(name, *args)


def _invoke_hook_with_default(name, default_result, *args):
    _ensure_vellorand_module()
    return sys.modules["vellorand"]._call_hook_with_default(
        name, default_result, *args)
