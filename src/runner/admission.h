// When the workers of a parallel run may start their next test.
//
// Every test runs under the one interpreter lock, so a second worker only
// helps while the tests under way wait on something (a sleep, a socket, a
// child process) instead of computing. A worker that merely waits for the
// lock costs more than it brings: the interpreter then hands the lock
// around at every switch interval, and several such waiters make it do so
// many times an interval. So a worker that was not running starts a test
// only when no other test is under way, or once the whole process has
// spent at most a quarter of a stretch of at least the patience on the
// processor, its processor time telling; otherwise it waits, without the
// lock, and looks again at every interval. A worker going on from one test
// to the next stops only for another test seen computing: one past the
// patience that spent more than a quarter of its time on the processor,
// its worker's thread's processor time telling. Computing tests thus run
// on one worker at a time, and waiting tests on all of them.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vellorand {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // `slots` workers, numbered from 0; each slot is used by one thread. A
  // waiter looks again every `interval`.
  Admission(std::size_t slots, Clock::duration patience,
            Clock::duration interval);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Starts a test on `slot` if it may start now (a test it was running
  // counts as finished); otherwise the slot runs nothing and false comes
  // back. Called on the slot's own thread.
  bool try_start(std::size_t slot);
  // Blocks until `slot` may start a test, then starts it. Waiters are
  // served one at a time. Called on the slot's own thread.
  void wait_to_start(std::size_t slot);
  // The test on `slot` finished and the worker takes no further one.
  void finish(std::size_t slot);

 private:
  struct Slot {
    bool running = false;
    bool has_clock = false;
    clockid_t clock{};           // the processor-time clock of its thread
    Clock::time_point started{};
    std::int64_t cpu_started = 0;  // nanoseconds of that clock at start
  };

  // Starts a test on `slot`: at once when `admitted`, else only when every
  // other running test lets it (others_wait_locked).
  bool start_locked(std::size_t slot, Clock::time_point now, bool admitted);
  // Whether no other running test has been seen computing: each has run
  // for less than the patience, or mostly off the processor.
  bool others_wait_locked(std::size_t slot, Clock::time_point now) const;
  void stop_locked(std::size_t slot);

  std::mutex mutex_;
  std::mutex line_;  // held by the one waiter that watches the clock
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> running_;  // the running slots, in no order
  const Clock::duration patience_;
  const Clock::duration interval_;
};

}  // namespace vellorand
