// When the workers of a parallel run may start their next test.
//
// Every test runs under the one interpreter lock, so a second worker only
// helps while the tests under way leave the lock free: while they wait on
// something (a sleep, a socket, a child process) or work in calls that let
// it go (hashing, compression, most heavy calls of C extensions). A worker
// that merely waits for the lock costs more than it brings: the
// interpreter then hands the lock around at every switch interval, and
// several such waiters make it do so many times an interval.
//
// What tells is the lock itself: how long a thread that wants it waits for
// it. A look takes the lock five times over the patience and gives it
// back each time at once; a lock that comes at once is free, one
// that keeps the looker waiting is in use, whether its holder computes on
// a processor, is kept off one by other work on the machine, or sits in a
// long call that keeps the lock. The share of takes that had to wait is
// the share of the lock that the tests under way use; a look stops at the
// take that leaves no doubt that the lock is short, since each take of a
// busy lock makes its holder hand it over. A lock found free tells nothing
// while a worker is between two tests (it let the lock go for a moment),
// nor while a test's thread is ready to run but kept off the processor (as
// it is after handing the lock over at a take that waited): either takes
// the lock back once it runs, however long other work on the machine
// keeps it waiting. A look takes the lock again instead, up to a limit,
// and judges nothing when too few takes told something.
//
// The workers keep a quarter of the lock free. A worker that was not
// running starts a test only when no other test is under way, or once a
// look has found the tests under way use so little of the lock that one
// more test like them would leave a quarter free. Until then it waits,
// without the interpreter lock, and looks again, less and less often while
// the lock stays busy. Waiters are served one at a time. When what it saw
// leaves room for several more tests like those under way (n tests using a
// share s each leave room for k more while (n + k) s is at most three
// quarters), the waiters that were in line behind it then go in at once,
// up to that many: tests that mostly wait are joined by all the workers
// within one look. Such room lasts only for the patience after the look,
// and only while no test has begun or ended but for those it let in.
//
// A worker going on from one test to the next, beside others and at least
// the patience after it was last judged, takes the lock once: if it had to
// wait, the worker looks as a waiter would and keeps its place only where
// one more test like the others fits; otherwise it keeps its place. The
// last one running always goes on. So computing tests run on one worker at
// a time, beside tests that wait, and waiting tests on as many workers as
// the lock allows.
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
  // first form measures the interpreter's lock, the second `clocks`, which
  // must outlive it.
  Admission(std::size_t slots, Clock::duration patience);
  Admission(std::size_t slots, Clock::duration patience,
            AdmissionClocks& clocks);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Starts a test on `slot` if it may start now (a test it was running
  // counts as finished); otherwise the slot runs nothing and false comes
  // back. May take the interpreter lock for a moment, so the calling
  // thread must not hold it. Called on the slot's own thread.
  bool try_start(std::size_t slot);
  // Puts `slot` in line to start a test, if it is not yet.
  void enter_line(std::size_t slot);
  // Blocks until `slot` may start a test, then starts it; enters the line
  // first if needed. Waiters are served one at a time. Takes the
  // interpreter lock for moments, so the calling thread must not hold it.
  // Called on the slot's own thread.
  void wait_to_start(std::size_t slot);
  // The worker of `slot` holds the interpreter lock for the test it
  // started, or is about to enter the test where the test's entry takes
  // the lock itself. Until then, from the end of its previous test on, it
  // is between tests. Called on the slot's own thread.
  void entered(std::size_t slot);
  // The test on `slot` finished and the worker takes no further one.
  // Called on the slot's own thread.
  void finish(std::size_t slot);

 private:
  struct Slot {
    bool running = false;
    // Running, but not yet in its test (see entered()).
    bool entering = false;
    // When it was last judged going on, or began its run of tests.
    Clock::time_point judged{};
    // Its place in line while it waits to start, else 0.
    std::uint64_t ticket = 0;
  };
  // A judgement: whether one more test fits and, when it does, how many
  // tests like those under way fit beside them (the one judged included);
  // unknown when the tests under way changed meanwhile, unclear when too
  // few takes told something.
  struct Verdict {
    enum class Kind { join, wait, unknown, unclear } kind;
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

  // Whether `slot`, going on, keeps its place; `lock` holds mutex_ and is
  // let go while the interpreter lock is measured.
  bool may_go_on(std::size_t slot, std::unique_lock<std::mutex>& lock);
  // Takes the interpreter lock a few times, spread over the patience, and
  // judges whether one more test fits beside the running ones other than
  // `slot`; unknown when a test began meanwhile or none of the others runs
  // any more, unclear when too few takes told something. `lock` as above.
  Verdict look(std::size_t slot, std::unique_lock<std::mutex>& lock);
  // Waits for `span` with `lock` let go; false as soon as none of the
  // running ones other than `slot` runs any more.
  bool pause(std::size_t slot, Clock::duration span,
             std::unique_lock<std::mutex>& lock);
  // How many slots other than `slot` run a test.
  std::size_t others(std::size_t slot) const;
  // What one take of the interpreter lock, made with `lock` let go, tells
  // of the use of the tests under way other than `slot`'s.
  enum class Take { free, busy, unclear };
  Take take(std::size_t slot, std::unique_lock<std::mutex>& lock);
  void between_tests_locked(std::size_t slot);
  // Whether the room that an earlier look found still holds a place for
  // `slot`; takes it if so.
  bool take_room_locked(std::size_t slot);
  void start_locked(std::size_t slot);
  void stop_locked(std::size_t slot);

  std::unique_ptr<AdmissionClocks> own_clocks_;
  AdmissionClocks& clocks_;
  std::mutex mutex_;
  std::mutex line_;  // held by the one waiter that looks at the lock
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> running_;  // the running slots, in no order
  std::uint64_t runs_ = 0;            // how many runs of tests have begun
  std::size_t entering_ = 0;          // the running slots between tests
  std::uint64_t entries_ = 0;         // how many times a slot entered a test
  std::uint64_t tickets_ = 0;
  Room room_;
  const Clock::duration patience_;
};

}  // namespace vellorand
