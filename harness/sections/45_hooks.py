

# ---------------------------------------------------------------------------
# Hook manager: specifications, implementations, registration, calling, outcomes.
#
# The tables below live for the whole process, like the vellorand module that
# exports the functions working on them (hookspec, hookimpl, _call_hook,
# _call_hook_with_default, _reset_hooks, _register_plugin_object and
# _PLUGIN_MANAGER as _plugin_manager). The rest of the harness calls hooks
# through _invoke_hook / _invoke_hook_with_default only (in the test-facing
# modules section: they call the functions that the vellorand module holds).
#
# _HOOK_SPECS: hook name -> {"name": ..., "firstresult": ...}
# _HOOK_IMPLS: hook name -> list of entries {"func", "plugin_name", "tryfirst",
#              "trylast", "wrapper"}, kept sorted. A list is never changed
#              once published: registration builds a new one, so a hook call
#              that is under way keeps the list it started with.
# ---------------------------------------------------------------------------

# --- specifications --------------------------------------------------------

_BUILTIN_FIRSTRESULT_HOOKS = ("vellorand_collect_file",
                              "vellorand_runtest_makereport")


def _builtin_hook_specs():
    return {name: {"name": name, "firstresult": True}
            for name in _BUILTIN_FIRSTRESULT_HOOKS}


_HOOK_SPECS = _builtin_hook_specs()
_HOOK_IMPLS = {}

# Per hook: (the published entry list, its wrapper functions, its regular
# functions). Derived from _HOOK_IMPLS and checked against it by identity at
# every call, so it can never serve a list that has been replaced.
_HOOK_CALL_PLANS = {}

# Registrations from several worker threads must not lose each other's
# entries; hook calls read the published lists without it.
_HOOK_TABLES_LOCK = _thread.RLock()


def hookspec(func=None, *, firstresult=False):
    """Declares a hook; the declaration takes effect at once."""
    def mark_spec(function):
        marker = {"name": function.__name__, "firstresult": firstresult}
        function.__vellorand_hookspec__ = marker
        _HOOK_SPECS[function.__name__] = dict(marker)
        return function

    if func is None:
        return mark_spec
    return mark_spec(func)


def hookimpl(func=None, *, specname=None, tryfirst=False, trylast=False,
             wrapper=False):
    """Marks a hook implementation; it takes part once its holder is
    registered as a plugin."""
    def mark_impl(function):
        function.__vellorand_hookimpl__ = {
            "name": specname if specname else function.__name__,
            "tryfirst": tryfirst,
            "trylast": trylast,
            "wrapper": wrapper,
        }
        return function

    if func is None:
        return mark_impl
    return mark_impl(func)


# Attributes and markers are fetched with None as the default, so only
# AttributeError is absorbed: a lookup that fails otherwise propagates. A
# marker counts only as a non-empty dictionary, which keeps out objects that
# answer every attribute (the test-facing modules' `mark`).


def _hook_marker(value, attribute):
    """The marker that hookspec or hookimpl put on value, or None."""
    marker = getattr(value, attribute, None)
    return marker if isinstance(marker, _dict) and marker else None


def _register_hookspecs_from_object(obj):
    _enter_hookspecs(obj)


def _enter_hookspecs(obj):
    """Enters the specifications that obj's attributes carry; answers the
    (name, specification) pairs entered."""
    entered = []
    for attribute_name in _dir(obj):
        marker = _hook_marker(getattr(obj, attribute_name, None),
                              "__vellorand_hookspec__")
        if marker is not None:
            spec = _dict(marker)
            _HOOK_SPECS[marker["name"]] = spec
            entered.append((marker["name"], _dict(spec)))
    return entered


def _is_firstresult(name):
    spec = _HOOK_SPECS.get(name)
    return bool(spec.get("firstresult")) if spec is not None else False


# --- registration ----------------------------------------------------------

def _impl_order_key(entry):
    return (-_int(entry["tryfirst"]), _int(entry["trylast"]),
            entry["plugin_name"], entry["func"].__name__)


def _sort_hook_impls(name):
    """Puts the hook's entries in calling order: tryfirst, then unflagged,
    then trylast; within a group by plugin name, then function name."""
    with _HOOK_TABLES_LOCK:
        entries = _HOOK_IMPLS.get(name)
        if entries:
            _HOOK_IMPLS[name] = sorted(entries, key=_impl_order_key)


def _register_plugin_object(plugin, plugin_name=None):
    _register_plugin(plugin, plugin_name)
    return plugin


def _register_plugin(plugin, plugin_name):
    """The registration of _register_plugin_object; answers the (name,
    specification) pairs it entered and the names of the hooks that the
    plugin implements, in the order first met."""
    fallback_name = _repr(plugin)
    if plugin_name:
        name = plugin_name
    else:
        name = getattr(plugin, "__name__", None) or fallback_name

    specs = _enter_hookspecs(plugin)

    new_entries = {}
    for attribute_name in _dir(plugin):
        func = getattr(plugin, attribute_name, None)
        marker = _hook_marker(func, "__vellorand_hookimpl__")
        if marker is None:
            continue
        new_entries.setdefault(marker["name"], []).append({
            "func": func,
            "plugin_name": name,
            "tryfirst": marker.get("tryfirst", False),
            "trylast": marker.get("trylast", False),
            "wrapper": marker.get("wrapper", False),
        })

    with _HOOK_TABLES_LOCK:
        for hook_name, entries in new_entries.items():
            kept = [entry for entry in _HOOK_IMPLS.get(hook_name, ())
                    if entry["plugin_name"] != name]
            _HOOK_IMPLS[hook_name] = kept + entries
            _sort_hook_impls(hook_name)

    # Told directly, not as a hook call: every implementation hears of every
    # registration, its own included, whatever the specifications say.
    for entry in _list(_HOOK_IMPLS.get("vellorand_plugin_registered", ())):
        entry["func"](plugin, name, _PLUGIN_MANAGER)
    return specs, _list(new_entries)


class _PluginManager:
    """What plugins get to add specifications and register further plugins."""

    def add_hookspecs(self, module_or_class):
        _register_hookspecs_from_object(module_or_class)
        return module_or_class

    def register(self, plugin, name=None):
        return _register_plugin_object(plugin, name)


_PLUGIN_MANAGER = _PluginManager()


def _reset_hooks():
    with _HOOK_TABLES_LOCK:
        _HOOK_SPECS.clear()
        _HOOK_SPECS.update(_builtin_hook_specs())
        _HOOK_IMPLS.clear()
        _HOOK_CALL_PLANS.clear()


# --- calling ---------------------------------------------------------------

_NO_DEFAULT = object()


def _call_plan(name, entries):
    wrappers = tuple(entry["func"] for entry in entries if entry["wrapper"])
    regular = tuple(entry["func"] for entry in entries if not entry["wrapper"])
    plan = (entries, wrappers, regular)
    _HOOK_CALL_PLANS[name] = plan
    return plan


def _default_value(default):
    return default() if callable(default) else default


def _call_regular(funcs, firstresult, args, kwargs, default):
    if firstresult:
        for func in funcs:
            result = func(*args, **kwargs)
            if result is not None:
                return result
        return None if default is _NO_DEFAULT else _default_value(default)
    if not funcs and default is not _NO_DEFAULT:
        return _default_value(default)
    return [func(*args, **kwargs) for func in funcs]


def _call_wrapper_level(level, wrappers, regular, firstresult, args, kwargs,
                        default):
    if level == len(wrappers):
        return _call_regular(regular, firstresult, args, kwargs, default)
    driven = wrappers[level](*args, **kwargs)
    if not hasattr(driven, "send"):
        return driven
    try:
        driven.send(None)
    except StopIteration as finished:
        return finished.value

    def deeper_levels():
        return _call_wrapper_level(level + 1, wrappers, regular, firstresult,
                                   args, kwargs, default)

    outcome = _HookOutcome(deeper_levels)
    try:
        driven.send(outcome)
    except StopIteration as finished:
        if finished.value is not None:
            return finished.value
    # The wrapper returned None or yielded again (it stays suspended): the
    # result is what lies below it, computed now if it did not ask for it.
    return outcome.get_result()


def _collect_hook_result(name, args, kwargs, default):
    entries = _HOOK_IMPLS.get(name)
    if not entries:
        return None if _is_firstresult(name) else []
    plan = _HOOK_CALL_PLANS.get(name) if _KEEPS_FACTS else None
    if plan is None or plan[0] is not entries:
        plan = _call_plan(name, entries)
    _, wrappers, regular = plan
    firstresult = _is_firstresult(name)
    if not wrappers:
        return _call_regular(regular, firstresult, args, kwargs, default)
    return _call_wrapper_level(0, wrappers, regular, firstresult, args,
                               kwargs, default)


def _call_hook(name, *args, **kwargs):
    return _collect_hook_result(name, args, kwargs, _NO_DEFAULT)


def _call_hook_with_default(name, default_result, *args, **kwargs):
    return _collect_hook_result(name, args, kwargs, default_result)


def _hook_is_idle(name):
    """Whether calling hook `name` would run no code at all: nothing
    implements it, and the vellorand module still calls hooks through this
    harness. Callers use it to skip building arguments nobody would see."""
    if _HOOK_IMPLS.get(name):
        return False
    module = sys.modules.get("vellorand")
    return (module is not None
            and getattr(module, "_call_hook", None) is _call_hook
            and getattr(module, "_call_hook_with_default", None)
            is _call_hook_with_default)


# --- outcome ---------------------------------------------------------------

class _HookOutcome:
    """What a wrapper receives at its yield: the rest of the hook call,
    computed on the first get_result() and remembered."""

    def __init__(self, thunk):
        self._thunk = thunk
        self._done = False
        self._result = None
        self._error = None

    def get_result(self):
        if not self._done:
            try:
                self._result = self._thunk()
            except Exception as error:
                self._error = error
            # Not reached for KeyboardInterrupt and the like: they pass
            # through, and a later call computes the result again.
            self._done = True
        if self._error is not None:
            raise self._error
        return self._result
