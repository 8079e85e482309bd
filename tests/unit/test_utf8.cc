// The forms in which texts that need not be UTF-8 are shown.
#include <gtest/gtest.h>

#include <string>

#include "runner/utf8.h"

namespace vellorand::utf8 {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", r},
      {"a\xe2\x82z", "a" + r + "z"},        // truncated sequence: one
      {"\xf0\x9f\x98", r},                  // truncated at the end: one
      {"\xe0\x80\x80", r + r + r},          // overlong: lead and each byte
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xc3(", r + "("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.bytes), c.shown);
  }
}

}  // namespace
}  // namespace vellorand::utf8
