// What the listings make of the harness's answers, through the real embedded
// interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_support.h"
#include "runner/listings.h"
#include "runner/python.h"
#include "test_support.h"

namespace vellorand {
namespace {

// Runs Python source in a fresh namespace, in one harness entry.
Status run_python(const std::string& source) {
  // Wraps support::exec in its own run_entry, so callers get a Status without opening an entry
  // themselves.
  return py::run_entry(
      [&](py::Entry&) -> Status { return support::exec(source); });
}

// Puts a stand-in for the harness function `name` in place that returns the
// Python expression `answer`; the original comes back when the guard dies.
class StandIn {
 public:
  // answer is spliced into the source as the replacement's return expression, evaluated on each
  // call; it may use SubList, StorageOnly, whose item lookup always raises KeyError, and fail,
  // which raises its argument.
  StandIn(std::string name, const std::string& answer)
      : name_(std::move(name)) {
    // Saving getattr(original, 'original', original) keeps the first function even when
    // replacements stack, so restoring never puts back another replacement.
    Status done = run_python(
        "import vellorand_helper as h\n"
        "class SubList(list): pass\n"
        "class StorageOnly(dict):\n"
        "    def __getitem__(self, key): raise KeyError(key)\n"
        "def fail(error): raise error\n"
        "original = getattr(h, '" + name_ + "')\n"
        "def stand_in(*args): return " + answer + "\n"
        "stand_in.original = getattr(original, 'original', original)\n"
        "setattr(h, '" + name_ + "', stand_in)\n");
    EXPECT_TRUE(done.ok()) << done.error().message;
  }
  // Puts back the function saved on the current attribute, or sets the attribute to itself when
  // nothing was saved.
  ~StandIn() {
    Status done = run_python(
        "import vellorand_helper as h\n"
        "current = getattr(h, '" + name_ + "')\n"
        "setattr(h, '" + name_ + "', getattr(current, 'original', current))\n");
    EXPECT_TRUE(done.ok()) << done.error().message;
  }
  // Copies are refused, so each replacement is restored by exactly one destructor.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  std::string name_;
};

// Yields 'ok' on success and the error message otherwise, so both outcomes compare in one table
// column.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "ok" : result.error().message;
}

struct AnswerCase {
  const char* answer;
  const char* error;  // "ok" when the listing succeeds
};

// The answer must be a sequence of texts: a bare string, a set or a non-text element is refused
// with the converter's message, and an exception raised in the harness comes through as its type
// and message. The accepted tuple shows sorting, kept duplicates and dropped '_' names: ('b',
// '_a', 'a', 'b') gives a, b, b.
TEST(ListingAnswers, FixtureNamesAreASequenceOfTexts) {
  const AnswerCase cases[] = {
      {"'alpha'", "TypeError: Can't extract `str` to `Vec`"},
      {"{'alpha'}", "TypeError: 'set' object cannot be converted to 'Sequence'"},
      {"['alpha', 1]",
       "TypeError: 'int' object cannot be converted to 'PyString'"},
      {"fail(LookupError('gone'))", "LookupError: gone"},
      {"('b', '_a', 'a', 'b')", "ok"},
  };
  RunConfig config;
  for (const AnswerCase& c : cases) {
    StandIn stand_in("list_fixtures", c.answer);
    auto names = list_fixtures(Path("test_any.py"), config);
    EXPECT_EQ(error_of(names), c.error) << c.answer;
    if (names) {
      EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "b"}));
    }
  }
}

TEST(ListingAnswers, FixturesPerTestIsAListOfDictionaries) {
  // Each failing case breaks one layer: a tuple where a list is expected, an entry that is not a
  // dict, a missing key, a text for the fixture list, a name that is not text. The accepted case
  // shows list and dict subclasses pass, keys are read without item lookup since StorageOnly
  // refuses it, and extra keys are ignored.
  const AnswerCase cases[] = {
      {"({'name': 't', 'fixtures': []},)",
       "Python fixtures_per_test returned unexpected value: 'tuple' object "
       "cannot be converted to 'PyList'"},
      {"[{'name': 't', 'fixtures': []}, ['t']]",
       "Python fixtures_per_test entry was not a dict: 'list' object cannot "
       "be converted to 'PyDict'"},
      {"[{'name': 't'}]",
       "KeyError: missing key 'fixtures' in fixtures-per-test dictionary"},
      {"[{'name': 't', 'fixtures': 'tmp_path'}]",
       "TypeError: Can't extract `str` to `Vec`"},
      {"[{'name': None, 'fixtures': []}]",
       "TypeError: 'NoneType' object cannot be converted to 'PyString'"},
      {"fail(ValueError('bad file'))", "ValueError: bad file"},
      {"SubList([StorageOnly(name='t', fixtures=('_p', 'b', 'a'), x=1), "
       "{'name': 't', 'fixtures': []}])",
       "ok"},
  };
  RunConfig config;
  for (const AnswerCase& c : cases) {
    StandIn stand_in("fixtures_per_test", c.answer);
    auto usages = list_fixtures_per_test(Path("test_any.py"), config);
    EXPECT_EQ(error_of(usages), c.error) << c.answer;
    if (!usages) continue;
    // Harness order and fixture order stand; only private names go.
    ASSERT_EQ(usages->size(), 2u);
    EXPECT_EQ((*usages)[0].test, "t");
    // ('_p', 'b', 'a') gives b, a: unlike list_fixtures above, no sorting happens here.
    EXPECT_EQ((*usages)[0].fixtures, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ((*usages)[1].test, "t");
    EXPECT_TRUE((*usages)[1].fixtures.empty());
  }
}

}  // namespace
}  // namespace vellorand
