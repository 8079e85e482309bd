

# ---------------------------------------------------------------------------
# Built-in fixtures: their values, their cleanups, and _BUILTIN_FIXTURES, the
# table of them by name, whose names collection lists and whose factories
# resolution calls.
#
# Every value with a lasting effect on the process (redirected standard
# streams, a handler on the root logger, a warnings recording state, changed
# environment variables) goes through _track_cleanup and is undone by
# _cleanup_fixtures after the test, newest first. The list lives in the
# per-entry state of the calling thread (_fixture_cleanups), so tests that run
# at the same time on other workers never drain each other's values.
# ---------------------------------------------------------------------------


def _track_cleanup(obj):
    """Puts obj on the cleanup list when it can be undone; returns obj."""
    if hasattr(obj, "undo") or hasattr(obj, "cleanup"):
        _fixture_cleanups().append(obj)
    return obj


def _cleanup_fixtures():
    """Undoes every tracked value, the newest first. A failing undo must not
    keep the older values in force, so ordinary errors are swallowed; an
    interrupt or exit request stops the draining where it is."""
    cleanups = _fixture_cleanups()
    while cleanups:
        obj = cleanups.pop()
        try:
            if hasattr(obj, "undo"):
                obj.undo()
            elif hasattr(obj, "cleanup"):
                obj.cleanup()
        except Exception:
            pass


class _StreamCapture(io.TextIOBase):
    """Stands in for one standard stream and keeps what is written to it.
    Code written against a text stream finds the rest of its interface:
    writelines, the encoding, isatty(), what it can and cannot do, and a
    fileno() that says there is no file behind it."""

    # What is written as text is kept as text, or encoded as UTF-8 with
    # unencodable characters replaced for a binary capture.
    encoding = "utf-8"

    def __init__(self, original, binary=False, tee=False):
        self.original = original
        self.binary = binary
        self.tee = tee
        self.buffer = io.BytesIO() if binary else io.StringIO()

    def write(self, s):
        if self.tee:
            try:
                self.original.write(s)
            except Exception:
                pass
        if self.binary and isinstance(s, str):
            s = s.encode("utf-8", "replace")
        self.buffer.write(s)

    def flush(self):
        if self.tee:
            try:
                self.original.flush()
            except Exception:
                pass

    def getvalue(self):
        return self.buffer.getvalue()

    @property
    def errors(self):
        return "replace" if self.binary else "strict"

    def writable(self):
        return True


# The captures in place, oldest first, each as [stream name, capture, the
# stream it replaced]. Tests of a parallel run share the standard streams,
# so their captures overlap and end in any order; each one that ends hands
# what it replaced on to a capture put in place on top of it, and the
# streams come back to what they were before the first.
_ACTIVE_CAPTURES = []
_CAPTURE_LOCK = _thread.allocate_lock()


def _install_capture(name, capture):
    with _CAPTURE_LOCK:
        replaced = getattr(sys, name)
        _ACTIVE_CAPTURES.append([name, capture, replaced])
        setattr(sys, name, capture)
        return replaced


def _remove_capture(name, capture):
    with _CAPTURE_LOCK:
        for index, entry in enumerate(_ACTIVE_CAPTURES):
            if entry[0] == name and entry[1] is capture:
                break
        else:
            return
        del _ACTIVE_CAPTURES[index]
        replaced = entry[2]
        if getattr(sys, name) is capture:
            setattr(sys, name, replaced)
            return
        # A capture built later on top of this one stays in place, and
        # falls back to what this one replaced when it ends.
        for other in _ACTIVE_CAPTURES:
            if other[0] == name and other[2] is capture:
                other[2] = replaced


class _CaptureFixture:
    """capsys and its relatives: captures sys.stdout and sys.stderr from the
    moment it is built."""

    def __init__(self, binary=False, tee=False):
        self.stdout = _StreamCapture(sys.stdout, binary, tee)
        self.stderr = _StreamCapture(sys.stderr, binary, tee)
        self._orig_stdout = _install_capture("stdout", self.stdout)
        self._orig_stderr = _install_capture("stderr", self.stderr)

    def readouterr(self):
        self.stop()
        return (self.stdout.getvalue(), self.stderr.getvalue())

    def stop(self):
        _remove_capture("stdout", self.stdout)
        _remove_capture("stderr", self.stderr)

    def cleanup(self):
        self.stop()


class _CapLog:
    """caplog: every record that reaches the root logger, as text."""

    def __init__(self):
        self._buffer = io.StringIO()
        self.handler = logging.StreamHandler(self._buffer)
        self.handler.setLevel(logging.NOTSET)
        self.logger = logging.getLogger()
        self.logger.addHandler(self.handler)
        self._level = self.logger.level
        self.logger.setLevel(logging.NOTSET)

    @property
    def text(self):
        return self._buffer.getvalue()

    def stop(self):
        self.logger.removeHandler(self.handler)
        self.logger.setLevel(self._level)

    def cleanup(self):
        self.stop()


class _Cache:
    """An in-memory cache; nothing is persisted."""

    def __init__(self):
        self._data = {}

    def set(self, key, value):
        self._data[key] = value

    def get(self, key, default=None):
        return self._data.get(key, default)


@_shown_as("_Config")
class _FixtureConfig:
    """The configuration that fixtures see (vellorandconfig, request.config)."""

    def __init__(self):
        self.cache = _Cache()

    def getoption(self, name, default=None):
        if name == "verbose":
            return 0
        return default


class _NoopContext:
    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        return False


class _Subtests:
    """subtests: each block runs as plain code of the test."""

    def test(self, *args, **kwargs):
        return _NoopContext()


class _RecWarn:
    """recwarn: records every warning issued while it is in force."""

    def __init__(self):
        self._manager = warnings.catch_warnings(record=True)
        self._records = self._manager.__enter__()
        warnings.simplefilter("always")

    @property
    def list(self):
        return self._records

    def __len__(self):
        return len(self._records)

    def len(self):
        return len(self._records)

    def pop(self, exc):
        for position, record in enumerate(self._records):
            if issubclass(record.category, exc):
                return self._records.pop(position)
        raise KeyError(exc)

    def cleanup(self):
        self._manager.__exit__(None, None, None)


class _PyPath:
    """The path object of tmpdir and the directory factories."""

    def __init__(self, path):
        self._path = pathlib.Path(path)

    def mkdir(self, basename, *args, **kwargs):
        target = self._path / basename
        target.mkdir(parents=True, exist_ok=bool(kwargs.get("exist_ok", False)))
        return _PyPath(target)

    def join(self, *parts):
        return _PyPath(self._path.joinpath(*parts))

    def write(self, content):
        self._path.write_text(content)

    def read(self):
        return self._path.read_text()

    def write_text(self, text, encoding="utf-8"):
        self._path.write_text(text, encoding=encoding)

    def read_text(self, encoding="utf-8"):
        return self._path.read_text(encoding=encoding)

    def is_dir(self):
        return self._path.is_dir()

    def __str__(self):
        return str(self._path)

    def __fspath__(self):
        return str(self._path)


class _QuarnoResult:
    """Outcome counts of a run made by testdir / vellorander."""

    def __init__(self, passed, failed, skipped):
        self.passed = passed
        self.failed = failed
        self.skipped = skipped

    def assert_outcomes(self, **kwargs):
        for name, expected in kwargs.items():
            if getattr(self, name) != expected:
                raise AssertionError(
                    f"Expected {name}={expected}, got {getattr(self, name)}")


def _running_executable():
    """The vellorand executable this interpreter is embedded in (sys.executable
    names no such program in an embedded interpreter)."""
    try:
        return os.readlink("/proc/self/exe")
    except OSError as error:
        raise RuntimeError(
            "cannot find the running vellorand executable: "
            f"{error}") from error


def _summary_from_output(text):
    """The JSON run summary at the end of a run's standard output. What the
    tests printed comes before it, so the document is searched from the
    last line that opens a top-level object."""
    lines = text.split("\n")
    for start in range(len(lines) - 1, -1, -1):
        if lines[start] != "{":
            continue
        try:
            document = json.loads("\n".join(lines[start:]))
        except ValueError:
            continue
        if isinstance(document, dict) and isinstance(
                document.get("results"), list):
            return document
    return None


def _outcome_counts(summary):
    """Counts a run summary's results: a skip is a passed result whose
    output begins "skipped: "; an expected failure counts as passed."""
    passed = failed = skipped = 0
    for result in summary["results"]:
        if not result.get("passed"):
            failed += 1
        elif str(result.get("output", "")).startswith("skipped: "):
            skipped += 1
        else:
            passed += 1
    return _QuarnoResult(passed=passed, failed=failed, skipped=skipped)


class _Testdir:
    """testdir / vellorander: a scratch directory of test files that can be
    run by a child vellorand."""

    def __init__(self):
        self.tmpdir = pathlib.Path(tempfile.mkdtemp())
        self._count = 0

    def makepyfile(self, content):
        self._count += 1
        target = self.tmpdir / "test_{}.py".format(self._count)
        target.write_bytes(content.encode("utf-8"))
        return target

    def runvellorand(self):
        import subprocess
        executable = _running_executable()
        completed = subprocess.run(
            [executable, "--json", str(self.tmpdir)],
            stdin=subprocess.DEVNULL, capture_output=True)
        stdout = completed.stdout.decode("utf-8", "replace")
        # A run whose tests fail ends with status 1 after its summary; the
        # same status without a summary is an error of the run itself.
        summary = None
        if completed.returncode in (0, 1):
            summary = _summary_from_output(stdout)
        if summary is None and completed.returncode != 0:
            stderr = completed.stderr.decode("utf-8", "replace").strip()
            raise RuntimeError(
                f"vellorand run of {self.tmpdir} ended with status "
                f"{completed.returncode}: {stderr}")
        if summary is None:
            raise RuntimeError(
                f"vellorand run of {self.tmpdir} printed no JSON summary")
        return _outcome_counts(summary)


class _TmpFactory:
    """tmp_path_factory / tmpdir_factory: directories below one new base."""

    def __init__(self):
        self.base = pathlib.Path(tempfile.mkdtemp())
        self._count = 0

    def mktemp(self, basename, numbered=True):
        # One counter for all base names of this factory: a1, b2, a, a4.
        self._count += 1
        name = f"{basename}{self._count}" if numbered else basename
        target = self.base / name
        target.mkdir(parents=True, exist_ok=True)
        return _PyPath(target)


class _Request:
    def __init__(self, node_name, fixturename, config):
        self.node = types.SimpleNamespace(name=node_name)
        self.config = config
        self.fixturename = fixturename
        self.param = None


class _RecordProperty:
    """record_property: properties kept in memory, reported nowhere."""

    def __init__(self):
        self.properties = {}

    def __call__(self, key, value):
        self.properties[key] = value

    def get(self, key, default=None):
        return self.properties.get(key, default)


class _MonkeyPatch:
    """monkeypatch: environment changes, unwound by undo()."""

    def __init__(self):
        self._undo_stack = []

    def setenv(self, name, value, prepend=None):
        self._undo_stack.append((name, os.environ.get(name)))
        os.environ[name] = value

    def delenv(self, name, raising=True):
        self._undo_stack.append((name, os.environ.get(name)))
        if name in os.environ:
            del os.environ[name]
        elif raising:
            raise KeyError(name)

    def undo(self):
        while self._undo_stack:
            name, value = self._undo_stack.pop()
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


# The built-in fixtures by name. A factory takes the name of the test that
# asks for the fixture (only request looks at it) and makes a new value.
_BUILTIN_FIXTURES = {
    "capfd": lambda test_name:
        _track_cleanup(_CaptureFixture(binary=False, tee=False)),
    "capsys": lambda test_name:
        _track_cleanup(_CaptureFixture(binary=False, tee=False)),
    "capfdbinary": lambda test_name:
        _track_cleanup(_CaptureFixture(binary=True, tee=False)),
    "capsysbinary": lambda test_name:
        _track_cleanup(_CaptureFixture(binary=True, tee=False)),
    "capteesys": lambda test_name:
        _track_cleanup(_CaptureFixture(binary=False, tee=True)),
    "caplog": lambda test_name: _track_cleanup(_CapLog()),
    "doctest_namespace": lambda test_name: {},
    "monkeypatch": lambda test_name: _track_cleanup(_MonkeyPatch()),
    "request": lambda test_name:
        _Request(test_name, "request", _FixtureConfig()),
    "vellorandconfig": lambda test_name: _FixtureConfig(),
    "vellorander": lambda test_name: _Testdir(),
    "record_property": lambda test_name: _RecordProperty(),
    "record_testsuite_property": lambda test_name: _RecordProperty(),
    "recwarn": lambda test_name: _track_cleanup(_RecWarn()),
    "subtests": lambda test_name: _Subtests(),
    "testdir": lambda test_name: _Testdir(),
    "tmp_path": lambda test_name: pathlib.Path(tempfile.mkdtemp()),
    "tmpdir": lambda test_name: _PyPath(tempfile.mkdtemp()),
    "tmp_path_factory": lambda test_name: _TmpFactory(),
    "tmpdir_factory": lambda test_name: _TmpFactory(),
}

# The names as listings give them, and as a set: the fixture names of every
# file that defines none of its own.
_SORTED_BUILTIN_FIXTURES = tuple(sorted(_BUILTIN_FIXTURES))
_BUILTIN_FIXTURE_SET = frozenset(_BUILTIN_FIXTURES)


def _get_builtin_fixture(module, fixture_name, fixture_names, path, test_name):
    """The factory of a built-in fixture for the test `test_name`, to be
    called without arguments; None for any other name."""
    if not isinstance(fixture_name, str):
        return None
    factory = _BUILTIN_FIXTURES.get(fixture_name)
    if factory is None:
        return None
    return lambda: factory(test_name)
