

# ---------------------------------------------------------------------------
# Items: a test's chain of nodes (session, packages, module, class, function
# definition, item) built from an item dictionary or a file's layout, and the
# builders of configurations, sessions and reports that the rest of the
# harness uses. Each makes the vellorand module first, which plugins import
# to reach the node classes.
# ---------------------------------------------------------------------------

def _build_config(config_values):
    _ensure_vellorand_module()
    return _SessionConfig(config_values if config_values else {})


def _build_session(config, path=None):
    _ensure_vellorand_module()
    return _Session(config, path=path)


def _make_report(when, passed, failed, skipped, output):
    _ensure_vellorand_module()
    return _Report(when, passed, failed, skipped, output)


def _adopt_new_child(parent, child):
    # A node made a moment ago cannot be among the children yet; skipping the
    # identity scan keeps a long-lived session's growing list cheap to extend.
    if parent is not None and _hasattr(parent, "children"):
        parent.children.append(child)


def _attach_package_chain(packages, session):
    parent = session
    created = []
    for name, directory in packages:
        package = _Package(name, parent, directory,
                           getattr(parent, "config", None))
        _adopt_new_child(parent, package)
        created.append(package)
        parent = package
    return parent, created


def _split_test_name(full_name):
    """(class name or None, function name, last name, base name) of a test's
    full name."""
    base = _strip_param_id(full_name)
    last = base.rpartition(".")[2]
    class_name, dot, function_name = base.partition(".")
    if not dot:
        return None, base, last, base
    return class_name, function_name, last, base


def _build_item_of(data, session, config, layout_of):
    """The item for an item dictionary (its "file" and "full_name", its
    "marks" and "extra_keywords" when present) with its chain of nodes, in
    `session` (a new one in the file's directory when None), the file's
    layout from layout_of(path text)."""
    _ensure_vellorand_module()
    # Both keys are read before any node joins the session's tree.
    file_text = data["file"]
    full_name = data["full_name"]
    return _build_item_at(layout_of(file_text), full_name, data.get("marks"),
                          data.get("extra_keywords"), session, config)


def _build_item_at(layout, full_name, marks, extra_keywords, session,
                   config):
    """The item for the test `full_name` of the file whose layout is given,
    with its chain of nodes (as _build_item_of)."""
    _ensure_vellorand_module()
    file_path, file_name, directory, packages = layout.node_location()

    if session is None:
        if not config:
            config = _build_config({})
        session = _Session(config, path=directory)

    parent, _ = _attach_package_chain(packages, session)
    module = _Module(file_name, parent, file_path,
                     getattr(parent, "config", None))
    _adopt_new_child(parent, module)

    class_name, function_name, last_name, base_name = \
        _split_test_name(full_name)
    definition_parent = module
    if class_name is not None:
        definition_parent = _Class(class_name, module, file_path,
                                   module.config)
        _adopt_new_child(module, definition_parent)

    definition = _FunctionDefinition(function_name, definition_parent,
                                     file_path, definition_parent.config,
                                     base_name)
    _adopt_new_child(definition_parent, definition)

    item = _Function(function_name, definition, file_path, definition.config,
                     marks, extra_keywords, full_name, last_name)
    _adopt_new_child(definition, item)
    return item


def _active_items_of(items, layout_of):
    """The items of the item dictionaries, built in the active session (or
    each in a new one when none is active), with each file's layout from
    layout_of(path text)."""
    _ensure_vellorand_module()
    vellorand_module = sys.modules.get("vellorand")
    session = getattr(vellorand_module, "_active_session", None)
    config = getattr(vellorand_module, "_active_config", None)
    return [_build_item_of(data, session, config, layout_of)
            for data in items]
