// The functions that the executable offers the harness, through the real
// embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "python_support.h"
#include "runner/python.h"
#include "test_support.h"

namespace vellorand::py {
namespace {

using support::entry_error;
using support::eval;

// The harness resolves paths through the executable's own realpath; it must
// agree with os.path.realpath on every kind of path, the ones the system
// cannot resolve included.
TEST(NativeModule, RealPathAgreesWithTheOsModule) {
  support::TempDir dir("vellorand-realpath");
  ASSERT_FALSE(dir.path().empty());
  std::string got = entry_error([&](Entry& e) -> Status {
    Result<Ref> real_path = e.lookup("_real_path");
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

}  // namespace
}  // namespace vellorand::py
