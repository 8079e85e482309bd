

# ---------------------------------------------------------------------------
# Module loading and the conftest chain.
#
# Test files and the conftest files above them are imported by the harness
# itself, once per process, under names derived from their resolved paths,
# and registered with the hook manager under those names. The prefixes make
# every conftest plugin name sort before every test-module plugin name.
#
# The loading path runs for every test of a run (run_test loads its file
# again). Where a path leads, its conftest chain and its package root come
# from its _Layout, which sees conftest and package files that appear or go
# while the run goes on; the module name of a resolved path is kept for the
# life of the process, as its module is.
# ---------------------------------------------------------------------------

_CONFTEST_PREFIX = "vellorand_conftest"
_TEST_MODULE_PREFIX = "vellorand_module"
_LOADED_MODULE_PREFIXES = ("vellorand_module_", "vellorand_conftest_")
_SOURCE_PATH_ATTR = "__vellorand_source_path__"
_NAME_UNSAFE_RUN = _LazyPattern(r"[^A-Za-z0-9]+")

_MODULE_NAMES = {}          # (resolved path text, prefix) -> name in use
_MODULE_NAME_OWNERS = {}    # name in use -> resolved path text


def _derive_module_name(resolved, prefix):
    """The prefix, "_", and the resolved path with every run of characters
    other than ASCII letters and digits turned into one "_"."""
    return prefix + "_" + _NAME_UNSAFE_RUN.sub("_", resolved)


def _module_origin(module):
    """The file a loaded module was created for, or None when unknown."""
    spec = getattr(module, "__spec__", None)
    return getattr(spec, "origin", None)


def _name_taken_by_other(name, resolved):
    owner = _MODULE_NAME_OWNERS.get(name)
    if owner is not None:
        return owner != resolved
    if name not in sys.modules:
        return False
    origin = _module_origin(sys.modules[name])
    return origin is not None and origin != resolved


def _module_name_in_use(resolved, prefix):
    """The module name under which the file at `resolved` lives.

    Different paths can derive the same name (test-a.py and test_a.py in one
    directory). The first file loaded keeps the derived name; a later file
    whose name is taken by another path gets the derived name with a
    numeric suffix, so that every file is imported as its own module.
    """
    key = (resolved, prefix)
    name = _MODULE_NAMES.get(key)
    if name is not None:
        return name
    base = _derive_module_name(resolved, prefix)
    name = base
    number = 1
    while _name_taken_by_other(name, resolved):
        number += 1
        name = f"{base}_{number}"
    _MODULE_NAMES[key] = name
    _MODULE_NAME_OWNERS[name] = resolved
    return name


# Registering a module again when neither it nor its part of the hook tables
# has changed since its last registration leaves the tables as they are, so
# it is skipped unless someone listens to vellorand_plugin_registered. The
# record of a registration holds everything the result depends on:
#
# - the module itself, of the module type itself (another class may answer
#   `dir` and attribute reads otherwise);
# - the state of its namespace: which objects it binds to which names, by
#   identity (an equal value may behave otherwise);
# - what the markers of the values it holds were read from (a marker can be
#   set by assignment on a function the namespace holds already, a marker
#   dictionary changed in place, or a held module's class swapped, and the
#   namespace stays as it was);
# - the hook specifications it entered, value by value;
# - per hook it implements, the entries that registration made (published
#   lists are replaced, never changed in place, so an unchanged list needs
#   no second look), and the names by which the hook's entries were put in
#   calling order (a function may be renamed in place).
#
# The namespace is known unchanged from its version, in constant time
# however many names the file has; a copy of it is kept only where the
# version cannot be had, or for a module whose namespace has been seen to
# change (its tests rebind globals, and may bind them back): the copy then
# tells a change that brings the namespace back to where it was from one
# that registration must see. Without the executable's marker sources
# (the harness run on its own) every load registers again.
#
# The records use only tools bound before any test code runs (the prelude's
# built-ins and the copy below): a test may stub the builtins while another
# test's file is registered.
_PLUGIN_REGISTRATIONS = {}  # module name -> _PluginRegistration

# Per hook: (the published entry list that a recorded registration left,
# the names its entries carried then). A list published otherwise (by a
# plugin registered through the plugin manager) is not in it, and no record
# stands on it.
_HOOK_ORDER_NAMES = {}

_copy_dict = dict.copy

try:
    from _vellorand_native import namespace_version as _namespace_version
except ImportError:
    def _namespace_version(namespace):
        return None

try:
    from _vellorand_native import marker_sources as _marker_sources
    from _vellorand_native import markers_unchanged as _markers_unchanged
    from _vellorand_native import identical_contents as _identical_contents
    from _vellorand_native import order_names as _order_names
except ImportError:
    _marker_sources = None


class _NamespaceState:
    """What a module's namespace was when the state was taken."""

    __slots__ = ("version", "copy")

    def __init__(self, namespace, keep_copy):
        self.version = _namespace_version(namespace)
        self.copy = (_copy_dict(namespace)
                     if keep_copy or self.version is None else None)

    def holds(self, namespace):
        """Whether `namespace` is as it was; a change that a copy shows to
        be undone counts as none. Records the version it finds."""
        version = _namespace_version(namespace)
        if version is not None and version == self.version:
            return True
        if self.copy is None:
            return False
        unchanged = _identical_contents(namespace, self.copy)
        if unchanged:
            self.version = version
        return unchanged


def _note_calling_order(hook):
    """Notes the names by which the published entry list of `hook` was
    just put in order; answers the note, or None when there is none."""
    published = _HOOK_IMPLS.get(hook)
    noted = _HOOK_ORDER_NAMES.get(hook)
    if noted is not None and noted[0] is published:
        # Noted when it was published: names changed since then must show.
        return noted
    names = _order_names(published) if published else None
    if names is None:
        _HOOK_ORDER_NAMES.pop(hook, None)
        return None
    noted = _HOOK_ORDER_NAMES[hook] = (published, names)
    return noted


class _PluginRegistration:
    __slots__ = ("module", "plugin_name", "namespace", "markers", "specs",
                 "hooks", "orders", "namespace_changed")

    def __init__(self, module, plugin_name, namespace, markers, specs,
                 hook_names):
        self.module = module
        self.plugin_name = plugin_name
        self.namespace = namespace
        self.markers = markers
        self.specs = specs
        self.namespace_changed = False
        # Per hook: [hook name, published list last seen, own entries, the
        # note of the names it was put in order by]. A hook without such a
        # note keeps its list unseen: the record never stands.
        self.hooks = []
        for hook in hook_names:
            noted = _note_calling_order(hook)
            published = _HOOK_IMPLS.get(hook) if noted else None
            self.hooks.append([hook, published,
                               self._own_entries(published), noted])
        self.orders = _tuple(slot[3] for slot in self.hooks)

    def _own_entries(self, published):
        if not published:
            return ()
        return _tuple(entry for entry in published
                      if entry["plugin_name"] == self.plugin_name)

    def is_current(self, module):
        if module is not self.module or type(module) is not _ModuleType:
            return False
        if not self.namespace.holds(module.__dict__):
            self.namespace_changed = True
            return False
        if _HOOK_IMPLS.get("vellorand_plugin_registered"):
            return False
        for name, marker in self.specs:
            if not _identical_contents(_HOOK_SPECS.get(name), marker):
                return False
        for slot in self.hooks:
            hook, seen, own, _ = slot
            published = _HOOK_IMPLS.get(hook)
            if published is seen:
                continue
            # Another plugin's registration published a new list: this
            # module's entries must still be the very ones it made, and the
            # names it was put in order by must be known.
            noted = _HOOK_ORDER_NAMES.get(hook)
            if (noted is None or noted[0] is not published
                    or not _identical_contents(
                        self._own_entries(published), own)):
                return False
            slot[1] = published
            slot[3] = noted
            self.orders = _tuple(slot[3] for slot in self.hooks)
        # Last, as it may run the attribute hooks of values the module
        # holds: the markers, and whether an implementation was renamed
        # since its list was put in order, which would put it elsewhere now.
        return _markers_unchanged(self.markers, self.orders)


def _registration_is_recordable(module):
    # A module that computes its attributes on demand cannot be compared by
    # its namespace. Without a record, every registration is made.
    if not _KEEPS_FACTS:
        return False
    namespace = getattr(module, "__dict__", None)
    return (_marker_sources is not None and type(module) is _ModuleType
            and isinstance(namespace, dict) and "__getattr__" not in namespace
            and "__dir__" not in namespace)


def _registration_stands(module, module_name, register):
    """Whether registering `module` again under `module_name` through
    `register` would leave the hook tables as they are: the one place that
    decides to skip a registration."""
    record = _PLUGIN_REGISTRATIONS.get(module_name)
    return (register is _register_plugin_object and record is not None
            and record.is_current(module))


def _register_loaded_plugin(module, module_name):
    vellorand = sys.modules.get("vellorand")
    if vellorand is None:
        return
    register = getattr(vellorand, "_register_plugin_object", None)
    if register is None:
        return
    if _registration_stands(module, module_name, register):
        return
    _LOADING_STATE.code_runs += 1
    # A registration that fails part way leaves no record behind.
    record = _PLUGIN_REGISTRATIONS.pop(module_name, None)
    if not (register is _register_plugin_object
            and _registration_is_recordable(module)):
        register(module, module_name)
        return
    # Taken before registering: a change made while it runs (by a plugin
    # that hears of it, or on another worker) is then seen next time.
    namespace = _NamespaceState(
        module.__dict__, record is not None and record.namespace_changed)
    markers = _marker_sources(_list(module.__dict__.values()))
    specs, hook_names = _register_plugin(module, module_name)
    if markers is not None:
        _PLUGIN_REGISTRATIONS[module_name] = _PluginRegistration(
            module, module_name, namespace, markers, specs, hook_names)


# Workers of a parallel run load files at the same time. Two files whose
# names collide must not both be given the free name, and a file must be
# executed once: a worker that finds it being imported by another waits for
# that import to end, so that it never runs a test against a module that
# is only partly executed. The lock is reentrant, as the code that runs
# under it (a module's attribute hooks) may load again.
_LOADING_LOCK = _thread.RLock()
_IMPORTS_UNDER_WAY = {}     # module name -> lock held by its importing thread


class _LoadingState:
    # How often loading has run code other than the harness's (a file's top
    # level, a registration that plugins hear of or that reads a module's
    # attributes). Such code may change the tree: a load that leaves the
    # count as it found it ran nothing but the harness, and the layout it
    # began with still stands.
    code_runs = 0


_LOADING_STATE = _LoadingState()


def _module_name_of(resolved, prefix):
    """The module name in use for the file at the resolved path."""
    name = _MODULE_NAMES.get((resolved, prefix))
    if name is None:
        with _LOADING_LOCK:
            name = _module_name_in_use(resolved, prefix)
    return name


def _load_identified_module(resolved, name):
    """Imports the file once per process and registers it as a plugin.

    The module is entered into sys.modules before its code runs, so a file
    whose execution raises stays loaded as far as it got and is not executed
    again by a later load.
    """
    # Loaded already, and no import under way under its name (looked at in
    # this order: an import enters the module before it ends): nothing to
    # wait for or claim.
    module = sys.modules.get(name)
    if module is None or name in _IMPORTS_UNDER_WAY:
        module = _import_or_await(resolved, name)
    _record_source_path(module, resolved)
    _register_loaded_plugin(module, name)
    return module


def _record_source_path(module, resolved):
    # Binding an equal text again into a plain module's namespace would
    # change nothing but the namespace's version, and the next registration
    # would have to look at every name to see that nothing else changed.
    if type(module) is _ModuleType:
        recorded = module.__dict__.get(_SOURCE_PATH_ATTR)
        if type(recorded) is str and recorded == resolved:
            return
    setattr(module, _SOURCE_PATH_ATTR, resolved)


def _import_or_await(resolved, name):
    """The module `name`: imported here when no other thread imports it,
    else as far as that import got."""
    with _LOADING_LOCK:
        importing = _IMPORTS_UNDER_WAY.get(name)
        claimed = importing is None and name not in sys.modules
        if claimed:
            importing = _thread.RLock()
            importing.acquire()
            _IMPORTS_UNDER_WAY[name] = importing
    if claimed:
        try:
            return _import_file(resolved, name)
        finally:
            with _LOADING_LOCK:
                del _IMPORTS_UNDER_WAY[name]
            importing.release()
    if importing is not None:
        # Returns at once on the importing thread itself, which then takes
        # its own module as far as it got.
        with importing:
            pass
    if name not in sys.modules:
        # The other import failed before it entered the module.
        return _import_or_await(resolved, name)
    return sys.modules[name]


try:
    from _vellorand_native import (
        bind_backtrace_formatter as _bind_backtrace_formatter)
except ImportError:
    def _bind_backtrace_formatter():
        return None


def _import_file(resolved, name):
    # The first test or conftest file is the first code of the user's to
    # run: what failures and the driver's errors are formatted with is
    # bound before it, and before the module is entered in sys.modules, so
    # that a failure to bind leaves no half-made module behind.
    _reporting_tools()
    _bind_backtrace_formatter()
    # Imported here: a run that loads no file does without it.
    from importlib import util as importlib_util
    spec = importlib_util.spec_from_file_location(name, resolved)
    module = importlib_util.module_from_spec(spec)
    sys.modules[name] = module
    _LOADING_STATE.code_runs += 1
    spec.loader.exec_module(module)
    return module


def _conftest_walk(layout):
    """(path, resolved path) of every conftest file of the layout, root
    first. The directories below one are looked at again when the caller
    has run code between two steps (imported the file just given): that
    code may have written the conftest file of a directory below."""
    conftests = layout.conftests
    index = 0
    while index < len(conftests):
        conftest = conftests[index]
        code_runs = _LOADING_STATE.code_runs
        yield conftest
        index += 1
        if _LOADING_STATE.code_runs != code_runs:
            reached = len(_parent_text(conftest[0]))
            conftests = [below for below in _layout(layout.resolved).conftests
                         if len(_parent_text(below[0])) > reached]
            index = 0


def _load_conftests_of(layout):
    for _, resolved in _conftest_walk(layout):
        _load_identified_module(resolved,
                                _module_name_of(resolved, _CONFTEST_PREFIX))


def _load_conftests_for(path):
    _load_conftests_of(_layout(path))


def _lies_at_or_below(source, root):
    """Whether the resolved `source` is the resolved directory `root` or
    lies below it."""
    try:
        resolved = _real_path(os.fspath(source))
        return resolved == root or resolved.startswith(
            root if root.endswith("/") else root + "/")
    except Exception:
        return False


def _register_loaded_plugins(root_path=None):
    """Registers again every loaded test and conftest module, in the order of
    sys.modules; with a root, only those whose source path lies at or below
    it, and those without a source path."""
    root = None if root_path is None else _real_path(os.fspath(root_path))
    for name, module in list(sys.modules.items()):
        if not name.startswith(_LOADED_MODULE_PREFIXES):
            continue
        if root is not None:
            source = getattr(module, _SOURCE_PATH_ATTR, None)
            if source is not None and not _lies_at_or_below(source, root):
                continue
        _register_loaded_plugin(module, name)


def _put_package_root_first(root):
    if root is not None and root not in sys.path:
        sys.path.insert(0, root)


def load_module(path):
    """Loads a test file: package root, test-facing modules, conftest chain,
    then the file itself. The run that follows may build the file's nodes
    while tests run: its texts are noted for their Paths."""
    module, layout = _load_test_file(path)
    _want_path_objects(layout.node_texts())
    return module


def _load_test_file(path):
    """(the module loaded by load_module(path), the file's layout as it
    stands after the load)."""
    # A run loads its test files before any test runs: from here on, test
    # code may change the standard library that failures are reported with.
    _reporting_tools()
    # One look at the tree serves the whole load.
    layout = _layout(path)
    code_runs = _LOADING_STATE.code_runs
    _put_package_root_first(layout.package_root)
    _ensure_vellorand_module()
    _ensure_pytest_module()
    _load_conftests_of(layout)
    module = _load_identified_module(
        layout.resolved, _module_name_of(layout.resolved, _TEST_MODULE_PREFIX))
    if _LOADING_STATE.code_runs != code_runs:
        layout = _layout(path)
    return module, layout
