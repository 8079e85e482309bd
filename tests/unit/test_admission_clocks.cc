// The machine's clocks as an admission reads them: each slot's processor
// time is its own thread's, exact while that thread runs elsewhere, and a
// slot's thread is told runnable only while it is on a processor or ready
// for one. Measured in processor time, not wall time, so that a busy
// machine cannot change the outcome.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "runner/admission_clocks.h"
#include "runner/thread_pool.h"

namespace vellorand {
namespace {

using namespace std::chrono_literals;

std::int64_t own_processor_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Keeps the calling thread on the processor for `nanoseconds` of its own
// processor time.
void compute(std::int64_t nanoseconds) {
  const std::int64_t until = own_processor_time() + nanoseconds;
  while (own_processor_time() < until) {
  }
}

// Whether `condition` holds within a generous time, looked at often.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr std::int64_t kSpell = 20'000'000;  // 20 ms of processor time

TEST(ThreadClocks, ASlotReadsTheProcessorTimeAndStateOfItsOwnThread) {
  ThreadClocks clocks(2);
  std::mutex mutex;
  std::condition_variable changed;
  enum class Step { start, bound, go, computed, done } step = Step::start;
  std::atomic<bool> spin{false};
  auto set = [&](Step next) {
    {
      std::lock_guard lock(mutex);
      step = next;
    }
    changed.notify_all();
  };
  auto await = [&](Step wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step == wanted; });
  };

  // The watched thread and the watcher are pool workers, so that their
  // threads are made as the pool's own are.
  std::atomic<int> turn{0};
  ASSERT_TRUE(run_on_workers(2, [&] {
    if (turn++ == 0) {
      clocks.bind(0);
      // A second bind of the same slot changes nothing.
      clocks.bind(0);
      set(Step::bound);
      await(Step::go);
      compute(kSpell);
      spin = true;
      while (spin.load()) {
      }
      set(Step::computed);
      await(Step::done);
      return;
    }
    await(Step::bound);
    const std::int64_t at_start = clocks.processor_time(0);
    set(Step::go);
    // On the processor: counted while it runs, and told runnable.
    EXPECT_TRUE(eventually([&] { return spin.load(); }));
    EXPECT_TRUE(clocks.runnable(0));
    EXPECT_GE(clocks.processor_time(0) - at_start, kSpell);
    spin = false;
    await(Step::computed);
    // Blocked: not runnable once asleep, and the time of other threads,
    // this one's included, is none of its own.
    EXPECT_TRUE(eventually([&] { return !clocks.runnable(0); }));
    const std::int64_t asleep = clocks.processor_time(0);
    compute(kSpell);
    EXPECT_LT(clocks.processor_time(0) - asleep, kSpell / 4);
    set(Step::done);
  }).ok());
}

TEST(ThreadClocks, AnUnboundSlotTellsNothing) {
  ThreadClocks clocks(2);
  clocks.bind(0);
  EXPECT_EQ(clocks.processor_time(1), -1);
  EXPECT_FALSE(clocks.runnable(1));
  EXPECT_GE(clocks.processor_time(0), 0);
}

}  // namespace
}  // namespace vellorand
