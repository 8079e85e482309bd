

# ---------------------------------------------------------------------------
# Collection nodes, session configuration, option parser, reports, terminal reporter.
#
# The classes are defined once per process and exported by the vellorand
# module. The session configuration class is named _Config, as plugins see it,
# but the built-in fixtures define a configuration class of the same name
# further down; harness code therefore reaches the session's one as
# _SessionConfig (or builds it with _build_config).
# ---------------------------------------------------------------------------

def _as_path(path):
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
            value = node.__dict__["path"] = pathlib.Path(str(value))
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
                setattr(self, name, value)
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
    # (see _note_run_item and _note_collected_items) would hang: whoever reads them, or sets them,
    # first gets those items built.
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
            self.own_markers = self.marks = list(marks)
        if extra_keywords:
            self.extra_keywords = list(extra_keywords)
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


class _Config:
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


_SessionConfig = _Config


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


# --- builders used by the rest of the harness --------------------------------

def _build_config(config_values):
    _ensure_vellorand_module()
    return _SessionConfig(config_values if config_values else {})


def _build_session(config, path=None):
    _ensure_vellorand_module()
    return _Session(config, path=path)


def _make_report(when, passed, failed, skipped, output):
    _ensure_vellorand_module()
    return _Report(when, passed, failed, skipped, output)


def _append_child(parent, child):
    if parent is None or not hasattr(parent, "children"):
        return
    children = parent.children
    for existing in children:
        if existing is child:
            return
    children.append(child)


def _adopt_new_child(parent, child):
    # A node made a moment ago cannot be among the children yet; skipping the
    # identity scan keeps a long-lived session's growing list cheap to extend.
    if parent is not None and hasattr(parent, "children"):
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


def _package_chain_for_path(path, session):
    _, packages = _layout(path).node_location()
    return _attach_package_chain(packages, session)


def _split_test_name(full_name):
    """(class name or None, function name, last name, base name) of a test's
    full name."""
    base = _strip_param_id(full_name)
    last = base.rpartition(".")[2]
    class_name, dot, function_name = base.partition(".")
    if not dot:
        return None, base, last, base
    return class_name, function_name, last, base


def _build_collection_item(data, session=None, config=None):
    return _build_item_of(data, session, config, _layout)


def _build_item_of(data, session, config, layout_of):
    """_build_collection_item, with the file's layout from layout_of(path
    text)."""
    _ensure_vellorand_module()
    # Both keys are read before any node joins the session's tree.
    file_text = data["file"]
    full_name = data["full_name"]
    return _build_item_at(layout_of(file_text), full_name, data.get("marks"),
                          data.get("extra_keywords"), session, config)


def _build_item_at(layout, full_name, marks, extra_keywords, session,
                   config):
    """The item for the test `full_name` of the file whose layout is given,
    with its chain of nodes (as _build_collection_item)."""
    _ensure_vellorand_module()
    file_path, packages = layout.node_location()

    if session is None:
        if not config:
            config = _build_config({})
        session = _Session(config, path=file_path.parent)

    parent, _ = _attach_package_chain(packages, session)
    module = _Module(file_path.name, parent, file_path,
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


def _dict_to_test_item(data):
    return _active_items_of([data], _layout)[0]


def _active_items_of(items, layout_of):
    """[_dict_to_test_item(item) for item in items], with each file's layout
    from layout_of(path text)."""
    _ensure_vellorand_module()
    vellorand_module = sys.modules.get("vellorand")
    session = getattr(vellorand_module, "_active_session", None)
    config = getattr(vellorand_module, "_active_config", None)
    return [_build_item_of(data, session, config, layout_of)
            for data in items]


# Items noted, not built. A session keeps every node built for it, and the
# run-time hooks receive an item for every test, but most runs implement
# none of those hooks and never look at the tree. Such items are noted
# instead, and built all together, in the order they were noted, as soon
# as the session's children are read or a hook needs one of them: the tree
# then stands as if each had been built when it was noted.
#
# A session's notes take one place each in one list: the item's full name,
# a text shared by every note of that test and by its function's code (the
# driver hands over a new text at each call). What notes share with the
# ones before them (the file's layout, the marks, the extra keywords) stands
# once before them, in a _NoteContext, where it changes.
_NOTED_ITEMS = {}   # session -> _SessionNotes; sessions hash by identity
# Workers of a parallel run note and build items at the same time; a worker
# that needs its item while another builds the list that holds it waits for
# that build. Reentrant: building reads the session's children.
_NOTED_ITEMS_LOCK = _thread.RLock()

# Bound once: test code may replace sys.intern.
_intern = sys.intern

# Stands for the extra keywords that collection from source gives a test of
# the note's name and marks, which most items carry.
_SOURCE_KEYWORDS = object()


class _NoteContext:
    """The file's layout as it was when the notes that follow were taken,
    their mark names and their extra keywords (or _SOURCE_KEYWORDS)."""

    __slots__ = ("layout", "marks", "extra_keywords")

    def __init__(self, layout, marks, extra_keywords):
        self.layout = layout
        self.marks = marks
        self.extra_keywords = extra_keywords

    def build(self, full_name, session):
        extra_keywords = self.extra_keywords
        if extra_keywords is _SOURCE_KEYWORDS:
            extra_keywords = _source_extra_keywords(full_name, self.marks)
        return _build_item_at(self.layout, full_name, self.marks,
                              extra_keywords, session, None)


class _NotedItem:
    """A noted item that a test under way may want built: its place among
    its session's notes, which holds it until the test lets it go."""

    __slots__ = ("session", "full_name", "entries", "position", "node")

    def __init__(self, session, full_name):
        self.session = session
        self.full_name = full_name
        self.entries = None
        self.position = None
        self.node = None


class _SessionNotes:
    """A session's notes in order: names, _NotedItems, and the contexts
    that the entries after them share."""

    __slots__ = ("entries", "context")

    def __init__(self):
        self.entries = []
        self.context = None

    def add(self, layout, marks, extra_keywords, note):
        context = self.context
        entries = self.entries
        if (context is None or context.layout is not layout
                or context.marks != marks
                or context.extra_keywords != extra_keywords):
            self.context = _NoteContext(layout, marks, extra_keywords)
            entries.append(self.context)
        entries.append(note)
        if type(note) is _NotedItem:
            note.entries = entries
            note.position = len(entries) - 1

    def build(self, session):
        context = None
        for entry in self.entries:
            kind = type(entry)
            if kind is _NoteContext:
                context = entry
            elif kind is _NotedItem:
                entry.node = context.build(entry.full_name, session)
            else:
                context.build(entry, session)


class _BuiltItem:
    """An item built at once, in the _NotedItem's place."""

    __slots__ = ("node",)

    def __init__(self, node):
        self.node = node


def _active_noting_session():
    """The active session when it is one that notes items, else None."""
    _ensure_vellorand_module()
    session = getattr(sys.modules.get("vellorand"), "_active_session", None)
    return session if type(session) is _Session else None


def _shared_name(name):
    return _intern(name) if type(name) is str else name


def _note_run_item(layout, test_name, marks):
    """The noted item of the item dictionary that the run protocol builds
    for a test (its file, whose layout is given, its name, the given mark
    names, no extra keywords); built at once when there is no active session
    to keep it. A test lets go of its items with _let_go_of_noted_items."""
    return _note_run_items(layout, ((test_name, marks),))[0]


def _note_run_items(layout, named_marks):
    """[_note_run_item(layout, name, marks) for name, marks in named_marks],
    with one look at the session."""
    session = _active_noting_session()
    if session is None:
        vellorand = sys.modules.get("vellorand")
        return [_BuiltItem(_build_item_at(
                    layout, name, list(marks), [],
                    getattr(vellorand, "_active_session", None),
                    getattr(vellorand, "_active_config", None)))
                for name, marks in named_marks]
    noted = [_NotedItem(session, _shared_name(name))
             for name, _ in named_marks]
    with _NOTED_ITEMS_LOCK:
        notes = _session_notes(session)
        for item, (_, marks) in zip(noted, named_marks):
            notes.add(layout, tuple(marks), (), item)
    return noted


def _let_go_of_noted_items(*items):
    """Ends a test's hold on its noted items: those still unbuilt keep only
    their names in their places."""
    with _NOTED_ITEMS_LOCK:
        for item in items:
            if type(item) is not _NotedItem or item.node is not None:
                continue
            entries = item.entries
            if entries is not None and entries[item.position] is item:
                entries[item.position] = item.full_name


def _session_notes(session):
    notes = _NOTED_ITEMS.get(session)
    if notes is None:
        notes = _NOTED_ITEMS[session] = _SessionNotes()
    return notes


def _build_noted_items(session):
    with _NOTED_ITEMS_LOCK:
        notes = _NOTED_ITEMS.pop(session, None)
        if notes is not None:
            notes.build(session)


def _noted_item_node(noted):
    """The item node of a _NotedItem, built (with every item noted before
    it) if it was not yet."""
    if noted.node is None:
        _build_noted_items(noted.session)
    return noted.node


def _source_extra_keywords(full_name, marks):
    """The extra keywords that collection from source gives the test of
    that full name and marks."""
    class_name, dot, test_name = full_name.partition(".")
    if not dot:
        return _extract_extra_keywords(full_name, None, marks)
    return _extract_extra_keywords(test_name, class_name, marks)


def _extra_keywords_note(full_name, marks, extra_keywords):
    """How a note keeps an item's extra keywords: _SOURCE_KEYWORDS when they
    are the ones collection from source gives, else a tuple of them."""
    if type(full_name) is str:
        if not marks and "." not in full_name:
            if len(extra_keywords) == 1 and extra_keywords[0] == full_name:
                return _SOURCE_KEYWORDS
        elif list(extra_keywords) == _source_extra_keywords(full_name,
                                                            marks):
            return _SOURCE_KEYWORDS
    return tuple(extra_keywords)


def _note_collected_items(items, layouts=None):
    """[_dict_to_test_item(item).to_dict() for item in items], with the
    items noted instead of built when the active session keeps them. The
    layout of a file is looked at once per call, or once for the calls that
    share `layouts` (a _LayoutsOfOneCall): the items of a collection come
    file by file, and nothing runs in between that could change it.

    The answers are the item dictionaries given, in the list given, set to
    what to_dict() gives, where they hold the five keys of an item
    dictionary and nothing else (as the driver's do): a run's item list
    then exists once, not twice, while it crosses back to the driver."""
    session = _active_noting_session()
    if layouts is None:
        layouts = _LayoutsOfOneCall()
    if session is None:
        return [node.to_dict()
                for node in _active_items_of(items, layouts.__getitem__)]
    notes = []
    answers = items if type(items) is list else []
    for index, data in enumerate(items):
        file_text = data["file"]
        full_name = data["full_name"]
        marks = data.get("marks")
        extra_keywords = data.get("extra_keywords") or ()
        marks = tuple(marks) if marks else ()
        layout = layouts[file_text]
        notes.append((layout, marks,
                      _extra_keywords_note(full_name, marks, extra_keywords),
                      _shared_name(full_name)))
        answer = _item_answer(data, layout, full_name, marks, extra_keywords)
        if answers is items:
            items[index] = answer
        else:
            answers.append(answer)
    with _NOTED_ITEMS_LOCK:
        session_notes = _session_notes(session)
        for layout, marks, extra_keywords, name in notes:
            session_notes.add(layout, marks, extra_keywords, name)
    return answers


_ITEM_KEYS = frozenset(("file", "name", "full_name", "marks",
                        "extra_keywords"))


def _item_answer(data, layout, full_name, marks, extra_keywords):
    """What to_dict() gives for the item of `data`, noted with its file's
    layout, its marks and its extra keywords as given."""
    function_name = _split_test_name(full_name)[1]
    reused = type(data) is dict and data.keys() == _ITEM_KEYS
    answer = data if reused else {}
    # A resolved path is in the normal form str(Path(...)) gives.
    answer["file"] = layout.resolved
    answer["name"] = function_name
    answer["full_name"] = full_name if full_name else function_name
    # The lists of a dictionary answered in its own place are its own: the
    # driver makes new ones for every item.
    if not (reused and type(data["marks"]) is list):
        answer["marks"] = list(marks)
    if not (reused and type(data["extra_keywords"]) is list):
        answer["extra_keywords"] = list(extra_keywords)
    return answer
