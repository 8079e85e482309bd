// The functions that the executable offers the harness, through the real
// embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "python_support.h"
#include "runner/marker_sources.h"
#include "runner/namespace_version.h"
#include "runner/python.h"
#include "runner/registration_facts.h"
#include "test_support.h"

namespace vellorand::py {
namespace {

using support::entry_error;
using support::eval;

// Runs `statement` in the namespace `scope`.
Status run_in(PyObject* scope, const char* statement) {
  Ref done =
      Ref::steal(PyRun_String(statement, Py_file_input, scope, scope));
  if (!done) return fetch_error();
  return ok_status();
}

// The harness resolves paths through the executable's own realpath; it must
// agree with os.path.realpath on every kind of path, the ones the system
// cannot resolve included.
TEST(NativeModule, RealPathAgreesWithTheOsModule) {
  support::TempDir dir("vellorand-realpath");
  ASSERT_FALSE(dir.path().empty());
  std::string got = entry_error([&](Entry&) -> Status {
    Result<Ref> real_path = support::harness_attribute("_real_path");
    if (!real_path) return std::move(real_path).error();
    Ref cases = eval(
        "[(p, os.path.realpath(p)) for p in paths]",
        "import os\n"
        "root = os.path.realpath('" + dir.path().string() + "')\n"
        "os.mkdir(os.path.join(root, 'dir'))\n"
        "open(os.path.join(root, 'dir', 'f.py'), 'w').close()\n"
        "os.symlink(os.path.join(root, 'dir'), os.path.join(root, 'link'))\n"
        "os.symlink('loop', os.path.join(root, 'loop'))\n"
        "rel = os.path.relpath(root)\n"
        "paths = [rel + '/link/f.py', root + '/link/../dir/./f.py',\n"
        "         rel + '/missing/x.py', root + '/link/missing',\n"
        "         root + '/loop/f.py', '.', '', root + '//dir/']\n");
    if (!cases) return Error("cases not built");
    for (Py_ssize_t i = 0; i < PyList_Size(cases.get()); ++i) {
      PyObject* pair = PyList_GetItem(cases.get(), i);
      PyObject* path = PyTuple_GetItem(pair, 0);
      Result<Ref> resolved =
          Entry::call_object(real_path->get(), args(Ref::borrow(path)));
      if (!resolved) return std::move(resolved).error();
      EXPECT_EQ(PyObject_RichCompareBool(resolved->get(),
                                         PyTuple_GetItem(pair, 1), Py_EQ),
                1)
          << PyUnicode_AsUTF8(path);
    }
    return ok_status();
  });
  EXPECT_EQ(got, "ok");
}

// A module's namespace is known unchanged from its version alone, so every
// way of changing a dictionary must move it, and binding a name again to
// the object it holds may leave it.
TEST(NativeModule, NamespaceVersionMovesWithEveryChange) {
  std::string got = entry_error([&](Entry&) -> Status {
    Ref scope = eval("globals()", "d = {'a': 'text', 'b': 1}\nkept = d['a']\n");
    if (!scope) return Error("scope not built");
    PyObject* dict = PyDict_GetItemString(scope.get(), "d");
    // (statement, whether it changes the dictionary)
    const std::pair<const char*, bool> cases[] = {
        {"d['a'] = kept", false},
        {"d['a'] = ''.join(['te', 'xt'])", true},
        {"d['c'] = 3", true},
        {"del d['c']", true},
        {"d.setdefault('a', 0)", false},
        {"d.update(e=1)", true},
        {"d.pop('e')", true},
        {"d.popitem()", true},
        {"d.clear()", true},
        {"x = 1", false},
    };
    for (const auto& [statement, changes] : cases) {
      const std::optional<std::uint64_t> before = namespace_version(dict);
      if (Status run = run_in(scope.get(), statement); !run) {
        return run;
      }
      const std::optional<std::uint64_t> after = namespace_version(dict);
      if (!before || !after) {
        return Error(std::string("no version: ") + statement);
      }
      EXPECT_EQ(*before != *after, changes) << statement;
    }
    Ref not_a_dict = eval("[1]");
    EXPECT_FALSE(namespace_version(not_a_dict.get()));
    return ok_status();
  });
  EXPECT_EQ(got, "ok");
}

// Registration is skipped while the markers of a module's values are
// known unchanged: every way of setting, changing or dropping a marker must
// show, and changes that registration does not read should not.
TEST(NativeModule, MarkerSourcesSeeEveryWayOfMarking) {
  const char* const kSetUp =
      "import types\n"
      "def bare(): pass\n"
      "def counted(): pass\n"
      "counted.calls = 0\n"
      "def marked(): pass\n"
      "marked.__vellorand_hookimpl__ = {'name': 'h'}\n"
      "class Plain: pass\n"
      "class Base: pass\n"
      "class Derived(Base): pass\n"
      "class Holder: pass\n"
      "holder = Holder()\n"
      "module = types.ModuleType('m')\n"
      "values = [bare, counted, marked, Plain, Derived, holder, module,\n"
      "          1, 'text', [1], len]\n"
      // A key that a lookup of the implementation marker compares with,
      // and that runs `then` when it does. Objects of more than 512 bytes
      // come from the system's allocator, where a read after their
      // release shows under AddressSanitizer.
      "class Hostile:\n"
      "    def __init__(self, then):\n"
      "        self.then = then\n"
      "    def __hash__(self):\n"
      "        return hash('__vellorand_hookimpl__')\n"
      "    def __eq__(self, other):\n"
      "        self.then()\n"
      "        return False\n"
      "class Marker(dict):\n"
      "    __slots__ = tuple(f's{n}' for n in range(80))\n"
      "def dropping_spec(function):\n"
      "    return Hostile(lambda: function.__dict__.pop(\n"
      "        '__vellorand_hookspec__', None))\n"
      "def hostile_class():\n"
      "    bases = tuple(type(f'B{n}', (), {}) for n in range(70))\n"
      "    def rebase():\n"
      "        cls.__bases__ = (Plain,)\n"
      "    cls = type('Rebased', bases, {Hostile(rebase): 1})\n"
      "    return cls\n";
  // (statement, whether registration could now read another marker, what
  // the values hold besides when their markers are taken)
  struct Case {
    const char* statement;
    bool changes;
    const char* taken_with = "";
  };
  const Case cases[] = {
      {"pass", false},
      {"counted.calls += 1", false},
      {"bare.x = 1", true},
      {"bare.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"bare.__dict__['__vellorand_hookspec__'] = {}", true},
      {"bare.__dict__", true},  // an empty dictionary now stands in
      {"counted.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"counted.__dict__ = {'calls': 0}", true},
      {"marked.__vellorand_hookimpl__['tryfirst'] = True", true},
      {"marked.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"del marked.__vellorand_hookimpl__", true},
      {"marked.other = 1", false},
      {"Plain.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"Base.__vellorand_hookspec__ = {'name': 'h'}", true},
      {"Plain.other = 1", true},  // classes are known by their version
      {"holder.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"Holder.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"holder.other = 1", false},
      {"module.__vellorand_hookimpl__ = {'name': 'h'}", true},
      {"module.__getattr__ = lambda name: {'name': 'h'}", true},
      {"module.other = 1", false},
      {"module.__class__ = type('Sub', (types.ModuleType,), {})", true},
      // isinstance takes what answers a dictionary's class for one.
      {"class Claims:\n"
       "    __class__ = property(lambda self: dict)\n"
       "    def __getitem__(self, key):\n"
       "        return 'h'\n"
       "holder.__vellorand_hookimpl__ = Claims()",
       true},
      // A lookup drops the marker found by the lookup before it.
      {"counted.__vellorand_hookspec__ = Marker(name='h')\n"
       "counted.__dict__[dropping_spec(counted)] = 1",
       true},
      {"pass", true,
       "bare.__vellorand_hookspec__ = Marker(name='h')\n"
       "bare.__dict__[dropping_spec(bare)] = 1\n"},
      // A lookup gives the class other bases, which drops its method
      // resolution order while it is read.
      {"pass", false, "values.append(hostile_class())\n"},
  };
  std::string got = entry_error([&](Entry&) -> Status {
    for (const auto& [statement, changes, taken_with] : cases) {
      Ref scope = eval("globals()", std::string(kSetUp) + taken_with);
      if (!scope) return Error("scope not built");
      PyObject* values = PyDict_GetItemString(scope.get(), "values");
      Ref sources = Ref::steal(take_marker_sources(values));
      if (!sources) return fetch_error();
      if (sources.get() == Py_None && *taken_with) {
        // Nothing kept: every load registers again, as after a change.
        EXPECT_TRUE(changes) << taken_with;
        continue;
      }
      if (sources.get() == Py_None) {
        return Error(std::string("not taken: ") + statement);
      }
      // A value whose marker went while it was taken is changed at once.
      if (!*taken_with) {
        EXPECT_EQ(marker_sources_unchanged(sources.get()), 1) << statement;
      }
      if (Status run = run_in(scope.get(), statement); !run) {
        return run;
      }
      EXPECT_EQ(marker_sources_unchanged(sources.get()), changes ? 0 : 1)
          << statement;
    }
    // A marker of a dictionary subclass may answer otherwise at any time.
    Ref odd = eval("[f]",
                   "class Odd(dict): pass\n"
                   "def f(): pass\n"
                   "f.__vellorand_hookimpl__ = Odd(name='h')\n");
    if (!odd) return Error("odd not built");
    Ref none = Ref::steal(take_marker_sources(odd.get()));
    EXPECT_EQ(none.get(), Py_None);
    // An interrupt while an attribute hook runs goes through, at the take
    // and at a check; other failures only make the answer unknown.
    Ref scope = eval("globals()",
                     "class Reader:\n"
                     "    error = None\n"
                     "    def __getattr__(self, name):\n"
                     "        if self.error:\n"
                     "            raise self.error\n"
                     "        raise AttributeError(name)\n"
                     "reader = Reader()\n"
                     "values = [reader]\n");
    if (!scope) return Error("reader not built");
    PyObject* values = PyDict_GetItemString(scope.get(), "values");
    Ref sources = Ref::steal(take_marker_sources(values));
    if (!sources || sources.get() == Py_None) return Error("reader not taken");
    for (const char* error :
         {"ValueError", "KeyboardInterrupt", "SystemExit"}) {
      const std::string set = std::string("reader.error = ") + error;
      if (Status run = run_in(scope.get(), set.c_str()); !run) {
        return run;
      }
      const bool interrupt = std::string(error) != "ValueError";
      EXPECT_EQ(marker_sources_unchanged(sources.get()), interrupt ? -1 : 0)
          << error;
      Ref again = Ref::steal(take_marker_sources(values));
      EXPECT_EQ(again.get() == nullptr, interrupt) << error;
      EXPECT_EQ(PyErr_Occurred() != nullptr, interrupt) << error;
      PyErr_Clear();
    }
    return ok_status();
  });
  EXPECT_EQ(got, "ok");
}

// Implementations of one plugin are called in the order of their names: a
// record stands only while every implementation of the list carries the
// name it was put in order by, as the order key reads it.
TEST(NativeModule, OrderNamesSeeEveryRenaming) {
  const char* const kSetUp =
      "class Callable:\n"
      "    def __call__(self, item):\n"
      "        pass\n"
      "def function(item):\n"
      "    pass\n"
      "instance = Callable()\n"
      "instance.__name__ = 'instance'\n"
      "entries = [{'func': function}, {'func': instance}]\n";
  // (statement, whether the names changed)
  const std::pair<const char*, bool> cases[] = {
      {"pass", false},
      {"function.__qualname__ = 'other'", false},
      {"function.__name__ = 'function'", false},
      {"function.__name__ = 'renamed'", true},
      {"instance.__name__ = ''.join(['inst', 'ance'])", false},
      {"instance.__name__ = 'renamed'", true},
      {"del instance.__name__", true},
  };
  std::string got = entry_error([&](Entry&) -> Status {
    for (const auto& [statement, changes] : cases) {
      Ref scope = eval("globals()", kSetUp);
      if (!scope) return Error("scope not built");
      PyObject* entries = PyDict_GetItemString(scope.get(), "entries");
      Ref names = Ref::steal(take_order_names(entries));
      if (!names || !PyTuple_Check(names.get())) {
        return Error(std::string("no names: ") + statement);
      }
      Ref noted = Ref::steal(PyTuple_Pack(
          1, Ref::steal(PyTuple_Pack(2, entries, names.get())).get()));
      if (!noted) return fetch_error();
      EXPECT_EQ(order_names_unchanged(noted.get()), 1) << statement;
      if (Status run = run_in(scope.get(), statement); !run) {
        return run;
      }
      EXPECT_EQ(order_names_unchanged(noted.get()), changes ? 0 : 1)
          << statement;
      EXPECT_FALSE(PyErr_Occurred()) << statement;
    }
    return ok_status();
  });
  EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace vellorand::py
