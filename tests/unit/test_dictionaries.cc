// The dictionaries that cross into the harness and back, through the real
// embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_support.h"
#include "runner/dictionaries.h"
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

TEST(Dictionaries, KeysComeFromTheDictionaryStorage) {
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
