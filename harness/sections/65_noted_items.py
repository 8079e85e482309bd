

# ---------------------------------------------------------------------------
# Noted items: items noted, not built.
#
# A session keeps every node built for it, and the run-time hooks receive an
# item for every test, but most runs implement none of those hooks and never
# look at the tree. Such items are noted instead, and built all together, in the order they were noted, as soon
# as the session's children are read or a hook needs one of them: the tree
# then stands as if each had been built when it was noted.
#
# A session's notes take one place each in one list: the item's full name,
# a text shared by every note of that test and by its function's code (the
# driver hands over a new text at each call). What notes share with the
# ones before them (the file's layout, the marks, the extra keywords) stands
# once before them, in a _NoteContext, where it changes. The notes of a
# session are kept in _NOTED_ITEMS of the nodes section, which builds them
# (_build_noted_items) when the session's children are first looked at.
# ---------------------------------------------------------------------------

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

    __slots__ = ("entries", "context", "contexts")

    def __init__(self):
        self.entries = []
        self.context = None
        # The contexts taken so far, by layout, marks and extra keywords:
        # where the files interleave (tests of one name in many files, in
        # name order), each note would otherwise stand after a new one.
        self.contexts = {}

    def add(self, layout, marks, extra_keywords, note):
        context = self.context
        entries = self.entries
        if (context is None or context.layout is not layout
                or context.marks != marks
                or context.extra_keywords != extra_keywords):
            self.context = self.context_for(layout, marks, extra_keywords)
            entries.append(self.context)
        entries.append(note)
        if type(note) is _NotedItem:
            note.entries = entries
            note.position = len(entries) - 1

    def context_for(self, layout, marks, extra_keywords):
        # Marks and extra keywords are tuples of names (or _SOURCE_KEYWORDS);
        # the context holds its layout, so the layout's id stays its own.
        key = (_id(layout), marks, extra_keywords)
        context = self.contexts.get(key)
        if context is None:
            context = _NoteContext(layout, marks, extra_keywords)
            self.contexts[key] = context
        return context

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
    if not _KEEPS_FACTS:
        return None
    session = getattr(sys.modules.get("vellorand"), "_active_session", None)
    return session if type(session) is _Session else None


def _shared_name(name):
    return _intern(name) if type(name) is str else name


def _note_run_items(layout, named_marks):
    """For each (test name, mark names) pair, the noted item of the item
    dictionary that the run protocol builds for that test (its file, whose
    layout is given, its name, the given mark names, no extra keywords);
    built at once when there is no active session to keep it. One look at
    the session serves them all. A test lets go of its items with
    _let_go_of_noted_items."""
    session = _active_noting_session()
    if session is None:
        vellorand = sys.modules.get("vellorand")
        return [_BuiltItem(_build_item_at(
                    layout, name, _list(marks), [],
                    getattr(vellorand, "_active_session", None),
                    getattr(vellorand, "_active_config", None)))
                for name, marks in named_marks]
    noted = [_NotedItem(session, _shared_name(name))
             for name, _ in named_marks]
    with _NOTED_ITEMS_LOCK:
        notes = _session_notes(session)
        for item, (_, marks) in _zip(noted, named_marks):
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
    """[node.to_dict() for node in _active_items_of(items, ...)], with the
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
