// Paths that the records of one file's tests share.
#include <gtest/gtest.h>

#include <string>

#include "runner/shared_path.h"

namespace vellorand {
namespace {

// A copy shares the path of its source. Assigning a new Path to one holder gives that holder its
// own path and leaves the other holder's value as it was.
TEST(SharedPath, CopiesShareAndAssignmentReplacesForOneHolderOnly) {
  SharedPath a = Path("tests/test_a.py");
  SharedPath b = a;
  EXPECT_TRUE(b.shares_with(a));
  b = Path("tests/test_b.py");
  EXPECT_FALSE(b.shares_with(a));
  EXPECT_EQ(a.native(), "tests/test_a.py");
  EXPECT_EQ(b.native(), "tests/test_b.py");
}

// Equality compares the path values, against a SharedPath or a plain Path, so two holders can be
// equal whether or not they share.
TEST(SharedPath, EqualityIsThatOfThePaths) {
  const SharedPath a = Path("t/test_a.py");
  EXPECT_EQ(a, SharedPath(Path("t/test_a.py")));
  EXPECT_EQ(a, Path("t/test_a.py"));
  EXPECT_FALSE(a == SharedPath(Path("t/test_b.py")));
  // Separate copies of one path are equal without sharing.
  EXPECT_FALSE(a.shares_with(SharedPath(Path("t/test_a.py"))));
}

// A default holder has an empty path whose c_str is an empty string. One built from a std::string
// keeps its bytes unchanged and binds to a const Path&, so Path members such as filename work on
// it.
TEST(SharedPath, EmptyByDefaultAndKeepsBytesThatAreNotText) {
  const SharedPath none;
  EXPECT_TRUE(none.path().empty());
  EXPECT_STREQ(none.c_str(), "");
  const SharedPath raw = std::string("t/caf\xe9.py");
  EXPECT_EQ(raw.native(), "t/caf\xe9.py");
  const Path& as_path = raw;
  EXPECT_EQ(as_path.filename().native(), "caf\xe9.py");
}

}  // namespace
}  // namespace vellorand
