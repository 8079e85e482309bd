

# ---------------------------------------------------------------------------
# Run protocol for one test and its payload.
# ---------------------------------------------------------------------------
#
# run_test_marshaled is the per-test entry: it runs one test through
# run_test and answers with the JSON payload {"passed": ..., "output": ...}.
# Failures of the test and of its setup become a failed outcome; what the
# protocol does not handle (SystemExit, KeyboardInterrupt after its hooks,
# errors before the test's setup, errors of teardown) ends the run.


class _SkipTest(Exception):
    """Raised to report a test as skipped; its text is the reason."""


class _XFailed(Exception):
    """Raised to report an expected failure; its text is the reason."""


# The payload of a pass, written out: most tests need nothing written.
_PASSED_PAYLOAD = '{"passed": true, "output": ""}'

# A surrogate code point that does not stand in a leading-trailing pair. Its
# escape is not valid JSON text for the driver's reader, so such characters
# are written as U+FFFD instead.
_UNPAIRED_SURROGATE = (
    "[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]")

# What turns an outcome into its payload: traceback.format_exception, the
# JSON string writer, and the substitution of unpaired surrogates. Tests
# share the interpreter with the harness and may patch or break any module
# (json.dumps, traceback's functions, sys.exc_info, sys.modules, sys.path)
# while a test on another worker fails, so these are bound once, before the
# first test file's code runs (see load_module), and never looked up through
# a module attribute afterwards. The imports wait until then, so that
# listings and runs without tests do without them.
_REPORTING_TOOLS = None
_REPORTING_TOOLS_LOCK = _thread.allocate_lock()


def _reporting_tools():
    tools = _REPORTING_TOOLS
    if tools is None:
        tools = _bind_reporting_tools()
    return tools


def _bind_reporting_tools():
    global _REPORTING_TOOLS
    with _REPORTING_TOOLS_LOCK:
        if _REPORTING_TOOLS is None:
            # The threading module takes the thread that first imports it
            # for the main thread: this one, before any test code runs.
            _import_module("threading")
            import traceback as traceback_module
            try:
                # The writer json.dumps itself uses for text, by default.
                from _json import encode_basestring_ascii
            except ImportError:
                from json.encoder import (
                    py_encode_basestring_ascii as encode_basestring_ascii)
            _REPORTING_TOOLS = (traceback_module.format_exception,
                                encode_basestring_ascii,
                                re.compile(_UNPAIRED_SURROGATE).sub)
        return _REPORTING_TOOLS


def _failure_text(exc):
    """What traceback.format_exc() gives while exc is handled. Formatting
    reads source lines through modules that test code can patch or break
    (linecache, the file system); when it fails, the text is built from the
    frames and the exception alone, for the test must still be reported as
    failed."""
    format_exception = _reporting_tools()[0]
    try:
        return "".join(format_exception(type(exc), exc, exc.__traceback__))
    except Exception:
        return _plain_failure_text(exc)


def _plain_failure_text(exc):
    """The traceback of exc without source lines: a line per frame and the
    exception's type and message, as traceback writes them."""
    lines = []
    tb = exc.__traceback__
    if tb is not None:
        lines.append("Traceback (most recent call last):\n")
    while tb is not None:
        code = tb.tb_frame.f_code
        lines.append(f'  File "{code.co_filename}", line {tb.tb_lineno}, '
                     f"in {code.co_name}\n")
        tb = tb.tb_next
    kind = type(exc)
    name = kind.__qualname__
    module = kind.__module__
    if not isinstance(module, str):
        module = "<unknown>"
    if module not in ("__main__", "builtins"):
        name = module + "." + name
    try:
        message = str(exc)
    except Exception:
        message = "<exception str() failed>"
    lines.append(f"{name}: {message}\n" if message else f"{name}\n")
    return "".join(lines)


def _run_items(path, layout, test_name, next_test_name):
    """The items (noted, or built) that the run-time hooks receive: the
    test's, and the next test's when next_test_name is a non-empty text
    (else None), both of the file at `path`, whose layout is given, with
    the mark names of the test function's own decorators. Every call makes
    new ones: what a hook does to the item it receives as the next test's
    stays with that item."""
    index = _source_index(path)
    named_marks = [(test_name, index.mark_names(test_name))]
    if isinstance(next_test_name, str) and next_test_name:
        named_marks.append((next_test_name,
                            index.mark_names(next_test_name)))
    items = _note_run_items(layout, named_marks)
    return items[0], (items[1] if len(items) > 1 else None)


def _call_item_hook(name, item, *args):
    """Calls a run-time hook with the test's item first; an item that only
    idle hooks would see is not built."""
    if _hook_is_idle(name):
        return None
    return _invoke_hook(name, _noted_item_node(item), *args)


def _report_outcome(item, when_report, exc=None):
    """The makereport hook, with the report built by when_report() and the
    call information, when anything implements it."""
    if _hook_is_idle("vellorand_runtest_makereport"):
        return
    vellorand = sys.modules["vellorand"]
    _invoke_hook_with_default(
        "vellorand_runtest_makereport", when_report(), _noted_item_node(item),
        vellorand._CallInfo("call") if exc is None
        else vellorand._CallInfo("call", exc))


def _class_fixture_args(func, cls):
    """The arguments for setup_class/teardown_class: the class, unless the
    callable has no parameter to take it (a class method already bound to
    the class, a static method without parameters)."""
    if not func:
        return ()
    try:
        parameters = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return (cls,)
    for parameter in parameters:
        if parameter.kind in (inspect.Parameter.POSITIONAL_ONLY,
                              inspect.Parameter.POSITIONAL_OR_KEYWORD,
                              inspect.Parameter.VAR_POSITIONAL):
            return (cls,)
    return ()


def run_test(path, test_name, config_values=None, next_test_name=None):
    """Runs one test; returns (passed, output)."""
    # The layout as it stands after the load, for both items: nothing runs
    # between that could change it.
    module, layout = _load_test_file(path)
    vellorand = sys.modules["vellorand"]
    item, next_item = _run_items(path, layout, test_name, next_test_name)
    setup_module = _load_attr(module, "setup_module")
    teardown_module = _load_attr(module, "teardown_module")

    if "." in test_name:
        class_name, method_name = test_name.split(".", 1)
        base_name = _strip_param_id(method_name)
        cls = getattr(module, class_name)
        owner = cls()
        setup_class = _load_attr(cls, "setup_class")
        teardown_class = _load_attr(cls, "teardown_class")
        setup_method = _load_attr(cls, "setup_method")
        teardown_method = _load_attr(cls, "teardown_method")
        class_args = _class_fixture_args
        setups = ((setup_module, (module,)),
                  (setup_class, class_args(setup_class, cls)),
                  (setup_method, (owner, base_name)))
        teardowns = ((teardown_method, (owner, base_name)),
                     (teardown_class, class_args(teardown_class, cls)),
                     (teardown_module, (module,)))
    else:
        base_name = _strip_param_id(test_name)
        owner = module
        setup_function = _load_attr(module, "setup_function")
        teardown_function = _load_attr(module, "teardown_function")
        setups = ((setup_module, (module,)),
                  (setup_function, (base_name,)))
        teardowns = ((teardown_function, (base_name,)),
                     (teardown_module, (module,)))

    try:
        _call_item_hook("vellorand_runtest_setup", item)
        for func, args in setups:
            if func:
                _apply_fixture(func, *args)
        test = getattr(owner, base_name)
        _call_item_hook("vellorand_runtest_call", item)
        _call_test_with_fixtures(test, module, path, test_name)
        if not _hook_is_idle("vellorand_runtest_makereport"):
            _report_outcome(
                item, lambda: _make_report("call", True, False, False, ""))
        return True, ""
    except _SkipTest as exc:
        output = "skipped: " + str(exc)
        _report_outcome(
            item, lambda: _make_report("call", False, False, True, output))
        return True, output
    except _XFailed as exc:
        output = "xfail: " + str(exc)
        _report_outcome(
            item, lambda: _make_report("call", True, False, False, output))
        return True, output
    except KeyboardInterrupt as exc:
        report = _make_report("call", False, True, False, "keyboard interrupt")
        _invoke_hook("vellorand_keyboard_interrupt", exc)
        _report_outcome(item, lambda: report, exc)
        raise
    except Exception as exc:
        output = _failure_text(exc)
        report = _make_report("call", False, True, False, output)
        if not _hook_is_idle("vellorand_exception_interact"):
            _invoke_hook("vellorand_exception_interact",
                         _noted_item_node(item),
                         vellorand._CallInfo("call", exc), report)
        _report_outcome(item, lambda: report, exc)
        return False, output
    finally:
        for func, args in teardowns:
            if func:
                _apply_fixture(func, *args)
        if not _hook_is_idle("vellorand_runtest_teardown"):
            _invoke_hook("vellorand_runtest_teardown", _noted_item_node(item),
                         None if next_item is None
                         else _noted_item_node(next_item))
        # An error before this point ends the run, and what the items then
        # keep does not matter.
        _let_go_of_noted_items(item, next_item)


def _marshal_outcome(passed, output):
    """The per-test payload: json.dumps of {"passed", "output"} with its
    default settings, lone surrogates written as U+FFFD."""
    if passed is True and output == "":
        return _PASSED_PAYLOAD
    _, encode_string, replace_unpaired_surrogates = _reporting_tools()
    if not output.isascii():
        output = replace_unpaired_surrogates("\ufffd", output)
    return ('{"passed": ' + ("true" if passed else "false")
            + ', "output": ' + encode_string(output) + "}")


def run_test_marshaled(path, test_name, config_values=None,
                       next_test_name=None):
    passed, output = run_test(path, test_name, config_values, next_test_name)
    return _marshal_outcome(passed, output)
