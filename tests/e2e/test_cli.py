"""The command line through the built executable: help and version output,
usage errors, colour, and how a command ends."""

import os
import pty
import signal
import subprocess
import unittest

from e2e_util import VELLORAND, VERSION_SCREEN, TreeTestCase, run, summary

TOP_HELP = """\
Run Python test suites

Usage: vellorand [OPTIONS] [PATH] [COMMAND]

Commands:
  list  List discovered Python tests
  help  Print this message or the help of the given subcommand(s)

Arguments:
  [PATH]  [default: .]

Options:
  -k, --keyword <KEYWORD>      Only run tests which match the given substring expression
  -m, --markexpr <MARKEXPR>    Only run tests matching given mark expression
  -j, --jobs <JOBS>            Number of workers for parallel execution
  -x, --exitfirst              Exit instantly on first error or failed test
      --maxfail <MAXFAIL>      Exit after first num failures or errors
      --strict                 Enabled strict option
      --strict-markers         Enabled strict-markers option
      --strict-config          Enabled strict-config option
      --capture <CAPTURE>      Per-test capturing method: fd|sys|no|tee-sys [possible values: fd, sys, no, tee-sys]
  -s, --capture-no             Shortcut for --capture=no
      --collect-only           Only collect tests, don't execute them
      --markers                Show available markers
      --fixtures               Show available fixtures
      --fixtures-per-test      Show fixtures used by each test
      --json                   Output run results as JSON
      --ignore <PATH>          Ignore path during collection
      --ignore-glob <PATTERN>  Ignore path pattern during collection
  -q, --quiet...               Decrease verbosity
  -v, --verbose...             Increase verbosity
  -h, --help                   Print help
  -V, --version                Print version
"""

LIST_HELP = """\
List discovered Python tests

Usage: vellorand list [OPTIONS] [PATH]

Arguments:
  [PATH]  [default: .]

Options:
  -k, --keyword <KEYWORD>      Only run tests which match the given substring expression
  -m, --markexpr <MARKEXPR>    Only run tests matching given mark expression
      --markers                Show available markers
      --fixtures               Show available fixtures
      --fixtures-per-test      Show fixtures used by each test
      --json                   Output discovered tests as JSON
      --ignore <PATH>          Ignore path during collection
      --ignore-glob <PATTERN>  Ignore path pattern during collection
  -h, --help                   Print help
"""

TOP_USAGE = "Usage: vellorand [OPTIONS] [PATH] [COMMAND]"
LIST_USAGE = "Usage: vellorand list [OPTIONS] [PATH]"
MORE = "\n\nFor more information, try '--help'.\n"
VALUES = "\n  [possible values: fd, sys, no, tee-sys]"

# One command line for each kind of usage error, with its whole message.
USAGE_ERRORS = [
    (["--jsn"],
     "error: unexpected argument '--jsn' found\n\n"
     "  tip: a similar argument exists: '--json'\n\n"
     "Usage: vellorand --json [PATH]" + MORE),
    (["tests", "-x", "--jsn"],
     "error: unexpected argument '--jsn' found\n\n"
     "  tip: a similar argument exists: '--json'\n\n"
     "Usage: vellorand --exitfirst --json <PATH>" + MORE),
    (["--bogus", "-h"],
     "error: unexpected argument '--bogus' found\n\n"
     "  tip: to pass '--bogus' as a value, use '-- --bogus'\n\n"
     + TOP_USAGE + MORE),
    (["-xzq"],
     "error: unexpected argument '-z' found\n\n"
     "  tip: to pass '-z' as a value, use '-- -z'\n\n" + TOP_USAGE + MORE),
    (["list", "-V"],
     "error: unexpected argument '-V' found\n\n"
     "  tip: to pass '-V' as a value, use '-- -V'\n\n" + LIST_USAGE + MORE),
    (["tests", "lst"],
     "error: unrecognized subcommand 'lst'\n\n"
     "  tip: a similar subcommand exists: 'list'\n\n" + TOP_USAGE + MORE),
    (["tests", "more"],
     "error: unexpected argument 'more' found\n\n" + TOP_USAGE + MORE),
    (["tests", "--", "list"],
     "error: unexpected argument 'list' found\n\n"
     "  tip: subcommand 'list' exists; to use it, remove the '--' before it"
     "\n\n" + TOP_USAGE + MORE),
    (["help", "nope"],
     "error: unrecognized subcommand 'nope'\n\n" + TOP_USAGE + MORE),
    (["help", "list", "help"],
     "error: unrecognized subcommand 'help'\n\n" + LIST_USAGE + MORE),
    # Both subcommands score alike: listed from the least similar, equal
    # scores in their declared order.
    (["tests", "hli"],
     "error: unrecognized subcommand 'hli'\n\n"
     "  tip: some similar subcommands exist: 'list', 'help'\n\n"
     + TOP_USAGE + MORE),
    # --verbose and --version score alike; the one declared later wins.
    (["--vers"],
     "error: unexpected argument '--vers' found\n\n"
     "  tip: a similar argument exists: '--version'\n\n"
     "Usage: vellorand --version [PATH]" + MORE),
    (["list", "x", "-k", "a", "--markres"],
     "error: unexpected argument '--markres' found\n\n"
     "  tip: a similar argument exists: '--markers'\n\n"
     "Usage: vellorand list --keyword <KEYWORD> --markers <PATH>" + MORE),
    (["--capture", "fds"],
     "error: invalid value 'fds' for '--capture <CAPTURE>'" + VALUES
     + "\n\n  tip: a similar value exists: 'fd'" + MORE),
    (["--capture", "SYS"],
     "error: invalid value 'SYS' for '--capture <CAPTURE>'" + VALUES + MORE),
    (["--keyword", "-x"],
     "error: a value is required for '--keyword <KEYWORD>' but none was "
     "supplied" + MORE),
    (["--capture"],
     "error: a value is required for '--capture <CAPTURE>' but none was "
     "supplied" + VALUES + MORE),
    (["--capture="],
     "error: a value is required for '--capture <CAPTURE>' but none was "
     "supplied" + VALUES + MORE),
    (["--jobs", "x", "list"],
     "error: invalid value 'x' for '--jobs <JOBS>': invalid digit found in "
     "string" + MORE),
    (["--jobs", "18446744073709551616"],
     "error: invalid value '18446744073709551616' for '--jobs <JOBS>': "
     "number too large to fit in target type" + MORE),
    (["-k", "a", "-k", "b"],
     "error: the argument '--keyword <KEYWORD>' cannot be used multiple "
     "times\n\n" + TOP_USAGE + MORE),
    (["--quiet=2"],
     "error: unexpected value '2' for '--quiet...' found; no more were "
     "expected\n\n" + TOP_USAGE + MORE),
    ([b"tests\xff"],
     "error: invalid UTF-8 was detected in one or more arguments\n\n"
     + TOP_USAGE + MORE),
    (["list", "-k", b"\xc3("],
     "error: invalid UTF-8 was detected in one or more arguments\n\n"
     + LIST_USAGE + MORE),
]


def run_on_terminal(args, env):
    """Runs vellorand with standard output on a pseudo-terminal and standard
    error on a pipe; returns (stdout text, stderr text, status)."""
    main, side = pty.openpty()
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "CI",
                             "TERM")}
    full_env.update(env)
    proc = subprocess.Popen([VELLORAND, *args], stdin=subprocess.DEVNULL,
                            stdout=side, stderr=subprocess.PIPE, env=full_env)
    os.close(side)
    chunks = []
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the terminal's other side has closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    err = proc.stderr.read()
    proc.stderr.close()
    status = proc.wait(timeout=60)
    os.close(main)
    out = b"".join(chunks).replace(b"\r\n", b"\n")
    return out.decode("utf-8"), err.decode("utf-8"), status


def sgr(text, *codes):
    """`text` styled with the given SGR codes, then reset."""
    return "".join(f"\x1b[{code}m" for code in codes) + text + "\x1b[0m"


class HelpAndVersion(TreeTestCase):
    def test_help_screens(self):
        cases = [
            (["--help"], TOP_HELP),
            (["-h"], TOP_HELP),
            (["help"], TOP_HELP),
            (["tests", "-x", "help", "list"], LIST_HELP),
            (["list", "--help"], LIST_HELP),
            (["-k", "x", "list", "tests", "-h"], LIST_HELP),
        ]
        for args, screen in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_vellorand(*args), 0, screen, "")

    def test_version(self):
        for flag in ("-V", "--version"):
            with self.subTest(flag=flag):
                self.assertRun(self.run_vellorand(flag), 0, VERSION_SCREEN,
                               "")

    def test_program_name_comes_from_the_first_argument(self):
        def run_as(name, *args):
            return subprocess.run([name, *args], executable=VELLORAND,
                                  capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=60,
                                  env={"PATH": os.environ.get("PATH", "")})
        proc = run_as("/opt/tools/vr", "list", "--jsn")
        self.assertEqual(proc.stderr,
                         "error: unexpected argument '--jsn' found\n\n"
                         "  tip: a similar argument exists: '--json'\n\n"
                         "Usage: vr list --json [PATH]" + MORE)
        proc = run_as("vr", "-h")
        self.assertEqual(proc.stdout,
                         TOP_HELP.replace("Usage: vellorand", "Usage: vr"))
        self.assertEqual(run_as("vr", "-V").stdout, VERSION_SCREEN)

    def test_messages_to_a_closed_stream_keep_their_status(self):
        # (arguments, the stream whose reader has gone, status)
        cases = [
            (["--help"], "stdout", 0),
            (["-V"], "stdout", 0),
            (["--bogus"], "stderr", 2),
            # An entry that fails: its error line cannot be written either.
            (["--fixtures", self._tmp], "stderr", 1),
        ]
        for args, closed, status in cases:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                streams = {"stdout": subprocess.PIPE,
                           "stderr": subprocess.PIPE, closed: write_end}
                try:
                    proc = subprocess.run([VELLORAND, *args],
                                          stdin=subprocess.DEVNULL,
                                          timeout=60, **streams)
                finally:
                    os.close(write_end)
                self.assertEqual(proc.returncode, status)
                other = proc.stderr if closed == "stdout" else proc.stdout
                self.assertEqual(other, b"")


class UsageErrors(TreeTestCase):
    def test_each_kind_of_usage_error(self):
        for args, message in USAGE_ERRORS:
            with self.subTest(args=args):
                self.assertRun(self.run_vellorand(*args), 2, "", message)


class Colour(TreeTestCase):
    ERROR = ["tests", "more"]
    PLAIN_ERROR = ("error: unexpected argument 'more' found\n\n" + TOP_USAGE
                   + MORE)
    COLOURED_ERROR = (
        sgr("error:", 1, 31) + " unexpected argument '"
        + sgr("more", 33) + "' found\n\n" + sgr("Usage:", 1, 4)
        + " " + sgr("vellorand", 1) + " [OPTIONS] [PATH] [COMMAND]\n\n"
        "For more information, try '" + sgr("--help", 1) + "'.\n")

    def test_environment_decides_for_redirected_streams(self):
        cases = [
            ({}, self.PLAIN_ERROR),
            ({"CLICOLOR_FORCE": "0"}, self.COLOURED_ERROR),
            ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, self.PLAIN_ERROR),
            ({"CLICOLOR_FORCE": "1", "CLICOLOR": "0"}, self.COLOURED_ERROR),
            ({"TERM": "xterm", "CLICOLOR": "1", "CI": "1"}, self.PLAIN_ERROR),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                result = self.run_vellorand(*self.ERROR, env=env)
                self.assertRun(result, 2, "", expected)

    def test_forced_colour_on_the_help_screen(self):
        result = self.run_vellorand("list", "-h", env={"CLICOLOR_FORCE": "1"})
        self.assertEqual(result.status, 0)
        lines = result.out.split("\n")
        self.assertEqual(lines[2], sgr("Usage:", 1, 4) + " "
                         + sgr("vellorand list", 1) + " [OPTIONS] [PATH]")
        self.assertEqual(lines[4], sgr("Arguments:", 1, 4))
        self.assertEqual(lines[8], "  " + sgr("-k", 1) + ", "
                         + sgr("--keyword", 1) + " <KEYWORD>      "
                         "Only run tests which match the given substring "
                         "expression")

    def test_terminal_gets_colour_by_its_type(self):
        out, err, status = run_on_terminal(["-h"], {"TERM": "xterm"})
        self.assertEqual(status, 0)
        self.assertIn("\n" + sgr("Options:", 1, 4) + "\n", out)
        self.assertEqual(err, "")

        out, _, status = run_on_terminal(["-h"], {"TERM": "dumb"})
        self.assertEqual((out, status), (TOP_HELP, 0))

        out, _, _ = run_on_terminal(["-h"], {"TERM": "dumb", "CI": "true"})
        self.assertIn(sgr("Options:", 1, 4), out)

    def test_each_stream_is_decided_on_its_own(self):
        # Standard output is a terminal, standard error a pipe.
        out, err, status = run_on_terminal(self.ERROR, {"TERM": "xterm"})
        self.assertEqual((out, err, status), ("", self.PLAIN_ERROR, 2))


class Endings(TreeTestCase):
    """How a parsed command ends: output, error line and status."""

    TESTS = {
        "t/test_one.py": """
            def test_a():
                pass

            def test_b():
                assert 1 == 2
        """,
    }

    def run_quietly(self, *args):
        # The report alone reaches standard output; the interpreter's own
        # buffering is left at its default.
        return self.run_vellorand(*args, env={"PYTHONUNBUFFERED": None})

    def test_listing_of_a_tree_without_tests(self):
        (self.tmp / "empty").mkdir()
        self.assertRun(self.run_quietly("--collect-only", "--json", "empty"),
                       0, "[]\n", "")
        self.assertRun(self.run_quietly("--collect-only", "empty"), 0, "", "")

    def test_failed_test_ends_with_status_1_after_the_whole_report(self):
        self.tree(self.TESTS)
        result = self.run_quietly("t")
        self.assertEqual(result.err, "")
        self.assertEqual(result.status, 1, repr(result))
        file = str(self.tmp.resolve() / "t" / "test_one.py")
        self.assertTrue(result.out.startswith(
            f"ok {file}:test_a\nFAILED {file}:test_b\n"), repr(result))
        self.assertTrue(result.out.endswith(
            "\n\n\nSummary: 1 passed, 1 failed\n"), repr(result))

    def test_passing_run_ends_with_status_0(self):
        self.tree(self.TESTS)
        file = str(self.tmp.resolve() / "t" / "test_one.py")
        self.assertRun(self.run_quietly("-k", "test_a", "t"), 0,
                       f"ok {file}:test_a\n\nSummary: 1 passed, 0 failed\n",
                       "")

    def test_failed_entry_writes_the_error_line(self):
        result = self.run_quietly("--fixtures")
        self.assertEqual((result.out, result.status), ("", 1), repr(result))
        self.assertTrue(result.err.startswith("Error: "), repr(result))
        self.assertEqual(result.err.count("\n"), 1, repr(result))

    def test_closed_standard_output(self):
        self.tree(self.TESTS)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run(
                [VELLORAND, "--collect-only", "t"], cwd=self.tmp,
                stdout=write_end, stderr=subprocess.PIPE,
                stdin=subprocess.DEVNULL, timeout=60,
                env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        finally:
            os.close(write_end)
        self.assertEqual(proc.stderr.decode(),
                         "Error: failed to write to standard output: "
                         "Broken pipe (os error 32)\n")
        self.assertEqual(proc.returncode, 1)



LIST_TREE = {
    "tests/test_x.py": """
        import pytest

        @pytest.mark.slow
        def test_a(tmp_path, capsys):
            pass

        def test_b():
            pass
    """,
    "test_top.py": "def test_top():\n    pass\n",
}

TESTS_X = "tests/test_x.py:test_a\ntests/test_x.py:test_b\n"
EVERYTHING = ("./tests/test_x.py:test_a\n./tests/test_x.py:test_b\n"
              "./test_top.py:test_top\n")
# A test without marks, whose only extra keyword is its own name.
ONLY_B_JSON = """\
[
  {
    "file": "./tests/test_x.py",
    "name": "test_b",
    "full_name": "test_b",
    "marks": [],
    "extra_keywords": [
      "test_b"
    ]
  }
]
"""


class Actions(TreeTestCase):
    """Which listing a command line asks for, and which of its values the
    listing uses."""

    def test_list_uses_only_the_values_after_it(self):
        self.tree(LIST_TREE)
        cases = [
            (["list"], EVERYTHING),
            # The path before the subcommand is not the listing's path.
            (["tests", "list"], EVERYTHING),
            (["list", "tests"], TESTS_X),
            (["--json", "list", "tests"], TESTS_X),
            (["list", "--json", "-k", "test_b"], ONLY_B_JSON),
            (["-k", "test_a", "-m", "nothing", "list"], EVERYTHING),
            (["list", "-k", "test_a or test_top", "-m", "slow"],
             "./tests/test_x.py:test_a\n"),
            (["list", "--ignore", "tests"], "./test_top.py:test_top\n"),
            (["list", "--ignore-glob", "*/test_top.py"],
             "./tests/test_x.py:test_a\n./tests/test_x.py:test_b\n"),
            # Listings never run tests, whatever came before the subcommand.
            (["-x", "--markers", "list", "--markers"], "slow\n"),
            (["--markers", "--fixtures", "--collect-only"], "slow\n"),
            (["--collect-only", "-k", "test_b", "tests"],
             "tests/test_x.py:test_b\n"),
            (["list", "--fixtures-per-test", "tests/test_x.py"],
             "test_a: tmp_path, capsys\ntest_b: \n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_vellorand(*args), 0, out, "")

    def test_fixtures_listing_comes_before_fixtures_per_test(self):
        self.tree(LIST_TREE)
        fixtures = self.run_vellorand("--fixtures", "tests/test_x.py")
        self.assertRun(fixtures, 0, err="")
        self.assertIn("\ntmp_path\n", fixtures.out)
        for args in (["--fixtures-per-test", "--fixtures"],
                     ["list", "--fixtures", "--fixtures-per-test"]):
            with self.subTest(args=args):
                result = self.run_vellorand(*args, "tests/test_x.py")
                self.assertRun(result, 0, fixtures.out, "")


CONFIG_TREE = {
    "conftest.py": """
        import pathlib

        import vellorand

        @vellorand.hookimpl
        def vellorand_configure(config):
            pathlib.Path("seen.txt").write_text(
                f"{config.getoption('jobs')} {config.getoption('capture')}")
    """,
    "test_a.py": "def test_a():\n    pass\n",
}


class RunConfiguration(TreeTestCase):
    """Values that the command line leaves to the program: the worker count
    and the capture mode."""

    def seen(self, *args, cpus=None):
        """Runs the tree's tests; returns the worker count and capture mode
        that the session saw."""
        def pin():
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
        seen = self.tmp / "seen.txt"
        seen.unlink(missing_ok=True)
        proc = subprocess.run(
            [VELLORAND, ".", *args], cwd=self.tmp, preexec_fn=pin,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        jobs, capture = seen.read_text().split()
        return int(jobs), capture

    def test_workers_default_to_the_processors_of_the_affinity_set(self):
        self.tree(CONFIG_TREE)
        mine = sorted(os.sched_getaffinity(0))
        everything, _ = self.seen()
        # A quota of the control group may lower the count, never raise it.
        self.assertTrue(1 <= everything <= len(mine), everything)
        self.assertEqual(self.seen(cpus=mine[:1])[0], 1)
        if len(mine) >= 2:
            self.assertEqual(self.seen(cpus=mine[:2])[0], min(2, everything))
        # A count given on the command line stands, 0 included.
        self.assertEqual(self.seen("-j", "0", cpus=mine[:1])[0], 0)
        self.assertEqual(self.seen("-j", "7", cpus=mine[:1])[0], 7)

    def test_capture_mode(self):
        self.tree(CONFIG_TREE)
        cases = [
            ([], "No"),
            (["--capture", "fd"], "Fd"),
            (["--capture", "tee-sys"], "TeeSys"),
            (["-s", "--capture", "fd"], "No"),
            (["--capture=sys", "-s"], "No"),
        ]
        for args, capture in cases:
            with self.subTest(args=args):
                self.assertEqual(self.seen("-j", "1", *args), (1, capture))


class RecordForms(TreeTestCase):
    def test_texts_in_json_keep_every_character(self):
        self.tree({"test_odd.py": """
            import pytest

            def test_odd():
                pytest.skip("tab\\there \\"q\\" back\\\\slash "
                            "\\x01\\x1f\\x7f / caf\\u00e9\\r\\n")
        """})
        result = self.run_vellorand("-j", "1", "--json")
        file = str(self.tmp.resolve() / "test_odd.py")
        self.assertRun(result, 0, (
            '{\n'
            '  "results": [\n'
            '    {\n'
            f'      "file": "{file}",\n'
            '      "full_name": "test_odd",\n'
            '      "passed": true,\n'
            '      "output": "skipped: tab\\there \\"q\\" back\\\\slash '
            '\\u0001\\u001f\x7f / caf\u00e9\\r\\n",\n'
            '      "marks": []\n'
            '    }\n'
            '  ],\n'
            '  "passed": 1,\n'
            '  "failed": 0\n'
            '}\n'), "")
        # The text report shows a skip as a plain "ok" line.
        self.assertRun(self.run_vellorand("-j", "1"), 0,
                       f"ok {file}:test_odd\n\nSummary: 1 passed, 0 failed\n",
                       "")


class Interrupt(TreeTestCase):
    def test_an_interrupt_ends_the_process_at_once(self):
        # The test module imports signal, whose import would otherwise turn
        # the interrupt into an exception inside the test.
        self.tree({"test_stop.py": """
            import os
            import signal

            def test_a():
                pass

            def test_b():
                os.kill(os.getpid(), 2)

            def test_c():
                pass
        """})

        def default_interrupt():
            # Whoever started us may have left the interrupt ignored.
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                proc = subprocess.run(
                    [VELLORAND, "-j", jobs, "."], cwd=self.tmp,
                    preexec_fn=default_interrupt, stdin=subprocess.DEVNULL,
                    capture_output=True, timeout=120,
                    env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (-signal.SIGINT, b"", b""))


class EmbeddedInterpreter(TreeTestCase):
    def test_another_python3_first_on_path_is_not_taken_as_home(self):
        # A python3 on PATH whose tree looks like another interpreter's
        # home, with a standard library that cannot even start.
        fake = self.tmp / "other"
        (fake / "bin").mkdir(parents=True)
        program = fake / "bin" / "python3"
        program.write_text("#!/bin/sh\nexit 1\n")
        program.chmod(0o755)
        for minor in range(11, 15):
            lib = fake / "lib" / f"python3.{minor}"
            (lib / "encodings").mkdir(parents=True)
            (lib / "os.py").write_text("raise SystemExit('wrong library')\n")
            (lib / "encodings" / "__init__.py").write_text(
                "raise SystemExit('wrong library')\n")
        self.tree({"suite/test_home.py": """
            import os
            import sys

            def test_home():
                assert not os.__file__.startswith(os.environ["OTHER"])
                assert not sys.prefix.startswith(os.environ["OTHER"])
        """})
        result = run("-j", "1", "suite", cwd=self.tmp, env={
            "PATH": f"{fake / 'bin'}:{os.environ.get('PATH', '')}",
            "OTHER": str(fake)})
        self.assertEqual((result.status, result.err), (0, ""), result)
        self.assertTrue(result.out.endswith(summary(1, 0)), result)


if __name__ == "__main__":
    unittest.main()
