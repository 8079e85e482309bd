// When the workers of a parallel run may start their next test.
//
// Every test runs under the one interpreter lock, so a second worker only
// helps while the tests under way wait on something (a sleep, a socket, a
// child process) instead of computing. A worker that merely waits for the
// lock costs more than it brings: the interpreter then hands the lock
// around at every switch interval, and several such waiters make it do so
// many times an interval. What tells is how much of the lock the tests
// under way use together, read from the processor time their workers'
// threads spend running tests: a thread waiting for the lock is off the
// processor, but the one holding it is on it, so computing tests that trade
// the lock still use all of it between them, however idle each looks
// alone. That use is judged over stretches of at least the patience.
//
// The workers keep a quarter of the lock free. A worker that was not
// running starts a test only when no other test is under way, or once it
// has watched the tests under way for at least the patience and seen them
// use so little of the lock that one more test like them would leave a
// quarter free, with none of their threads on the processor or ready for
// it at the end (a computing thread that other work on the machine keeps
// off the processor spends nothing either). Until then it waits, without
// the interpreter lock, and looks again, less and less often while the
// lock stays busy. Waiters are served one at a time. When what it saw
// leaves room for several more tests like those under way (n tests using a
// share s each leave room for k more while (n + k) s is at most three
// quarters), the waiters that were in line behind it then go in at once,
// up to that many: tests that mostly wait are joined by all the workers
// within one look. Such room lasts only for the patience after the look,
// and only while no test has begun or ended but for those it let in.
//
// A worker going on from one test to the next keeps its place unless, over
// its latest stretch of tests, less than a quarter of the lock was free and
// the other workers used more than a quarter of it: then it is in the way
// of tests that compute, or they in its. The last one running always goes
// on. So computing tests run on one worker at a time, beside tests that
// wait, and waiting tests on as many workers as the lock allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runner/admission_clocks.h"

namespace vellorand {

class Admission {
 public:
  using Clock = AdmissionClocks::Clock;

  // `slots` workers, numbered from 0; each slot is used by one thread. The
  // first form reads the machine's clocks, the second `clocks`, which must
  // outlive it.
  Admission(std::size_t slots, Clock::duration patience);
  Admission(std::size_t slots, Clock::duration patience,
            AdmissionClocks& clocks);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Starts a test on `slot` if it may start now (a test it was running
  // counts as finished); otherwise the slot runs nothing and false comes
  // back. Called on the slot's own thread.
  bool try_start(std::size_t slot);
  // Puts `slot` in line to start a test, if it is not yet.
  void enter_line(std::size_t slot);
  // Blocks until `slot` may start a test, then starts it; enters the line
  // first if needed. Waiters are served one at a time. Called on the slot's
  // own thread.
  void wait_to_start(std::size_t slot);
  // The test on `slot` finished and the worker takes no further one.
  // Called on the slot's own thread.
  void finish(std::size_t slot);

 private:
  // What the lock's use is judged from: a moment, the processor time that
  // the slots other than one had spent running tests by then, that one's
  // own, and how many runs of tests had begun.
  struct Mark {
    Clock::time_point when{};
    std::int64_t others = 0;
    std::int64_t own = 0;
    std::uint64_t runs = 0;
  };
  struct Slot {
    bool running = false;
    // Its processor time when its current run of tests began.
    std::int64_t run_cpu = 0;
    // Where the stretch that it is judged over while it goes on began.
    Mark stretch;
    // Its place in line while it waits to start, else 0.
    std::uint64_t ticket = 0;
  };
  // A judgement: whether the waiter joins and, when it does, how many
  // tests like those under way fit beside them (the waiter's included).
  struct Verdict {
    enum class Kind { join, wait, unknown } kind;
    std::size_t room = 0;
  };
  // The room that a look found beyond the waiter that looked, for the
  // waiters in line behind it then (their tickets come before `tickets`):
  // how many more may start, until when, and the count of runs begun that
  // it holds for.
  struct Room {
    std::size_t more = 0;
    Clock::time_point until{};
    std::uint64_t runs = 0;
    std::uint64_t tickets = 0;
  };

  // Whether `slot`, going on, keeps its place.
  bool may_go_on_locked(std::size_t slot);
  void start_locked(std::size_t slot);
  void stop_locked(std::size_t slot);
  // The moment now, with the processor time that the slots other than
  // `slot` have spent running tests (the runs that ended included), and
  // `slot`'s own in its current run.
  Mark mark_locked(std::size_t slot);
  // For a waiter: whether the tests under way left room for one more
  // between `opened` and `now`, and for how many; unknown when one of them
  // began in between.
  Verdict judge_locked(const Mark& opened, const Mark& now);
  // Whether the room that an earlier look found still holds a place for
  // `slot`; takes it if so.
  bool take_room_locked(std::size_t slot);
  // The processor time of `slot`'s thread, 0 when it cannot be read.
  std::int64_t processor_time(std::size_t slot);

  std::unique_ptr<AdmissionClocks> own_clocks_;
  AdmissionClocks& clocks_;
  std::mutex mutex_;
  std::mutex line_;  // held by the one waiter that watches the clock
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> running_;  // the running slots, in no order
  // The processor time of the runs that have ended, and how many runs
  // have begun.
  std::int64_t retired_ = 0;
  std::uint64_t runs_ = 0;
  std::uint64_t tickets_ = 0;
  Room room_;
  const Clock::duration patience_;
};

}  // namespace vellorand
