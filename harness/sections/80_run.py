

# ---------------------------------------------------------------------------
# The run of one test: its file loaded, its items for the run-time hooks,
# its setup and teardown functions, the test with its fixtures, its outcome.
#
# run_test_marshaled is the per-test entry: it runs one test through
# run_test and answers with the JSON payload {"passed": ..., "output": ...}.
# Failures of the test and of its setup become a failed outcome; what the
# protocol does not handle (SystemExit, KeyboardInterrupt after its hooks,
# errors before the test's setup, errors of teardown) ends the run.
# ---------------------------------------------------------------------------


def _apply_fixture(func, *args):
    """Calls a setup or teardown function when there is one."""
    if func:
        func(*args)


def _note_file_function(error, name, path, test_name):
    """Names, on an error that ends the run, the setup or teardown function
    of the test file that raised it (with its class for a test method's,
    other than the module's own): a function called with the wrong
    arguments leaves no frame of the file in the backtrace."""
    class_name, dot, _ = test_name.partition(".")
    if dot and not name.endswith("_module"):
        name = class_name + "." + name
    try:
        error.add_note(f"while calling {name} of the test file "
                       f"{_normal_path_text(path)}")
    except Exception:
        pass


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
    owner, base_name, setups, teardowns = _setups_and_teardowns(module,
                                                                test_name)
    try:
        _call_item_hook("vellorand_runtest_setup", item)
        for name, func, args in setups:
            try:
                _apply_fixture(func, *args)
            except Exception:
                # The test's failure, reported under its name.
                raise
            except BaseException as error:
                _note_file_function(error, name, path, test_name)
                raise
        test = getattr(owner, base_name)
        _call_item_hook("vellorand_runtest_call", item)
        _call_test_with_fixtures(test, module, path, test_name)
        return _passed(item)
    except _SkipTest as exc:
        return _skipped(item, exc)
    except _XFailed as exc:
        return _xfailed(item, exc)
    except KeyboardInterrupt as exc:
        _interrupted(item, exc)
        raise
    except Exception as exc:
        return _failed(item, exc, vellorand)
    finally:
        for name, func, args in teardowns:
            try:
                _apply_fixture(func, *args)
            except BaseException as error:
                _note_file_function(error, name, path, test_name)
                raise
        _teardown_hook(item, next_item)
        # An error before this point ends the run, and what the items then
        # keep does not matter.
        _let_go_of_noted_items(item, next_item)


def _setups_and_teardowns(module, test_name):
    """(what holds the test function, the function's name, the setup calls,
    the teardown calls) of a test, each call a (name, function or None,
    arguments) triple in the order the calls are made, the name the one the
    function has in its module or class. The class of a test method is
    instantiated here, once for the test."""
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
        setups = (("setup_module", setup_module, (module,)),
                  ("setup_class", setup_class, class_args(setup_class, cls)),
                  ("setup_method", setup_method, (owner, base_name)))
        teardowns = (("teardown_method", teardown_method, (owner, base_name)),
                     ("teardown_class", teardown_class,
                      class_args(teardown_class, cls)),
                     ("teardown_module", teardown_module, (module,)))
    else:
        base_name = _strip_param_id(test_name)
        owner = module
        setup_function = _load_attr(module, "setup_function")
        teardown_function = _load_attr(module, "teardown_function")
        setups = (("setup_module", setup_module, (module,)),
                  ("setup_function", setup_function, (base_name,)))
        teardowns = (("teardown_function", teardown_function, (base_name,)),
                     ("teardown_module", teardown_module, (module,)))
    return owner, base_name, setups, teardowns


# The outcomes of run_test, each told to the hooks that want it.

def _passed(item):
    if not _hook_is_idle("vellorand_runtest_makereport"):
        _report_outcome(
            item, lambda: _make_report("call", True, False, False, ""))
    return True, ""


def _skipped(item, exc):
    output = "skipped: " + str(exc)
    _report_outcome(
        item, lambda: _make_report("call", False, False, True, output))
    return True, output


def _xfailed(item, exc):
    output = "xfail: " + str(exc)
    _report_outcome(
        item, lambda: _make_report("call", True, False, False, output))
    return True, output


def _interrupted(item, exc):
    report = _make_report("call", False, True, False, "keyboard interrupt")
    _invoke_hook("vellorand_keyboard_interrupt", exc)
    _report_outcome(item, lambda: report, exc)


def _failed(item, exc, vellorand):
    output = _failure_text(exc)
    report = _make_report("call", False, True, False, output)
    if not _hook_is_idle("vellorand_exception_interact"):
        _invoke_hook("vellorand_exception_interact",
                     _noted_item_node(item),
                     vellorand._CallInfo("call", exc), report)
    _report_outcome(item, lambda: report, exc)
    return False, output


def _teardown_hook(item, next_item):
    if not _hook_is_idle("vellorand_runtest_teardown"):
        _invoke_hook("vellorand_runtest_teardown", _noted_item_node(item),
                     None if next_item is None
                     else _noted_item_node(next_item))


def run_test_marshaled(path, test_name, config_values=None,
                       next_test_name=None):
    passed, output = run_test(path, test_name, config_values, next_test_name)
    return _marshal_outcome(passed, output)
