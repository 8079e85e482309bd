// Which parallel workers may start a test: at once when nothing else runs,
// beside tests that have run for the patience mostly off the processor, and
// otherwise after waiting, one waiter at a time. Waiters run on pool workers, so that the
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
  Admission admission(3, hours(1), milliseconds(1));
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

TEST(Admission, AWorkerBackFromWaitingIsRefusedBesideAYoungTest) {
  Admission admission(2, hours(1), milliseconds(1));
  EXPECT_TRUE(admission.try_start(0));
  admission.finish(0);
  EXPECT_TRUE(admission.try_start(1));
  // Worker 0 comes back while 1 is young: refused, and it runs nothing.
  EXPECT_FALSE(admission.try_start(0));
  admission.finish(1);
  EXPECT_TRUE(admission.try_start(0));
}

TEST(Admission, AWaiterGoesInWhenTheRunningTestEnds) {
  Admission admission(2, hours(1), milliseconds(1));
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

TEST(Admission, ATestThatWaitsIsJoinedAndBothGoOn) {
  // Slot 0 runs a test that sleeps: once it is past the patience, mostly
  // off the processor, a waiter joins it without its ending, and each of
  // the two may then go on to its next test beside the other.
  Admission admission(2, milliseconds(1), milliseconds(1));
  std::atomic<int> turn{0};
  std::atomic<bool> first_started{false}, first_done{false};
  std::atomic<bool> joined_early{false}, first_goes_on{false},
      second_goes_on{false};
  ASSERT_TRUE(run_on_workers(2, [&] {
    if (turn++ == 0) {
      if (!admission.try_start(0)) return;
      first_started = true;
      std::this_thread::sleep_for(milliseconds(300));
      first_goes_on = admission.try_start(0);
      admission.finish(0);
      first_done = true;
    } else {
      while (!first_started) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(milliseconds(20));
      admission.wait_to_start(1);
      joined_early = !first_done;
      second_goes_on = admission.try_start(1);
      std::this_thread::sleep_for(milliseconds(500));
      admission.finish(1);
    }
  }).ok());
  EXPECT_TRUE(joined_early.load());
  EXPECT_TRUE(second_goes_on.load());
  EXPECT_TRUE(first_goes_on.load());
}

}  // namespace
}  // namespace vellorand
