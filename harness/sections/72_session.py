

# ---------------------------------------------------------------------------
# The session protocol: the driver's entries that begin and end a session,
# ask the hooks whether a path is ignored and which tests a file holds, and
# let them reorder the collected items.
# ---------------------------------------------------------------------------

def _active_config_or(build):
    config = getattr(sys.modules.get("vellorand"), "_active_config", None)
    return build() if config is None else config


def _active_session_or(build):
    session = getattr(sys.modules.get("vellorand"), "_active_session", None)
    return build() if session is None else session


def should_ignore_collect(path, config_values=None):
    _ensure_vellorand_module()
    _ensure_pytest_module()
    _load_conftests_for(path)
    # Nobody to ask: no configuration or path object is made for the call.
    if _hook_is_idle("vellorand_ignore_collect"):
        return False
    config = _active_config_or(lambda: _build_config(config_values))
    result = _invoke_hook("vellorand_ignore_collect", pathlib.Path(path),
                          config)
    if not result:
        result = []
    if isinstance(result, list):
        return any(element is not None and bool(element)
                   for element in result)
    return bool(result)


def _node_to_test_dict(item):
    if hasattr(item, "to_dict"):
        return item.to_dict()
    return item


def _normalize_collected_result(result):
    """The result of vellorand_collect_file as a list of test dictionaries,
    or None when it supplies none."""
    if result is None:
        return None
    if hasattr(result, "collect"):
        return [_node_to_test_dict(item) for item in result.collect()]
    if isinstance(result, (list, tuple)):
        tests = []
        for element in result:
            if hasattr(element, "to_dict"):
                tests.append(element.to_dict())
            elif isinstance(element, dict):
                tests.append(element)
        return tests
    if hasattr(result, "to_dict"):
        return [result.to_dict()]
    if isinstance(result, dict):
        return [result]
    return None


def discover_with_hooks(path):
    """The tests of one file: supplied by a vellorand_collect_file hook, or
    read from the file's syntax tree without importing it."""
    _load_conftests_for(path)
    # Without a collect-file implementation nobody sees the configuration,
    # session and module node made for the call, so most collections skip
    # making them and take what a call without implementations answers.
    if _hook_is_idle("vellorand_collect_file"):
        result = None if _is_firstresult("vellorand_collect_file") else []
    else:
        config = _active_config_or(lambda: _build_config({}))
        file_path = pathlib.Path(path)
        session = _active_session_or(
            lambda: _build_session(config, file_path.parent))
        vellorand = sys.modules["vellorand"]
        module_node = vellorand._Module.from_parent(
            session, name=file_path.name, path=file_path)
        result = _invoke_hook("vellorand_collect_file", pathlib.Path(path),
                              module_node)
    if result is not None:
        tests = _normalize_collected_result(result)
        if tests is not None:
            return tests
    return discover(path)


def _add_option_defaults(parser, config):
    """Every option's default joins the configuration under its normalised
    name and its name as registered, never replacing a value present."""
    values = config._values
    for name, option in parser.options.items():
        default = option["default"]
        normalized = _normalized_option_name(name)
        if normalized not in values:
            values[normalized] = default
        if name not in values:
            values[name] = default


def _print_report_header(lines):
    for element in lines or []:
        if isinstance(element, str):
            print(element)
        elif isinstance(element, (list, tuple)):
            for line in element:
                print(line)


def begin_test_session(path, config_values):
    _ensure_vellorand_module()
    _ensure_pytest_module()
    vellorand = sys.modules["vellorand"]
    vellorand._reset_hooks()
    _load_conftests_for(path)
    _register_loaded_plugins(path)
    config = _build_config(config_values)
    parser = vellorand._Parser()
    _invoke_hook("vellorand_addhooks", vellorand._plugin_manager)
    _invoke_hook("vellorand_addoption", parser)
    _add_option_defaults(parser, config)
    _invoke_hook("vellorand_configure", config)
    _print_report_header(_invoke_hook("vellorand_report_header", config))
    session = _build_session(config, path)
    vellorand._active_config = config
    vellorand._active_session = session
    _invoke_hook("vellorand_sessionstart", session)
    # The last step before the tests run: the Paths of their nodes are made
    # now when the tests will build nodes, and forgotten when they will not.
    if type(path) is str:
        _want_path_objects((path,))
    if _nodes_built_per_test():
        _make_wanted_path_objects()
    else:
        _forget_wanted_path_objects()


# The hooks that receive a test's items while it runs.
_RUN_TIME_ITEM_HOOKS = ("vellorand_runtest_setup", "vellorand_runtest_call",
                        "vellorand_runtest_makereport",
                        "vellorand_exception_interact",
                        "vellorand_runtest_teardown")


def _nodes_built_per_test():
    """Whether the run of a test may build its item's nodes: a hook
    receives them, or the session does not note them."""
    return (_active_noting_session() is None
            or not all([_hook_is_idle(name)
                        for name in _RUN_TIME_ITEM_HOOKS]))


def apply_collection_hooks(items):
    _ensure_vellorand_module()
    config = _active_config_or(lambda: _build_config({}))
    if _hook_is_idle("vellorand_collection_modifyitems"):
        with _CollectorPaused():
            return _note_collected_items(items)
    nodes = _active_items_of(items, _LayoutsOfOneCall().__getitem__)
    _invoke_hook("vellorand_collection_modifyitems", config, nodes)
    return [node.to_dict() for node in nodes]


def collection_in_parts():
    """When no hook would see the item list of the collection, the table of
    file layouts that note_collected_part is to be given with each part of
    it; else None, and the list goes whole to apply_collection_hooks. A run
    of many tests then never holds every item dictionary at once."""
    _ensure_vellorand_module()
    _active_config_or(lambda: _build_config({}))
    if not _hook_is_idle("vellorand_collection_modifyitems"):
        return None
    return _LayoutsOfOneCall()


def note_collected_part(items, layouts):
    """What apply_collection_hooks answers for these items, the next part of
    a collection's list, when no hook sees it: the layouts are those of the
    whole collection, looked at once per file, as in one call."""
    with _CollectorPaused():
        return _note_collected_items(items, layouts)


def finish_test_session(summary, config_values):
    _ensure_vellorand_module()
    config = _active_config_or(lambda: _build_config(config_values))
    session = _active_session_or(lambda: _build_session(config))
    results = summary.get("results")
    session.testscollected = 0 if results is None else len(results)
    failed = summary.get("failed", 0)
    _invoke_hook("vellorand_sessionfinish", session, failed)
    reporter = sys.modules["vellorand"]._TerminalReporter()
    _invoke_hook("vellorand_terminal_summary", reporter, failed, config)
