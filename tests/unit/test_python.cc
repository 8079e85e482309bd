// Harness entries, conversions and error texts, through the real embedded
// interpreter.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "python_support.h"
#include "runner/python.h"
#include "test_support.h"

namespace vellorand::py {
namespace {

using support::as_status;
using support::entry_error;
using support::eval;
using support::exec;

// Each case runs `code`, evaluates `expr`, passes the value to the converter that `kind` picks and
// compares the resulting text; "ok" stands for a conversion that succeeded.
TEST(Conversions, RefusedObjectsNameTheirTypeAndTarget) {
  struct Case {
    const char* code;
    const char* expr;
    const char* want;
    int kind;  // 0 flag, 1 text, 2 text list
  };
  // A str subclass is accepted as text, while a plain str is refused as a text list even though it
  // can be iterated; a tuple is accepted, a set is refused as no sequence, and a lone surrogate
  // fails UTF-8 encoding.
  const Case cases[] = {
      {"", "1", "TypeError: 'int' object cannot be converted to 'PyBool'", 0},
      {"", "None", "TypeError: 'NoneType' object cannot be converted to 'PyBool'",
       0},
      {"", "True", "ok", 0},
      {"", "3", "TypeError: 'int' object cannot be converted to 'PyString'", 1},
      {"class S(str): pass", "S('x')", "ok", 1},
      {"", "'\\udc80'",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in "
       "position 0: surrogates not allowed",
       1},
      {"", "'ab'", "TypeError: Can't extract `str` to `Vec`", 2},
      {"", "{'a'}", "TypeError: 'set' object cannot be converted to 'Sequence'",
       2},
      {"", "('a', 'b')", "ok", 2},
      // A subclass is read through its own iterator.
      {"class L(list):\n  def __iter__(self): return iter([1])", "L(['a'])",
       "TypeError: 'int' object cannot be converted to 'PyString'", 2},
      {"", "['a', 1]",
       "TypeError: 'int' object cannot be converted to 'PyString'", 2},
      {"def f():\n  class Local: pass\n  return Local()", "[f()]",
       "TypeError: 'f.<locals>.Local' object cannot be converted to 'PyString'",
       2},
  };
  for (const Case& c : cases) {
    std::string got = entry_error([&](Entry&) -> Status {
      // A failed eval returns early, so no converter is handed a null object.
      Ref v = eval(c.expr, c.code);
      EXPECT_TRUE(v) << c.expr;
      if (!v) return Error("eval failed");
      switch (c.kind) {
        case 0: return as_status(to_flag(v.get()));
        case 1: return as_status(to_text(v.get()));
        default: return as_status(to_text_list(v.get()));
      }
    });
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

TEST(Conversions, ListOfDictsCarriesTheCallersPrefix) {
  struct Case {
    const char* code;
    const char* expr;
    const char* want;
  };
  // The first prefix marks an outer value that is not a list, the second an element that is not a
  // dict; subclasses of list and dict both pass.
  const Case cases[] = {
      {"", "({},)", "L: 'tuple' object cannot be converted to 'PyList'"},
      {"", "[{}, 3]", "E: 'int' object cannot be converted to 'PyDict'"},
      {"class L(list): pass\nclass D(dict): pass", "L([D(), {}])", "ok"},
  };
  for (const Case& c : cases) {
    std::string got = entry_error([&](Entry&) -> Status {
      Ref v = eval(c.expr, c.code);
      return as_status(to_dict_list(v.get(), "L: ", "E: "));
    });
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

TEST(Errors, ExceptionTextUsesQualifiedNameAndStr) {
  struct Case {
    const char* code;
    const char* want;
  };
  // The text is the type's qualified name, ": ", then str() of the exception: empty str() leaves a
  // bare ": ", a raising __str__ is replaced by a placeholder, and a lone surrogate becomes
  // U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"raise SystemExit()", "SystemExit: "},
      {"raise KeyboardInterrupt", "KeyboardInterrupt: "},
      {"raise ValueError('bad value')", "ValueError: bad value"},
      {"class Outer:\n  class Inner(Exception): pass\nraise Outer.Inner('x')",
       "Outer.Inner: x"},
      {"class E(Exception):\n  def __str__(self): raise RuntimeError()\n"
       "raise E()",
       "E: <exception str() failed>"},
      {"raise ValueError('\\udc80')", "ValueError: \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string got =
        entry_error([&](Entry&) -> Status { return exec(c.code); });
    EXPECT_EQ(got, c.want) << c.code;
  }
}

// Runs `source`, compiled under the file name `file`, and fetches the error
// it raises.
Error raised_by(const std::string& source, const std::string& file) {
  // The file name given to the compiler is the one traceback frames report.
  Error error;
  Status s = run_entry([&](Entry&) -> Status {
    Ref code = Ref::steal(Py_CompileString(source.c_str(), file.c_str(),
                                           Py_file_input));
    if (!code) return fetch_error();
    Ref globals = Ref::steal(PyDict_New());
    // Without __builtins__ in the globals, names such as ValueError would not resolve.
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(),
                                          globals.get()));
    if (!done) return fetch_error();
    return ok_status();
  });
  // Success comes back as an Error whose message is "ok", so callers compare messages alike.
  return s ? Error("ok") : std::move(s).error();
}

// A traceback without the caret lines under the failing part of a line,
// which newer interpreters print in more places (under a call, from 3.13
// on): they say nothing about where the error came from.
std::string without_caret_lines(std::string_view text) {
  // Walks the text a line at a time, newline included; a caret line starts with a space, holds at
  // least one ^ or ~, and nothing but spaces, carets, tildes and the newline. "    ^^^^\n" is
  // dropped; "    raise X\n" is kept.
  std::string kept;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    const bool caret_line = line.starts_with(' ') &&
                            line.find_first_of("^~") != line.npos &&
                            line.find_first_not_of(" ^~\n") == line.npos;
    if (!caret_line) kept += line;
  }
  return kept;
}

TEST(Errors, BacktraceNamesWhereTheExceptionWasRaised) {
  support::TempDir dir("vellorand-backtrace");
  const std::string file = (dir.path() / "test_where.py").string();
  const std::string source =
      "def inner():\n"
      "    raise ValueError('bad')\n"
      "try:\n"
      "    inner()\n"
      "except ValueError as e:\n"
      "    e.add_note('a note for the reader')\n"
      "    raise\n";
  // The source is also written to disk so the traceback can show the lines it names.
  dir.write("test_where.py", source);
  const Error error = raised_by(source, file);
  EXPECT_EQ(error.message, "ValueError: bad");
  const std::string frames =
      "Traceback (most recent call last):\n"
      "  File \"" + file + "\", line 4, in <module>\n"
      "    inner()\n"
      "  File \"" + file + "\", line 2, in inner\n"
      "    raise ValueError('bad')\n";
  const std::string backtrace = without_caret_lines(error.backtrace);
  // rfind with position 0 tests for a prefix: the frames must open the backtrace.
  EXPECT_EQ(backtrace.rfind(frames, 0), 0u) << error.backtrace;
  // The note added with add_note follows the message line at the very end.
  const std::string tail = "ValueError: bad\na note for the reader";
  EXPECT_EQ(backtrace.substr(backtrace.size() - tail.size()), tail)
      << error.backtrace;

  // A step that adds context keeps where the error came from.
  Error wrapped = Error(error).prefixed("Failed to run keyword matcher: ");
  // prefixed changes only the message; the backtrace is carried over unchanged.
  EXPECT_EQ(wrapped.message, "Failed to run keyword matcher: ValueError: bad");
  EXPECT_EQ(wrapped.backtrace, error.backtrace);

  // Raised by the interpreter's C code with no Python frame: nothing to show.
  Status bare = run_entry([](Entry&) -> Status {
    // Set from C with no Python frame on the stack, so there is no traceback to format.
    PyErr_SetString(PyExc_LookupError, "k");
    return fetch_error();
  });
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "LookupError: k");
  EXPECT_EQ(bare.error().backtrace, "");
}

// Runs Python statements in one entry; false when they raise.
bool run_python(const std::string& code) {
  return run_entry([&](Entry&) -> Status { return exec(code); }).ok();
}

TEST(Errors, BacktraceFormatterIsBoundOnce) {
  const std::string source = "def f():\n    raise KeyError('x')\nf()\n";
  // The first formatting, done before any patching.
  const Error before = raised_by(source, "<bound>");
  ASSERT_NE(before.backtrace, "");
  // Test code that patches the traceback module later changes nothing.
  ASSERT_TRUE(run_python(
      "import traceback\n"
      "traceback.kept = traceback.format_exception\n"
      "traceback.format_exception = lambda *a, **k: ['patched\\n']\n"));
  const Error after = raised_by(source, "<bound>");
  // Restored before the check so later tests see the real module even if the comparison fails.
  ASSERT_TRUE(run_python(
      "import traceback\n"
      "traceback.format_exception = traceback.kept\n"
      "del traceback.kept\n"));
  EXPECT_EQ(after.backtrace, before.backtrace);
}

TEST(Errors, FailureWithoutExceptionIsASystemError) {
  // Fetching with no exception pending yields this SystemError text instead of an empty error.
  std::string got = entry_error([](Entry&) -> Status { return fetch_error(); });
  EXPECT_EQ(got, "SystemError: attempted to fetch exception but none was set");
}

TEST(Entries, MissingFunctionIsAnAttributeError) {
  std::string got = entry_error([](Entry&) -> Status {
    return as_status(support::call_harness("no_such_function"));
  });
  // Only the type name at the start is checked.
  EXPECT_EQ(got.rfind("AttributeError: ", 0), 0u) << got;
}

TEST(Entries, HarnessIsCompiledOnceAndCleanupsAreFreshPerEntry) {
  auto cleanup_list_id = [] {
    // Each entry finds the cleanup list empty, then leaves an item in it that the next entry must
    // not see.
    Result<long long> id = run_entry([](Entry&) -> Result<long long> {
      Result<Ref> list = support::call_harness("_fixture_cleanups");
      if (!list) return std::move(list).error();
      EXPECT_EQ(PyList_Size(list->get()), 0);
      // Leave something behind: the next entry must not see it.
      PyList_Append(list->get(), Py_None);
      // The list's address is returned but never compared.
      return static_cast<long long>(reinterpret_cast<intptr_t>(list->get()));
    });
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  };
  cleanup_list_id();
  // Read after the first entry has compiled the harness; two more entries must not raise the
  // count.
  int compiled = harness_compile_count();
  cleanup_list_id();
  cleanup_list_id();
  EXPECT_EQ(compiled, 1);
  EXPECT_EQ(harness_compile_count(), 1);
}

TEST(Entries, WorkThreadsEachGetTheirOwnEntryState) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  // Eight threads each run 50 entries; an entry that finds another entry's leftover item fails
  // with "stale state" and is not counted.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 50; ++i) {
        Status s = run_entry([&](Entry&) -> Status {
          Result<Ref> list = support::call_harness("_fixture_cleanups");
          if (!list) return std::move(list).error();
          if (PyList_Size(list->get()) != 0) return Error("stale state");
          PyList_Append(list->get(), Py_None);
          return ok_status();
        });
        // Each thread writes only its own counter, so the counts need no lock.
        if (s) ++ok[t];
      }
    });
  }
  // Joined before the counters are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 50);
}

}  // namespace
}  // namespace vellorand::py
