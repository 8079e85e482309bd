# vellorand_helper: the harness that the vellorand executable carries and
# runs inside its embedded interpreter. The driver calls its functions by
# name. The module's top level runs once per process; state that each entry
# must see fresh lives in _ENTRY_STATE, one per thread, rebuilt by
# _begin_entry() at the start of every entry.
#
# The text is made of sections (harness/sections/NN_name.py, joined in name
# order), read top to bottom: a section uses only names that it or a section
# before it binds, also inside its functions. After this prelude come what
# the rest shares (the outcomes of a test and their payload, paths and the
# tree's layout, the built-in fixtures that collection lists), then, in the
# order of the road of a run: test files as source, their decorators, the
# source index, collection from source, selection by keyword and mark, hooks,
# nodes, the test-facing modules, items, noted items, module loading, the
# session protocol, fixture resolution, the run of one test; last, the names
# of the functions that the driver calls.

import _thread
import builtins
import gc
import io
import os
import sys

# The import system's own module, which every interpreter has loaded from
# the start; the importlib package around it (and the warnings module it
# imports) waits until a test asks for it.
_bootstrap = sys.modules.get("_frozen_importlib")
if _bootstrap is None:
    import importlib._bootstrap as _bootstrap


def _import_module(name):
    """importlib.import_module(name) of an absolute name. Bound once: test
    code may replace importlib.import_module."""
    return _bootstrap._gcd_import(name)

# Whether the harness keeps what it has worked out between questions (the
# layout of the tree and its directory watch, the parse cache, the
# registration shortcut, noted items, hook call plans, the parameter names
# of callables). VELLORAND_NO_CACHE set to anything but "" or "0" turns all
# of them off, so that every question is answered afresh: one run then tells
# whether a wrong result comes from a kept fact. What one question looks up
# several times (a test's file, the layouts of one collection) is still
# looked up once for it: that keeps nothing for the next. Read once, when
# the harness starts; each of those places looks at this flag where it
# begins.
_KEEPS_FACTS = os.environ.get("VELLORAND_NO_CACHE", "") in ("", "0")

# The types of modules, functions and bound methods, named without the
# types module, which most runs never need.
_ModuleType = type(sys)


def _function_type_sample():
    pass


class _MethodTypeSample:
    def method(self):
        pass


_FunctionType = type(_function_type_sample)
_MethodType = type(_MethodTypeSample().method)


def _shown_as(name):
    """A class decorator: the class keeps the harness name it is bound to,
    but shows itself as `name` wherever the interpreter names it (its
    __name__ and __qualname__, the qualified names of its functions), for
    two classes that plugins and tests know by the same name."""
    def rename(cls):
        bound_name = cls.__qualname__
        cls.__name__ = cls.__qualname__ = name
        for member in vars(cls).values():
            if isinstance(member, property):
                functions = (member.fget, member.fset, member.fdel)
            else:
                functions = (getattr(member, "__func__", member),)
            for function in functions:
                if (isinstance(function, _FunctionType)
                        and function.__qualname__.startswith(bound_name + ".")):
                    function.__qualname__ = (
                        name + function.__qualname__[len(bound_name):])
        return cls
    return rename


class _LazyModule(_ModuleType):
    """Stands in for a module that only some runs need (parsing, fixtures),
    so that a run that does not need it does not pay for its import at
    start-up. The first attribute read imports the real module and puts it
    in this namespace in place of the stand-in."""

    def __getattr__(self, attribute):
        module = _import_module(self.__name__)
        globals()[self.__name__] = module
        return getattr(module, attribute)


# The syntax tree's classes come from the interpreter's own module; the ast
# module around it (and the modules it imports) is never needed.
_ast = _LazyModule("_ast")
inspect = _LazyModule("inspect")
json = _LazyModule("json")
logging = _LazyModule("logging")
pathlib = _LazyModule("pathlib")
re = _LazyModule("re")
tempfile = _LazyModule("tempfile")
types = _LazyModule("types")
importlib = _LazyModule("importlib")
warnings = _LazyModule("warnings")
weakref = _LazyModule("weakref")

# Bound once: test code may replace the built-in compile.
_compile = builtins.compile

# The built-ins that a test's own road through the harness calls (loading,
# registration, its items and parameters), bound once: a test may replace
# them in builtins and leave them so while other tests run.
_any = builtins.any
_dict = builtins.dict
_dir = builtins.dir
_hasattr = builtins.hasattr
_id = builtins.id
_int = builtins.int
_list = builtins.list
_repr = builtins.repr
_reversed = builtins.reversed
_set = builtins.set
_setattr = builtins.setattr
_tuple = builtins.tuple
_zip = builtins.zip


def _parse_syntax(source, filename, mode):
    """ast.parse(source, filename, mode), without the ast module."""
    return _compile(source, filename, mode, _ast.PyCF_ONLY_AST,
                    dont_inherit=True)


class _LazyPattern:
    """A regular expression compiled the first time it is used."""

    __slots__ = ("_source", "_compiled")

    def __init__(self, source):
        self._source = source
        self._compiled = None

    def __getattr__(self, attribute):
        if self._compiled is None:
            self._compiled = re.compile(self._source)
        return getattr(self._compiled, attribute)

_ENTRY_STATE = _thread._local()


def _begin_entry():
    """Start of a driver entry: fresh per-entry state for this thread."""
    _ENTRY_STATE.cleanups = []
    _ENTRY_STATE.file_keys = {}
    _ENTRY_STATE.summaries = {}


def _fixture_cleanups():
    """The fixture-cleanup list of the entry running on this thread."""
    try:
        return _ENTRY_STATE.cleanups
    except AttributeError:
        _ENTRY_STATE.cleanups = []
        return _ENTRY_STATE.cleanups


def _entry_summaries():
    """Per-entry memo of the summaries of files' sources, which are of the
    versions _entry_file_keys() saw."""
    try:
        return _ENTRY_STATE.summaries
    except AttributeError:
        _ENTRY_STATE.summaries = {}
        return _ENTRY_STATE.summaries


def _entry_file_keys():
    """Per-entry memo of source-file identities: one entry looks at a file
    several times (marks, parameters, fixtures), and an edit is seen by the
    next entry, which is the next test at the latest."""
    try:
        return _ENTRY_STATE.file_keys
    except AttributeError:
        _ENTRY_STATE.file_keys = {}
        return _ENTRY_STATE.file_keys


try:
    # The executable's own resolution, which keeps the interpreter lock:
    # os.path.realpath lets it go at every component, and in a parallel run
    # each such release hands the lock to another waiting worker.
    from _vellorand_native import real_path as _native_real_path
except ImportError:
    def _native_real_path(path):
        return None


def _real_path(path):
    """os.path.realpath(path); a path that exists is resolved without
    letting go of the interpreter lock."""
    if type(path) is str:
        resolved = _native_real_path(path)
        if resolved is not None:
            return resolved
    return os.path.realpath(path)


class _CollectorPaused:
    """Pauses the interpreter's cyclic collector for harness work that makes
    many objects and runs no user code (parsing a file, the item lists of a
    collection), on the driver's one thread. The collector would otherwise
    walk every object the run keeps alive, again and again, while the work
    makes them; it resumes afterwards, as it was, with the same objects to
    find."""

    __slots__ = ("was_enabled",)

    def __enter__(self):
        self.was_enabled = gc.isenabled()
        if self.was_enabled:
            gc.disable()

    def __exit__(self, *exc_info):
        if self.was_enabled:
            gc.enable()
