

# ---------------------------------------------------------------------------
# Outcomes: how test code reports a skip or an expected failure, and how
# an outcome becomes the payload the driver reads.
# ---------------------------------------------------------------------------

class _SkipTest(Exception):
    """Raised to report a test as skipped; its text is the reason."""


class _XFailed(Exception):
    """Raised to report an expected failure; its text is the reason."""


# The payload of a pass, written out: most tests need nothing written.
_PASSED_PAYLOAD = '{"passed": true, "output": ""}'

# A surrogate code point that does not stand in a leading-trailing pair. Its
# escape is not valid JSON text for the driver's reader, so such characters
# are written as U+FFFD instead.
_UNPAIRED_SURROGATE = (
    "[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]")

# What turns an outcome into its payload: traceback.format_exception, the
# JSON string writer, and the substitution of unpaired surrogates. Tests
# share the interpreter with the harness and may patch or break any module
# (json.dumps, traceback's functions, sys.exc_info, sys.modules, sys.path)
# while a test on another worker fails, so these are bound once, before the
# first test file's code runs (see load_module), and never looked up through
# a module attribute afterwards. The imports wait until then, so that
# listings and runs without tests do without them.
_REPORTING_TOOLS = None
_REPORTING_TOOLS_LOCK = _thread.allocate_lock()


def _reporting_tools():
    tools = _REPORTING_TOOLS
    if tools is None:
        tools = _bind_reporting_tools()
    return tools


def _bind_reporting_tools():
    global _REPORTING_TOOLS
    with _REPORTING_TOOLS_LOCK:
        if _REPORTING_TOOLS is None:
            # The threading module takes the thread that first imports it
            # for the main thread: this one, before any test code runs.
            _import_module("threading")
            import traceback as traceback_module
            # Imported at their first use by newer interpreters, which a
            # test that empties sys.path would then make fail: tokenize,
            # with which linecache reads source lines, and unicodedata, with
            # which tracebacks measure a line that is not ASCII. Without
            # them (a conftest file may have emptied sys.path already),
            # failures are still reported, as far as formatting gets.
            needed = ["tokenize"]
            if hasattr(traceback_module, "_display_width"):
                needed.append("unicodedata")
            for name in needed:
                try:
                    _import_module(name)
                except ImportError:
                    pass
            try:
                # The writer json.dumps itself uses for text, by default.
                from _json import encode_basestring_ascii
            except ImportError:
                from json.encoder import (
                    py_encode_basestring_ascii as encode_basestring_ascii)
            _REPORTING_TOOLS = (traceback_module.format_exception,
                                encode_basestring_ascii,
                                re.compile(_UNPAIRED_SURROGATE).sub)
        return _REPORTING_TOOLS


def _failure_text(exc):
    """What traceback.format_exc() gives while exc is handled. Formatting
    reads source lines through modules that test code can patch or break
    (linecache, the file system); when it fails, the text is built from the
    frames and the exception alone, for the test must still be reported as
    failed."""
    format_exception = _reporting_tools()[0]
    try:
        return "".join(format_exception(type(exc), exc, exc.__traceback__))
    except Exception:
        return _plain_failure_text(exc)


def _plain_failure_text(exc):
    """The traceback of exc without source lines: a line per frame and the
    exception's type and message, as traceback writes them."""
    lines = []
    tb = exc.__traceback__
    if tb is not None:
        lines.append("Traceback (most recent call last):\n")
    while tb is not None:
        code = tb.tb_frame.f_code
        lines.append(f'  File "{code.co_filename}", line {tb.tb_lineno}, '
                     f"in {code.co_name}\n")
        tb = tb.tb_next
    kind = type(exc)
    name = kind.__qualname__
    module = kind.__module__
    if not isinstance(module, str):
        module = "<unknown>"
    if module not in ("__main__", "builtins"):
        name = module + "." + name
    try:
        message = str(exc)
    except Exception:
        message = "<exception str() failed>"
    lines.append(f"{name}: {message}\n" if message else f"{name}\n")
    return "".join(lines)


def _marshal_outcome(passed, output):
    """The per-test payload: json.dumps of {"passed", "output"} with its
    default settings, lone surrogates written as U+FFFD."""
    if passed is True and output == "":
        return _PASSED_PAYLOAD
    _, encode_string, replace_unpaired_surrogates = _reporting_tools()
    if not output.isascii():
        output = replace_unpaired_surrogates("\ufffd", output)
    return ('{"passed": ' + ("true" if passed else "false")
            + ', "output": ' + encode_string(output) + "}")
