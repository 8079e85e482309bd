// The records' own texts.
#include <gtest/gtest.h>

#include "runner/types.h"

namespace vellorand {
namespace {

// Checks that capture_mode_name gives each of the four CaptureMode values as the exact text of its
// enumerator name.
TEST(Records, CaptureModeNames) {
  EXPECT_EQ(capture_mode_name(CaptureMode::Fd), "Fd");
  EXPECT_EQ(capture_mode_name(CaptureMode::Sys), "Sys");
  EXPECT_EQ(capture_mode_name(CaptureMode::No), "No");
  EXPECT_EQ(capture_mode_name(CaptureMode::TeeSys), "TeeSys");
}

}  // namespace
}  // namespace vellorand
