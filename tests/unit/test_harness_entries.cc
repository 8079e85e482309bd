// The functions that the driver calls in the harness: the driver's list of
// them and the harness's own tuple name the same ones, and each is a
// function of the embedded harness that takes the arguments the driver
// passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_support.h"
#include "runner/harness_entries.h"
#include "runner/python.h"

namespace vellorand::py {
namespace {

using support::entry_error;
using support::eval;

// Compares harness::kAll with the harness's _DRIVER_ENTRIES element by element, so a name added,
// dropped or moved on either side fails.
TEST(HarnessEntries, TheDriverAndTheHarnessNameTheSameFunctions) {
  std::vector<std::string> declared;
  for (const harness::Named& function : harness::kAll) {
    declared.push_back(function.name);
  }
  Result<std::vector<std::string>> listed =
      run_entry([](Entry&) -> Result<std::vector<std::string>> {
        Result<Ref> entries = support::harness_attribute("_DRIVER_ENTRIES");
        if (!entries) return std::move(entries).error();
        return to_text_list(entries->get());
      });
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(*listed, declared);
}

TEST(HarnessEntries, EachTakesAsManyArgumentsAsTheDriverPasses) {
  for (const harness::Named& function : harness::kAll) {
    std::string got = entry_error([&](Entry&) -> Status {
      Result<Ref> found = support::harness_attribute(function.name);
      if (!found) return std::move(found).error();
      // takes_exactly binds count None arguments, which must succeed, then count + 1, which must
      // fail; for example f(a, b=None) checked with count 1 accepts both and yields 'takes more
      // than 1 arguments'.
      Ref check = eval(
          "takes_exactly",
          "import inspect\n"
          "def takes_exactly(function, count):\n"
          "    if not callable(function):\n"
          "        return 'not callable'\n"
          "    signature = inspect.signature(function)\n"
          "    try:\n"
          "        signature.bind(*[None] * count)\n"
          "    except TypeError as error:\n"
          "        return f'{count} arguments refused: {error}'\n"
          "    try:\n"
          "        signature.bind(*[None] * (count + 1))\n"
          "    except TypeError:\n"
          "        return 'ok'\n"
          "    return f'takes more than {count} arguments'\n");
      if (!check) return Error("the check could not be made");
      Result<Ref> verdict = Entry::call_object(
          check.get(), args(Ref::borrow(found->get()), count(function.arity)));
      if (!verdict) return std::move(verdict).error();
      Result<std::string> text = to_text(verdict->get());
      if (!text) return std::move(text).error();
      // Only the text 'ok' passes; any other verdict becomes the error that entry_error returns,
      // so the EXPECT below shows it next to the function's name.
      return *text == "ok" ? ok_status() : Error(*text);
    });
    EXPECT_EQ(got, "ok") << function.name;
  }
}

}  // namespace
}  // namespace vellorand::py
