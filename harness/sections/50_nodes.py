

# ---------------------------------------------------------------------------
# Collection nodes, session configuration, option parser, reports, terminal
# reporter.
#
# The classes are defined once per process and exported by the vellorand
# module. The session configuration is _SessionConfig here, and _Config to
# plugins and in what the interpreter shows of it. The rest of the harness
# builds nodes through the builders of the items section, which make the
# vellorand module first.
# ---------------------------------------------------------------------------

def _as_path(path):
    # The harness's own Paths are taken as they are, without a look at
    # pathlib, which a test may have patched meanwhile.
    if type(path) in _PATH_OBJECT_TYPES:
        return path
    return path if isinstance(path, pathlib.Path) else pathlib.Path(path)


class _PathText(str):
    """A node's path as the text it was given, made a Path when it is first
    read: a run whose nodes nobody reads (a session without hooks) then
    never imports pathlib."""

    __slots__ = ()


class _NodePath:
    """The `path` attribute of nodes, held in the node's namespace."""

    def __get__(self, node, owner=None):
        if node is None:
            return self
        try:
            value = node.__dict__["path"]
        except KeyError:
            raise AttributeError(
                f"'{type(node).__name__}' object has no attribute 'path'",
                name="path", obj=node) from None
        if type(value) is _PathText:
            value = node.__dict__["path"] = _path_object(str(value))
        return value

    def __set__(self, node, value):
        node.__dict__["path"] = value

    def __delete__(self, node):
        try:
            del node.__dict__["path"]
        except KeyError:
            raise AttributeError("path") from None


class _Node:
    path = _NodePath()

    def __init__(self, name, parent=None, path=None, config=None):
        self.name = name
        self.parent = parent
        if parent is None:
            if path is None:
                self.path = None
            elif type(path) is str:
                self.path = _PathText(path)
            else:
                self.path = _as_path(path)
            self.config = config
            self.session = self
            self._nodeid = name
        else:
            try:
                parent_path = parent.path
                parent_config = parent.config
                session = parent.session
                parent_id = parent.nodeid
            except AttributeError:
                # A parent that is not a full node: what it lacks is None.
                parent_path = getattr(parent, "path", None)
                parent_config = getattr(parent, "config", None)
                session = getattr(parent, "session", None)
                parent_id = getattr(parent, "nodeid", "")
            self.path = parent_path if path is None else _as_path(path)
            self.config = parent_config if config is None else config
            self.session = session
            self._nodeid = f"{parent_id}::{name}" if parent_id else name
        self.keywords = {}

    # A session keeps every node it ever built, so the lists that most nodes
    # never fill (properties, markers, keywords, children) are made on first
    # use: fewer long-lived objects keep the interpreter's collector cheap on
    # long runs. To their users they are plain attributes all the same.
    def __getattr__(self, name):
        if name in _LAZY_NODE_LISTS and (
                name != "children" or isinstance(self, _Collector)):
            value = []
            if name == "own_markers" or name == "marks":
                self.own_markers = self.marks = value
            else:
                _setattr(self, name, value)
            return value
        raise AttributeError(
            f"'{type(self).__name__}' object has no attribute '{name}'",
            name=name, obj=self)

    @classmethod
    def from_parent(cls, parent, **kwargs):
        return cls(parent=parent, config=getattr(parent, "config", None),
                   **kwargs)

    @property
    def nodeid(self):
        return self._nodeid

    @property
    def fspath(self):
        return None if self.path is None else str(self.path)

    def listchain(self):
        chain = []
        node = self
        while node is not None:
            chain.append(node)
            node = node.parent
        chain.reverse()
        return chain

    def getparent(self, cls):
        node = self.parent
        while node is not None:
            if isinstance(node, cls):
                return node
            node = node.parent
        return None

    def add_marker(self, marker):
        if isinstance(marker, str):
            name = marker
        else:
            name = (getattr(marker, "name", None)
                    or getattr(marker, "__name__", None)
                    or str(marker))
        if name not in self.own_markers:
            self.own_markers.append(name)
        if name not in self.extra_keywords:
            self.extra_keywords.append(name)
        self.keywords[name] = True


_LAZY_NODE_LISTS = frozenset(
    ("user_properties", "own_markers", "marks", "extra_keywords", "children"))


class _Collector(_Node):

    def collect(self):
        return list(self.children)


class _FSCollector(_Collector):
    pass


class _File(_FSCollector):
    pass


class _Module(_File):
    pass


class _Package(_FSCollector):
    pass


class _Session(_Collector):
    def __init__(self, config, path=None):
        name = "session" if path is None else _resolved_text(path)
        _Collector.__init__(self, name, None, path, config)
        self.testscollected = 0

    # The session's children are where the items noted but not yet built
    # (see the noted items section) would hang: whoever reads them, or sets
    # them, first gets those items built.
    @property
    def children(self):
        _build_noted_items(self)
        children = self.__dict__.get("children")
        if children is None:
            children = self.__dict__["children"] = []
        return children

    @children.setter
    def children(self, value):
        _build_noted_items(self)
        self.__dict__["children"] = value

    @children.deleter
    def children(self):
        _build_noted_items(self)
        try:
            del self.__dict__["children"]
        except KeyError:
            raise AttributeError("children") from None


class _Class(_Collector):
    pass


class _FunctionDefinition(_Collector):
    def __init__(self, name, parent=None, path=None, config=None,
                 full_name=None):
        _Collector.__init__(self, name, parent, path, config)
        self.full_name = full_name if full_name else name


class _Item(_Node):
    def __init__(self, name, parent=None, path=None, config=None, marks=None,
                 extra_keywords=None, full_name=None):
        _Node.__init__(self, name, parent, path, config)
        keywords = self.keywords
        if marks:
            self.own_markers = self.marks = _list(marks)
        if extra_keywords:
            self.extra_keywords = _list(extra_keywords)
            for keyword in self.extra_keywords:
                keywords[keyword] = True
        if marks:
            for mark in self.own_markers:
                keywords[mark] = True
        self.full_name = full_name if full_name else name

    def to_dict(self):
        return {
            "file": "" if self.path is None else str(self.path),
            "name": self.name,
            "full_name": self.full_name,
            "marks": list(self.own_markers),
            "extra_keywords": list(self.extra_keywords),
        }


class _Function(_Item):
    def __init__(self, name, parent=None, path=None, config=None, marks=None,
                 extra_keywords=None, full_name=None, originalname=None):
        _Item.__init__(self, name, parent, path, config, marks,
                       extra_keywords, full_name)
        self.originalname = originalname if originalname else name


class _Parser:
    """Collects the options that plugins declare; only their defaults are
    used, since no command line reaches them."""

    def __init__(self):
        self.options = {}

    # Keyword-only, so that a second option name fails instead of being
    # taken for the action.
    def addoption(self, name, *, action="store", default=None, help=None):
        self.options[name] = {"action": action, "default": default,
                              "help": help}


def _normalized_option_name(name):
    return name.lstrip("-").replace("-", "_")


@_shown_as("_Config")
class _SessionConfig:
    """The session configuration that hooks receive."""

    def __init__(self, values=None):
        self._values = dict(values) if values is not None else {}
        self._ini = {}

    def getoption(self, name, default=None):
        values = self._values
        if name in values:
            return values[name]
        normalized = _normalized_option_name(name)
        if normalized in values:
            return values[normalized]
        return default

    @property
    def option(self):
        return types.SimpleNamespace(**self._values)

    def addinivalue_line(self, name, line):
        self._ini.setdefault(name, []).append(line)



class _Report:
    def __init__(self, when, passed, failed, skipped, output, longrepr=""):
        self.when = when
        self.passed = passed
        self.failed = failed
        self.skipped = skipped
        if passed:
            self.outcome = "passed"
        elif skipped:
            self.outcome = "skipped"
        else:
            self.outcome = "failed"
        self.longrepr = longrepr if longrepr else output


class _CallInfo:
    def __init__(self, when, excinfo=None):
        self.when = when
        self.excinfo = excinfo


class _TerminalReporter:
    def __init__(self):
        self.lines = []

    def write_line(self, line):
        self.lines.append(str(line))
        print(line)


# --- the items a session has noted, not built ---------------------------------

# What the noted items section keeps of a session, and builds into its tree
# when its children are first looked at.
_NOTED_ITEMS = {}   # session -> _SessionNotes; sessions hash by identity
# Workers of a parallel run note and build items at the same time; a worker
# that needs its item while another builds the list that holds it waits for
# that build. Reentrant: building reads the session's children.
_NOTED_ITEMS_LOCK = _thread.RLock()


def _build_noted_items(session):
    with _NOTED_ITEMS_LOCK:
        notes = _NOTED_ITEMS.pop(session, None)
        if notes is not None:
            notes.build(session)
