// The interpreter lock as an admission measures it: a take waits as long as
// another thread keeps the lock, whether that thread computes in Python or
// sits in a call that keeps the lock (as a holder kept off the processor
// would), and not at all while the other thread works without it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  LockClocks clocks;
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

}  // namespace
}  // namespace vellorand
