// The runner's frames folded out of the "Stack backtrace:" block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/backtrace_folding.h"

namespace vellorand::py {
namespace {

const std::string kHeader = "Traceback (most recent call last):\n";
const std::string kHarness = "  File \"vellorand_helper.py\", line 9, in run_test\n";
// Import machinery counts as the runner's only inside a run that the harness starts before the
// user's frame. After the user's frame it is kept.
const std::string kImport =
    "  File \"<frozen importlib._bootstrap>\", line 241, in "
    "_call_with_frames_removed\n";
const std::string kUser = "  File \"/t/test_a.py\", line 3, in test_a\n    f()\n";
const std::string kError = "KeyError: 'k'\n";

// A repeat line adds its count to the frame it follows. Two harness frames plus 40 repeats fold to
// "(42 frames of vellorand)".
std::string repeated(int times) {
  return "  [Previous line repeated " + std::to_string(times) +
         " more times]\n";
}

// Each case gives the elements one string per element, a frame's source line kept in its element,
// and the exact text expected. A run of two or more of the runner's frames becomes one count line.
// A single runner frame is counted too when a user's frame follows it. When only the runner's
// frames are there, the innermost is kept and only those before it are counted.
TEST(BacktraceFolding, RunsOfTheRunnersFramesBecomeOneLine) {
  struct Case {
    const char* what;
    std::vector<std::string> elements;
    std::string folded;
  };
  const std::string chained =
      "\nDuring handling of the above exception, another exception "
      "occurred:\n\n";
  // In the bounded case, the repeat count is too large for any integer type and comes out as
  // 10000000000.
  const Case cases[] = {
      {"no runner frames", {kHeader, kUser, kError},
       kHeader + kUser + kError},
      {"harness then import machinery then the user's file",
       {kHeader, kHarness, kHarness, kImport, kImport, kUser, kError},
       kHeader + "  (4 frames of vellorand)\n" + kUser + kError},
      {"one harness frame", {kHeader, kHarness, kUser, kError},
       kHeader + "  (1 frame of vellorand)\n" + kUser + kError},
      {"import machinery the user's code calls is kept",
       {kHeader, kUser, kImport, kError}, kHeader + kUser + kImport + kError},
      {"runs on both sides of the user's frame",
       {kHeader, kHarness, kUser, kHarness, kHarness, kError},
       kHeader + "  (1 frame of vellorand)\n" + kUser +
           "  (2 frames of vellorand)\n" + kError},
      {"only the runner's frames: the innermost stays",
       {kHeader, kHarness, kHarness, kHarness, kError},
       kHeader + "  (2 frames of vellorand)\n" + kHarness + kError},
      {"a single runner frame stays as it is", {kHeader, kHarness, kError},
       kHeader + kHarness + kError},
      {"repeated runner frames count",
       {kHeader, kHarness, kHarness, repeated(40), kUser, kError},
       kHeader + "  (42 frames of vellorand)\n" + kUser + kError},
      {"repeated user frames stay",
       {kHeader, kUser, repeated(7), kError},
       kHeader + kUser + repeated(7) + kError},
      {"each part of a chain on its own",
       {kHeader, kHarness, kError, chained, kHeader, kHarness, kHarness, kUser,
        kError},
       kHeader + kHarness + kError + chained + kHeader +
           "  (2 frames of vellorand)\n" + kUser + kError},
      {"a count too large to be true is bounded",
       {kHeader, kHarness, "  [Previous line repeated 99999999999999999999999 "
                           "more times]\n", kUser, kError},
       kHeader + "  (10000000000 frames of vellorand)\n" + kUser + kError},
  };
  // The case's description is streamed into each failure, so the report names the case that broke.
  for (const Case& c : cases) {
    EXPECT_EQ(fold_runner_frames(c.elements), c.folded) << c.what;
  }
}

}  // namespace
}  // namespace vellorand::py
