// When the workers of a parallel run may start their next test.
//
// Every test runs under the one interpreter lock, so a second worker only
// helps while the tests under way wait on something (a sleep, a socket, a
// child process) instead of computing. A worker that merely waits for the
// lock costs more than it brings: the interpreter then hands the lock
// around at every switch interval, and several such waiters make it do so
// many times an interval. So a worker starts a test at once only when no
// other test is under way or every test under way has been running for at
// least the patience; otherwise it waits, without the lock. Short tests
// thus run on one worker at a time, and waiting tests on all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vellorand {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // `slots` workers, numbered from 0.
  Admission(std::size_t slots, Clock::duration patience);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Starts a test on `slot` if it may start now (a test it was running
  // counts as finished); otherwise the slot runs nothing and false comes
  // back.
  bool try_start(std::size_t slot);
  // Blocks until `slot` may start a test, then starts it. Waiters are
  // served one at a time.
  void wait_to_start(std::size_t slot);
  // The test on `slot` finished and the worker takes no further one.
  void finish(std::size_t slot);

 private:
  bool start_locked(std::size_t slot, Clock::time_point now);
  void stop_locked(std::size_t slot);

  std::mutex mutex_;
  std::mutex line_;  // held by the one waiter that watches the clock
  std::condition_variable changed_;
  std::vector<Clock::time_point> started_;  // per slot, while running
  std::vector<bool> running_;
  std::size_t running_count_ = 0;
  Clock::time_point youngest_{};  // latest start among running tests
  const Clock::duration patience_;
};

}  // namespace vellorand
