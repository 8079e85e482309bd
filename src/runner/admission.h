// When the workers of a parallel run may start their next test.
//
// Every test runs under the one interpreter lock, so a second worker only
// helps while the tests under way leave the lock free: while they wait on
// something (a sleep, a socket, a child process) or work in calls that let
// it go (hashing, compression, most heavy calls of C extensions). A worker
// that merely waits for the lock costs more than it brings: the
// interpreter then hands the lock around at every switch interval. And
// tests share the process: two that compute side by side see each other's
// changes to shared objects midway, which one worker never shows them.
//
// What tells is the lock itself. A take of it (taken and given back at
// once) that comes within kFreeWait found it free; one that waits longer
// found it in use, whether its holder computes, is kept off the processor
// by other work on the machine, or sits in a long call that keeps the
// lock. Threads that tests leave running count as the tests' own: one that
// computes keeps the lock in use. A free lock tells nothing while a running
// worker is between two tests (it let the lock go for a moment), when a
// test began meanwhile, or while a test's thread is ready to run but kept
// off the processor (as after handing the lock over at a take that
// waited): each takes the lock back once it runs. A free lock beside a
// test's thread that ran meanwhile is free, but that thread may be one
// that computes and only lost the lock to the take.
//
// A look takes the lock five times, spread over the patience. It stops at
// the take after which one more test like those under way could no longer
// fit, at once where a take waited the whole patience (the lock was in use
// over all that the look watches), and makes at most ten takes to find
// five that tell something; takes that told nothing then count as takes
// that waited. With n tests under way and a share s of the takes waiting,
// one more test fits where (n + 1) s / n is at most three quarters. It judges join where one more
// fits, wait where the takes that told something already leave no room,
// and unclear otherwise, or where a test began meanwhile or none of the
// others runs any more.
//
// A worker that was not running starts a test at once only when no test is
// under way. Otherwise it waits in line, without the interpreter lock; one
// waiter at a time looks, and a look lets in at most that one. Its look
// begins only once the test started last has shown its use, so that a
// computing test that has just joined is seen computing: once its thread
// is seen blocked in its test (a test that computes holds the lock, or
// waits for it only once made to hand it over, and is ready to run either
// way), else once it has run the patience in its test. After a look that
// did not let it in, it pauses, twice as long each time up to sixteen
// patiences; a test that ends or steps aside ends the pause and starts the
// count again. Once the last test has been taken the
// admission closes, and the waiters leave without a test.
//
// A worker going on from one test to the next, beside others and at least
// the patience after it was last judged, takes the lock: found free, it
// goes on. Found in use, or free beside another test's thread at work, it
// looks as a waiter would, looking past one look without room (the others'
// use comes in bursts, as when several wake at once), and goes on where the
// look finds room, steps aside where it finds none. Takes and looks that
// tell nothing are made again for up to two patiences; then a worker whose
// take waited the whole patience steps aside, and one that saw the lock in
// use for less (as when tests that wait wake together) or saw nothing
// keeps its place, as among tests that come and go, unless another worker
// went on so just before: it then judges on, up to ten patiences, until
// that one's test has shown what it does. The last one running always goes
// on.
//
// So beside tests that wait, computing tests join one at a time and a
// second one is kept out or steps aside; tests that wait fill the workers
// one look after the other; and a suite of computing tests runs on one
// worker.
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
  // Blocks until `slot` may start a test, then starts it and returns true;
  // returns false, without starting it, once the admission is closed.
  // Takes the interpreter lock for moments, so the calling thread must not
  // hold it. Called on the slot's own thread.
  bool wait_to_start(std::size_t slot);
  // The worker of `slot` holds the interpreter lock for the test it
  // started, or is about to enter the test where the test's entry takes
  // the lock itself. Until then, from the end of its previous test on, it
  // is between tests. Called on the slot's own thread.
  void entered(std::size_t slot);
  // The test on `slot` finished and the worker takes no further one.
  // Called on the slot's own thread.
  void finish(std::size_t slot);
  // No further test needs a worker: those waiting to start, and any that
  // come to wait, are sent away.
  void close();

 private:
  struct Slot {
    bool running = false;
    // Running, but not yet in its test (see entered()).
    bool entering = false;
    // Whether it has entered a test since it began its run of tests, when
    // it first did, and when it entered its present one.
    bool in_test = false;
    Clock::time_point first_entered{};
    Clock::time_point last_entered{};
    // When it was last judged going on, or began its run of tests.
    Clock::time_point judged{};
  };
  // A look's judgement: one more test fits, does not, or cannot be told
  // (too few takes told something, a test began meanwhile, or none of the
  // others runs any more).
  enum class Verdict { join, wait, unclear };

  // Whether `slot`, going on, keeps its place; `lock` holds mutex_ and is
  // let go while the interpreter lock is measured.
  bool may_go_on(std::size_t slot, std::unique_lock<std::mutex>& lock);
  // Takes the interpreter lock a few times, spread over the patience, and
  // judges whether one more test fits beside the running ones other than
  // `slot`. `lock` as above.
  Verdict look(std::size_t slot, std::unique_lock<std::mutex>& lock);
  // Waits for `span` with `lock` let go; false as soon as none of the
  // running ones other than `slot` runs any more and, for a waiter, as soon
  // as a test ends or steps aside or the admission closes.
  bool pause(std::size_t slot, Clock::duration span,
             std::unique_lock<std::mutex>& lock);
  // Waits, as a waiter, until the test started last has run the patience
  // in its test; false when the waiter has no more reason to look (see
  // pause()), which ends the wait at once.
  bool await_newest(std::size_t slot, std::unique_lock<std::mutex>& lock);
  // Whether a worker other than `slot` went on on takes that told nothing
  // and has not yet been in its test for the patience.
  bool uninformed_near(std::size_t slot) const;
  // How many slots other than `slot` run a test.
  std::size_t others(std::size_t slot) const;
  // What one take of the interpreter lock, made with `lock` let go, tells
  // of the use of the tests under way other than `slot`'s: free, and
  // whether a thread of theirs ran meanwhile (it works without the lock, or
  // lost it to the take); busy, or busy for all of the patience; or
  // nothing.
  enum class Take { free, free_beside_work, busy, busy_throughout, unclear };
  Take take(std::size_t slot, std::unique_lock<std::mutex>& lock);
  void between_tests_locked(std::size_t slot);
  void start_locked(std::size_t slot);
  void stop_locked(std::size_t slot);

  std::unique_ptr<AdmissionClocks> own_clocks_;
  AdmissionClocks& clocks_;
  std::mutex mutex_;
  std::mutex line_;  // held by the one waiter that looks at the lock
  // Waited on by the waiter that holds line_, and by the workers going on
  // that look, apart: a test that ends must wake the waiter, whichever of
  // the others pauses too.
  std::condition_variable waiter_woken_;
  std::condition_variable going_on_woken_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> running_;  // the running slots, in no order
  std::size_t newest_ = 0;            // the slot that began a run last
  std::size_t uninformed_ = 0;  // the last one to go on on takes that told
                                // nothing
  std::uint64_t runs_ = 0;            // how many runs of tests have begun
  std::uint64_t stops_ = 0;           // how many runs of tests have ended
  std::size_t entering_ = 0;          // the running slots between tests
  std::uint64_t entries_ = 0;         // how many times a slot entered a test
  bool closed_ = false;
  const Clock::duration patience_;
};

}  // namespace vellorand
