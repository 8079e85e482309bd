// Similar names for the tips of usage errors.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "similar.h"

namespace vellorand::cli {
namespace {

TEST(Similarity, JaroScores) {
  EXPECT_DOUBLE_EQ(jaro("json", "json"), 1.0);
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
  // Three matches, no transpositions.
  EXPECT_DOUBLE_EQ(jaro("jsn", "json"), (1.0 + 3.0 / 4.0 + 1.0) / 3.0);
  // The classic pair: six matches, one transposition.
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.9444, 1e-4);
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.7667, 1e-4);
}

TEST(Similarity, KeepsAboveThresholdInAscendingOrder) {
  EXPECT_EQ(similar_names("verbos", {"verbose", "json", "version"}),
            (std::vector<std::string_view>{"version", "verbose"}));
  // Both score the same for "xy"; the later one goes last.
  EXPECT_EQ(similar_names("xy", {"xyz1", "xyz2"}),
            (std::vector<std::string_view>{"xyz1", "xyz2"}));
  EXPECT_TRUE(similar_names("more", {"list", "help"}).empty());
}

}  // namespace
}  // namespace vellorand::cli
