

# ---------------------------------------------------------------------------
# Test files as source: what identifies a version of a file (the key of the
# parse cache of the collection section), its text decoded as the
# interpreter decodes it, and its syntax tree.
# ---------------------------------------------------------------------------


def _source_file_key(path):
    """Cache key of a regular file, or None when the file cannot be cached
    (missing, not a regular file, not stat-able) or nothing is to be kept:
    the caller then reads it the ordinary way and gets the ordinary error.
    Device and inode identify the file behind links; size and mtime_ns its
    version."""
    if not _KEEPS_FACTS or not isinstance(path, (str, os.PathLike)):
        return None
    memo = _entry_file_keys()
    try:
        key = memo.get(path, _NOT_SEEN)
    except TypeError:
        return _stat_file_key(path)
    if key is _NOT_SEEN:
        key = memo[path] = _stat_file_key(path)
    return key


_NOT_SEEN = object()


try:
    # The executable's own stat, which keeps the interpreter lock: it is
    # asked once per test, and parallel workers should not trade the lock
    # at every one.
    from _vellorand_native import file_identity as _file_identity
except ImportError:
    def _file_identity(path):
        try:
            st = os.stat(path)
        except (OSError, ValueError):
            return None
        if not _stat.S_ISREG(st.st_mode):
            return None
        return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _stat_file_key(path):
    identity = _file_identity(path)
    if identity is None:
        return None
    if type(path) is str and path.startswith("/"):
        return (_absolute_text(path),) + identity
    return (os.path.abspath(path),) + identity


def _normal_path_text(text):
    """str(pathlib.Path(text)) for a text: separators collapsed, "." parts
    and a trailing separator dropped, exactly two leading separators kept;
    written out so that collection need not import pathlib."""
    if (text and "//" not in text and "/." not in text and text[-1] != "/"
            and not text.startswith(".")):
        return text  # the form of every path the directory walk gives
    if text.startswith("//") and not text.startswith("///"):
        root = "//"
    elif text.startswith("/"):
        root = "/"
    else:
        root = ""
    parts = [part for part in text.split("/") if part and part != "."]
    return (root + "/".join(parts)) or "."


def _read_source_tree(path):
    name = (_normal_path_text(path) if type(path) is str
            else str(pathlib.Path(path)))
    try:
        source = _read_source_text(name)
        if "\0" in source:
            # A NUL byte is a syntax error of the file on every interpreter;
            # older ones would say ValueError.
            raise SyntaxError("source code string cannot contain null bytes")
        return _parse_module(source, name)
    except Exception as error:
        _note_source_file(error, name)
        raise


def _note_source_file(error, name):
    """Makes sure an error of reading or parsing a test file names the file:
    a decoding error or a NUL byte says nothing of where it was found. The
    errors that carry the file name already (the parser's, the file
    system's) are left as they are."""
    if getattr(error, "filename", None) != name:
        error.add_note(f"while reading the test file {name}")


# Bound once: test code may patch the built-in open while the files of
# other tests are read.
_open_file = io.open

try:
    # The executable's own parse, with the collector paused while the tree
    # is made.
    from _vellorand_native import parse_module as _parse_module
except ImportError:
    def _parse_module(source, name):
        return _parse_syntax(source, name, "exec")

if not _KEEPS_FACTS:
    try:
        # Every test parses its file again: the memory of one tree is kept
        # for the next rather than handed back to the system in between.
        from _vellorand_native import pad_heap_top as _pad_heap_top
    except ImportError:
        pass
    else:
        _pad_heap_top()

try:
    # The executable's own read, which no audit hook of a test's sees.
    from _vellorand_native import read_file as _read_file
except ImportError:
    def _read_file(name):
        # Read whole, without a buffer between: the file is read once.
        with _open_file(name, "rb", buffering=0) as stream:
            return stream.readall()

_UTF8_BOM = b"\xef\xbb\xbf"
# What a coding declaration looks like (the cookie of the tokenize module,
# on bytes); only a line that matches needs the full rules.
_CODING_COOKIE = _LazyPattern(rb"^[ \t\f]*#.*?coding[:=][ \t]*[-\w.]+")


def _read_source_text(name):
    """The text of a source file, decoded as the interpreter decodes it:
    UTF-8, unless a byte-order mark or a coding declaration in one of the
    first two lines says otherwise. Bytes that are invalid in that encoding
    raise UnicodeDecodeError."""
    data = _read_file(name)
    encoding = _declared_encoding(data) if _may_declare_encoding(data) else None
    return data.decode(encoding or "utf-8")


def _may_declare_encoding(data):
    """Whether the bytes begin with a byte-order mark, or hold a line that
    looks like a coding declaration among their first two lines. A cheap
    look that most files fail, so that they are decoded as plain UTF-8 with
    no more ado."""
    if data.startswith(_UTF8_BOM):
        return True
    first_end = data.find(b"\n")
    second_end = -1 if first_end < 0 else data.find(b"\n", first_end + 1)
    head = data if second_end < 0 else data[:second_end]
    if b"coding" not in head:
        return False
    return any(_CODING_COOKIE.match(line) for line in head.split(b"\n"))


def _declared_encoding(data):
    """The encoding that the bytes declare, by the interpreter's rules (a
    declaration on the second line counts only below a comment or blank
    first line; a byte-order mark with a declaration of anything but UTF-8
    is a SyntaxError, as is an unknown encoding)."""
    from tokenize import detect_encoding
    encoding, _ = detect_encoding(io.BytesIO(data).readline)
    return encoding
