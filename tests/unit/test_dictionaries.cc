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

using support::as_status;
using support::entry_error;
using support::eval;

// D's __getitem__ answers 'fake' for every key. Getting 'real' shows that dict_key reads the
// dictionary's own storage. The missing "marks" key must become an error whose message names it.
TEST(Dictionaries, KeysComeFromTheDictionaryStorage) {
  std::string got = entry_error([&](Entry&) -> Status {
    Ref v = eval("D({'name': 'real'})",
                 "class D(dict):\n  def __getitem__(self, k): return 'fake'");
    Result<PyObject*> name = dict_key(v.get(), "name", "test");
    // On failure, the error is returned as the entry's Status, and entry_error yields its message.
    if (!name) return std::move(name).error();
    Result<std::string> s = to_text(*name);
    EXPECT_EQ(s ? *s : s.error().message, "real");
    return as_status(dict_key(v.get(), "marks", "test"));
  });
  EXPECT_NE(got.find("marks"), std::string::npos) << got;
}

// The expected reprs fix the key order. The hook's dictionary drops 'ignore' and 'capture'.
// maxfail 0 stays 0 and not None. verbose keeps its count. An ignore path with an invalid byte
// comes out with the bytes shown instead.
TEST(Dictionaries, ConfigurationKeysInOrder) {
  RunConfig c;
  c.k_expr = "a and b";
  c.maxfail = 0;
  c.jobs = 4;
  c.ignore = {Path("ok"), Path(std::string("bad\xff"))};
  c.ignore_glob = {"*.py"};
  c.capture = CaptureMode::TeeSys;
  c.verbose = 2;
  // The reprs are taken inside the entry and carried out as one string, so the comparison runs
  // after the entry ends.
  Result<std::string> reprs = run_entry([&](Entry&) -> Result<std::string> {
    Ref full = config_dict(c);
    Ref hook = ignore_hook_config_dict(c);
    Ref a = Ref::steal(PyObject_Repr(full.get()));
    Ref b = Ref::steal(PyObject_Repr(hook.get()));
    Result<std::string> sa = to_text(a.get());
    Result<std::string> sb = to_text(b.get());
    // Either repr failing gives one error, which the ok() check above reports.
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
  // The aggregate fills file, name, full_name, marks and extra_keywords in that order. full_name
  // differs from name, so the check shows it is carried separately.
  TestItem item{Path("t/test_a.py"), "test_x", "test_x[0]", {"slow"}, {"k"}};
  Result<TestItem> back = run_entry([&](Entry&) -> Result<TestItem> {
    Ref list = item_dicts(std::vector<TestItem>{item});
    Result<std::vector<Ref>> dicts = to_dict_list(list.get(), "", "");
    if (!dicts) return std::move(dicts).error();
    // A fresh FilePaths for each read, so path sharing starts empty.
    FilePaths paths;
    return to_item((*dicts)[0].get(), paths);
  });
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->file, item.file);
  EXPECT_EQ(back->full_name, "test_x[0]");
  EXPECT_EQ(back->marks, item.marks);
  EXPECT_EQ(back->extra_keywords, item.extra_keywords);
}

// The dictionaries of a file's tests hold one text of its path, and one
// text for a name that is also the full name or an extra keyword; another
// file gets its own.
TEST(Dictionaries, ItemsOfOneFileShareTheirPathText) {
  const SharedPath a = Path("t/test_a.py");
  const std::vector<TestItem> items = {
      {a, "test_x", "test_x", {}, {"test_x", "other"}},
      {a, "test_y", "Case.test_y", {}, {}},
      {Path("t/test_b.py"), "test_z", "test_z", {}, {}}};
  std::string got = entry_error([&](Entry&) -> Status {
    Ref list = item_dicts(items);
    if (!list) return fetch_error();
    PyObject* dicts[3];
    // PyList_GET_ITEM returns borrowed references without a bounds check. The list must hold these
    // three items.
    for (int i = 0; i < 3; ++i) dicts[i] = PyList_GET_ITEM(list.get(), i);
    auto key = [](PyObject* dict, const char* name) {
      // PyDict_GetItemString returns a borrowed reference or null, so equal pointers below mean
      // the very same string object.
      return PyDict_GetItemString(dict, name);
    };
    EXPECT_EQ(key(dicts[0], "file"), key(dicts[1], "file"));
    EXPECT_NE(key(dicts[1], "file"), key(dicts[2], "file"));
    EXPECT_EQ(key(dicts[0], "name"), key(dicts[0], "full_name"));
    PyObject* extra = key(dicts[0], "extra_keywords");
    // The extra keyword "test_x" equals both name and full_name, so it is that same object.
    EXPECT_EQ(PyList_GET_ITEM(extra, 0), key(dicts[0], "full_name"));
    Result<std::vector<std::string>> texts = to_text_list(extra);
    EXPECT_EQ(texts ? *texts : std::vector<std::string>{},
              (std::vector<std::string>{"test_x", "other"}));
    Result<std::string> name = to_text(key(dicts[1], "name"));
    EXPECT_EQ(name ? *name : name.error().message, "test_y");
    Result<std::string> file = to_text(key(dicts[2], "file"));
    EXPECT_EQ(file ? *file : file.error().message, "t/test_b.py");
    return ok_status();
  });
  EXPECT_EQ(got, "ok");
}

// Items read back share one path per file text, also where the files
// interleave.
TEST(Dictionaries, ItemsReadBackShareThePathOfTheirFile) {
  std::vector<TestItem> back;
  std::string got = entry_error([&](Entry&) -> Status {
    // The second path is built by concatenation, a separate string object with the same text. The
    // fourth returns to test_a after test_b. The last is empty.
    Ref list = eval(
        "[dict(file=f, name='t', full_name='t', marks=[], extra_keywords=[])"
        " for f in ('/s/test_a.py', '/s/' + 'test_a.py', '/s/test_b.py',"
        " '/s/test_a.py', '')]");
    FilePaths paths;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
      Result<TestItem> item = to_item(PyList_GET_ITEM(list.get(), i), paths);
      if (!item) return std::move(item).error();
      back.push_back(std::move(*item));
    }
    return ok_status();
  });
  ASSERT_EQ(got, "ok");
  ASSERT_EQ(back.size(), 5u);
  // Sharing follows the text, not object identity: entries one and four share with entry zero, and
  // test_b gets its own.
  EXPECT_TRUE(back[1].file.shares_with(back[0].file));
  EXPECT_FALSE(back[2].file.shares_with(back[1].file));
  EXPECT_TRUE(back[3].file.shares_with(back[0].file));
  EXPECT_EQ(back[1].file.native(), "/s/test_a.py");
  EXPECT_EQ(back[2].file.native(), "/s/test_b.py");
  // An empty file text reads back as an empty path instead of failing.
  EXPECT_EQ(back[4].file.native(), "");
}

}  // namespace
}  // namespace vellorand::py
