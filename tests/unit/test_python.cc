// Harness entries, conversions and error texts, through the real embedded
// interpreter.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "python_support.h"
#include "runner/python.h"
#include "test_support.h"

namespace vellorand::py {
namespace {

using support::entry_error;
using support::eval;

template <class T>
Status as_status(Result<T> r) {
  if (!r) return std::move(r).error();
  return ok_status();
}

TEST(Conversions, RefusedObjectsNameTheirTypeAndTarget) {
  struct Case {
    const char* code;
    const char* expr;
    const char* want;
    int kind;  // 0 flag, 1 text, 2 text list
  };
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
      {"", "['a', 1]",
       "TypeError: 'int' object cannot be converted to 'PyString'", 2},
      {"def f():\n  class Local: pass\n  return Local()", "[f()]",
       "TypeError: 'f.<locals>.Local' object cannot be converted to 'PyString'",
       2},
  };
  for (const Case& c : cases) {
    std::string got = entry_error([&](Entry&) -> Status {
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

TEST(Conversions, KeysComeFromTheDictionaryStorage) {
  std::string got = entry_error([&](Entry&) -> Status {
    Ref v = eval("D({'name': 'real'})",
                 "class D(dict):\n  def __getitem__(self, k): return 'fake'");
    Result<PyObject*> name = dict_key(v.get(), "name", "test");
    if (!name) return std::move(name).error();
    Result<std::string> s = to_text(*name);
    EXPECT_EQ(s ? *s : s.error().message, "real");
    return as_status(dict_key(v.get(), "marks", "test"));
  });
  EXPECT_NE(got.find("marks"), std::string::npos) << got;
}

TEST(Errors, ExceptionTextUsesQualifiedNameAndStr) {
  struct Case {
    const char* code;
    const char* want;
  };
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
    std::string got = entry_error([&](Entry&) -> Status {
      Ref globals = Ref::steal(PyDict_New());
      PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
      Ref r = Ref::steal(
          PyRun_String(c.code, Py_file_input, globals.get(), globals.get()));
      if (!r) return fetch_error();
      return ok_status();
    });
    EXPECT_EQ(got, c.want) << c.code;
  }
}

TEST(Errors, FailureWithoutExceptionIsASystemError) {
  std::string got = entry_error([](Entry&) -> Status { return fetch_error(); });
  EXPECT_EQ(got, "SystemError: attempted to fetch exception but none was set");
}

TEST(Entries, MissingFunctionIsAnAttributeError) {
  std::string got = entry_error([](Entry& e) -> Status {
    return as_status(e.call("no_such_function", args()));
  });
  EXPECT_EQ(got.rfind("AttributeError: ", 0), 0u) << got;
}

TEST(Entries, HarnessIsCompiledOnceAndCleanupsAreFreshPerEntry) {
  auto cleanup_list_id = [] {
    Result<long long> id = run_entry([](Entry& e) -> Result<long long> {
      Result<Ref> list = e.call("_fixture_cleanups", args());
      if (!list) return std::move(list).error();
      EXPECT_EQ(PyList_Size(list->get()), 0);
      // Leave something behind: the next entry must not see it.
      PyList_Append(list->get(), Py_None);
      return static_cast<long long>(reinterpret_cast<intptr_t>(list->get()));
    });
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  };
  cleanup_list_id();
  int compiled = harness_compile_count();
  cleanup_list_id();
  cleanup_list_id();
  EXPECT_EQ(compiled, 1);
  EXPECT_EQ(harness_compile_count(), 1);
}

TEST(Entries, WorkThreadsEachGetTheirOwnEntryState) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 50; ++i) {
        Status s = run_entry([&](Entry& e) -> Status {
          Result<Ref> list = e.call("_fixture_cleanups", args());
          if (!list) return std::move(list).error();
          if (PyList_Size(list->get()) != 0) return Error("stale state");
          PyList_Append(list->get(), Py_None);
          return ok_status();
        });
        if (s) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 50);
}

TEST(Dictionaries, ConfigurationKeysInOrder) {
  RunConfig c;
  c.k_expr = "a and b";
  c.maxfail = 0;
  c.jobs = 4;
  c.ignore = {Path("ok"), Path(std::string("bad\xff"))};
  c.ignore_glob = {"*.py"};
  c.capture = CaptureMode::TeeSys;
  c.verbose = 2;
  Result<std::string> reprs = run_entry([&](Entry&) -> Result<std::string> {
    Ref full = config_dict(c);
    Ref hook = ignore_hook_config_dict(c);
    Ref a = Ref::steal(PyObject_Repr(full.get()));
    Ref b = Ref::steal(PyObject_Repr(hook.get()));
    Result<std::string> sa = to_text(a.get());
    Result<std::string> sb = to_text(b.get());
    if (!sa || !sb) return Error("repr failed");
    return *sa + "\n" + *sb;
  });
  ASSERT_TRUE(reprs.ok());
  EXPECT_EQ(*reprs,
            "{'k_expr': 'a and b', 'm_expr': None, 'exitfirst': False, "
            "'maxfail': 0, 'jobs': 4, 'ignore': ['ok', 'bad\xEF\xBF\xBD'], "
            "'ignore_glob': ['*.py'], 'capture': 'TeeSys', 'collect_only': "
            "False, 'quiet': False, 'verbose': 2, 'strict': False, "
            "'strict_markers': False, 'strict_config': False}\n"
            "{'k_expr': 'a and b', 'm_expr': None, 'exitfirst': False, "
            "'maxfail': 0, 'jobs': 4, 'ignore_glob': ['*.py'], "
            "'collect_only': False, 'quiet': False, 'verbose': 2, 'strict': "
            "False, 'strict_markers': False, 'strict_config': False}");
}

TEST(Dictionaries, ItemsRoundTrip) {
  TestItem item{Path("t/test_a.py"), "test_x", "test_x[0]", {"slow"}, {"k"}};
  Result<TestItem> back = run_entry([&](Entry&) -> Result<TestItem> {
    Ref list = item_dicts({item});
    Result<std::vector<Ref>> dicts = to_dict_list(list.get(), "", "");
    if (!dicts) return std::move(dicts).error();
    return to_item((*dicts)[0].get());
  });
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->file, item.file);
  EXPECT_EQ(back->full_name, "test_x[0]");
  EXPECT_EQ(back->marks, item.marks);
  EXPECT_EQ(back->extra_keywords, item.extra_keywords);
}

}  // namespace
}  // namespace vellorand::py
