/*
 * Checks two path rules: path_has_prefix, which compares whole components after folding doubled
 * slashes, trailing slashes and inner '.' components, and IgnorePaths::drops, which tries relative
 * ignore paths on the part of a walked path below the root and absolute ones on the whole walked
 * path.
 */
#include <gtest/gtest.h>

#include "runner/ignore_paths.h"

namespace vellorand {
namespace {

// One row: path, candidate prefix, and whether the prefix covers the path.
struct PrefixCase {
  const char* path;
  const char* prefix;
  bool has_prefix;
};

class PathPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PathPrefix, ComparesWholeNormalisedComponents) {
  const PrefixCase& c = GetParam();
  EXPECT_EQ(path_has_prefix(c.path, c.prefix), c.has_prefix)
      << "path " << c.path << " prefix " << c.prefix;
}

// 'slow' covers 'slow' and 'slow/test_x.py' but not 'slowness/...' or 'slow.py'. A leading './' or
// '/' is part of the path, so './tests' and 'tests' differ and '/tmp/t' never covers 'tmp/t/x.py'.
// '..' is compared as text, so 'a/..' covers 'a/../b.py' but not 'b.py'. An empty prefix covers
// nothing, not even the empty path.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathPrefix,
    ::testing::Values(PrefixCase{"slow/test_x.py", "slow", true},
                      PrefixCase{"slow", "slow", true},
                      PrefixCase{"slowness/test_x.py", "slow", false},
                      PrefixCase{"slow.py", "slow", false},
                      PrefixCase{"slow/test_x.py", "slow/", true},
                      PrefixCase{"slow/test_x.py", "slow//", true},
                      PrefixCase{"a/b/c.py", "a//b", true},
                      PrefixCase{"a/b/c.py", "a/./b", true},
                      PrefixCase{"a/b/c.py", "a/b/c.py/", true},
                      PrefixCase{"a/b", "a/b/c", false},
                      PrefixCase{"tests/slow/test_x.py", "./tests/slow", false},
                      PrefixCase{"./tests/x.py", "./tests", true},
                      PrefixCase{"./tests/x.py", "tests", false},
                      PrefixCase{"./tests/x.py", ".", true},
                      PrefixCase{"tests/x.py", ".", false},
                      PrefixCase{"a/../b.py", "a/..", true},
                      PrefixCase{"b.py", "a/..", false},
                      PrefixCase{"/tmp/t/x.py", "/tmp/t", true},
                      PrefixCase{"/tmp/t/x.py", "//tmp//t/", true},
                      PrefixCase{"/tmp/t/x.py", "/", true},
                      PrefixCase{"/tmp/t/x.py", "tmp/t", false},
                      PrefixCase{"tmp/t/x.py", "/tmp/t", false},
                      PrefixCase{"x.py", "", false}, PrefixCase{"", "", false},
                      PrefixCase{"", "x", false}));

TEST(IgnorePathsTest, RelativePathsCountFromTheRootAbsoluteOnesWhole) {
  // drops takes the walked path first and the part below the root second; 'slow' is a relative
  // rule and '/abs/tree/skip' an absolute one.
  const IgnorePaths ignore({Path("slow"), Path("/abs/tree/skip")});
  // Relative ignore paths look at the part below the root only.
  EXPECT_TRUE(ignore.drops("tests/slow/test_x.py", "slow/test_x.py"));
  // Kept even though the walked path starts with 'slow', because the relative rule reads only
  // 'test_x.py'.
  EXPECT_FALSE(ignore.drops("slow/test_x.py", "test_x.py"));
  // A root that names a file has no part below it.
  EXPECT_FALSE(ignore.drops("slow/test_x.py", ""));
  // Absolute ones look at the whole walked path.
  EXPECT_TRUE(ignore.drops("/abs/tree/skip/test_a.py", "skip/test_a.py"));
  EXPECT_TRUE(ignore.drops("/abs/tree/skip", ""));
  EXPECT_FALSE(ignore.drops("tree/skip/test_a.py", "skip/test_a.py"));
  EXPECT_FALSE(ignore.drops("/abs/tree/keep/test_a.py", "keep/test_a.py"));
}

}  // namespace
}  // namespace vellorand
