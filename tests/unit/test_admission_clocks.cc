// The interpreter lock as an admission measures it: a take waits as long as
// another thread keeps the lock, whether that thread computes in Python or
// sits in a call that keeps the lock (as a holder kept off the processor
// would), and not at all while the other thread works without it. And each
// slot's processor time is its own thread's, exact while that thread runs
// elsewhere, and a slot's thread is told runnable only while it is on a
// processor or ready for one.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "python_support.h"
#include "runner/admission_clocks.h"
#include "runner/python.h"
#include "runner/thread_pool.h"

namespace vellorand {
namespace {

using namespace std::chrono_literals;

// Runs `holder` on one pool worker and, once it has signalled `ready`,
// measures one take of the lock on another.
AdmissionClocks::Clock::duration wait_beside(
    const std::function<void(std::atomic<bool>& ready)>& holder) {
  // The interpreter starts on this thread, as in a run.
  { py::Gil started; }
  LockClocks clocks(1);
  std::atomic<bool> ready{false};
  AdmissionClocks::Clock::duration waited{};
  std::atomic<int> turn{0};
  EXPECT_TRUE(run_on_workers(2, [&] {
    if (turn++ == 0) {
      holder(ready);
      return;
    }
    while (!ready.load()) std::this_thread::sleep_for(100us);
    waited = clocks.lock_wait();
  }).ok());
  return waited;
}

TEST(LockClocks, ATakeWaitsForAHolderInALongCall) {
  // However long the holder is away from the processor, it holds the lock.
  const auto waited = wait_beside([](std::atomic<bool>& ready) {
    py::Gil gil;
    ready = true;
    std::this_thread::sleep_for(200ms);
  });
  EXPECT_GE(waited, 100ms);
}

TEST(LockClocks, ATakeWaitsForAThreadComputingInPython) {
  // The holder gives the lock up only at its switch interval.
  const auto waited = wait_beside([](std::atomic<bool>& ready) {
    py::Gil gil;
    ready = true;
    ASSERT_TRUE(support::exec("import time\n"
                              "end = time.monotonic() + 0.3\n"
                              "while time.monotonic() < end:\n"
                              "    pass\n")
                    .ok());
  });
  EXPECT_GE(waited, 4ms);
}

TEST(LockClocks, ATakeComesAtOnceBesideWorkWithoutTheLock) {
  const auto waited = wait_beside([](std::atomic<bool>& ready) {
    py::Gil gil;
    py::GilRelease released;
    ready = true;
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
    }
  });
  // Far below the holders' waits above, however loaded the machine.
  EXPECT_LT(waited, 50ms);
}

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

TEST(LockClocks, ASlotReadsTheProcessorTimeAndStateOfItsOwnThread) {
  LockClocks clocks(2);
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
    EXPECT_EQ(clocks.runnable(0), true);
    EXPECT_GE(clocks.processor_time(0) - at_start, kSpell);
    spin = false;
    await(Step::computed);
    // Blocked: not runnable once asleep, and the time of other threads,
    // this one's included, is none of its own.
    EXPECT_TRUE(eventually([&] { return clocks.runnable(0) == false; }));
    const std::int64_t asleep = clocks.processor_time(0);
    compute(kSpell);
    EXPECT_LT(clocks.processor_time(0) - asleep, kSpell / 4);
    set(Step::done);
  }).ok());
}

TEST(LockClocks, AnUnboundSlotTellsNothing) {
  LockClocks clocks(2);
  clocks.bind(0);
  EXPECT_EQ(clocks.processor_time(1), -1);
  EXPECT_EQ(clocks.runnable(1), std::nullopt);
  EXPECT_GE(clocks.processor_time(0), 0);
}

}  // namespace
}  // namespace vellorand
