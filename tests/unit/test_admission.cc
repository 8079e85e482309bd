// Which parallel workers may start a test: at once when nothing else runs
// or everything running is older than the patience; otherwise after
// waiting, one waiter at a time. Waiters run on pool workers, so that the
// threads of these tests are made as the pool's own are.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runner/admission.h"
#include "runner/thread_pool.h"

namespace vellorand {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Admission, StartsAloneButNotBesideAYoungTest) {
  Admission admission(3, hours(1));
  EXPECT_TRUE(admission.try_start(0));
  EXPECT_FALSE(admission.try_start(1));
  // Going from one test to the next, a worker keeps its place.
  EXPECT_TRUE(admission.try_start(0));
  EXPECT_FALSE(admission.try_start(2));
  admission.finish(0);
  EXPECT_TRUE(admission.try_start(2));
  // Worker 0 left for good; finishing twice changes nothing.
  admission.finish(0);
  EXPECT_FALSE(admission.try_start(1));
}

TEST(Admission, AWorkerThatMayNotGoOnStopsRunning) {
  Admission admission(2, hours(1));
  EXPECT_TRUE(admission.try_start(0));
  admission.finish(0);
  EXPECT_TRUE(admission.try_start(1));
  // Worker 0 comes back while 1 is young: refused, and it runs nothing.
  EXPECT_FALSE(admission.try_start(0));
  admission.finish(1);
  EXPECT_TRUE(admission.try_start(0));
}

TEST(Admission, EveryoneStartsBesideTestsOlderThanThePatience) {
  Admission admission(4, milliseconds(0));
  for (std::size_t slot = 0; slot < 4; ++slot) {
    EXPECT_TRUE(admission.try_start(slot)) << slot;
  }
}

TEST(Admission, AWaiterGoesInWhenTheRunningTestEnds) {
  Admission admission(2, hours(1));
  ASSERT_TRUE(admission.try_start(0));
  std::atomic<bool> in{false};
  std::atomic<int> turn{0};
  ASSERT_TRUE(run_on_workers(2, [&] {
    if (turn++ == 0) {
      admission.wait_to_start(1);
      in = true;
    } else {
      // Most likely after the waiter blocked; either order must work.
      std::this_thread::sleep_for(milliseconds(20));
      admission.finish(0);
    }
  }).ok());
  EXPECT_TRUE(in.load());
  EXPECT_FALSE(admission.try_start(0));
}

TEST(Admission, AWaiterGoesInOnceTheRunningTestIsOldEnough) {
  // Nothing ends: the waiter is let in by the clock alone.
  Admission admission(2, milliseconds(20));
  ASSERT_TRUE(admission.try_start(0));
  EXPECT_TRUE(
      run_on_workers(1, [&] { admission.wait_to_start(1); }).ok());
}

}  // namespace
}  // namespace vellorand
