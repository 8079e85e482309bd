// Which parallel workers may start a test: at once when nothing else runs;
// beside tests under way once a waiter, one at a time and each only after
// the test started before it has shown its use (its thread seen blocked,
// or the patience run), has taken the interpreter lock over the patience
// and found it free enough for one more; and, going from one test to the
// next, unless the lock is in use, or tells nothing, and a look finds no
// room for one more test like the others. The rule is driven with a fake lock and clock; a few tests that
// need neither run on real pool workers, so that their threads are made as
// the pool's own are.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runner/admission.h"
#include "runner/thread_pool.h"

namespace vellorand {
namespace {

using namespace std::chrono_literals;
using Clock = AdmissionClocks::Clock;

constexpr Clock::duration kPatience = 1ms;

// What takes of the lock meet: how long each waits, in turn, over and over.
// A free lock comes at once; one that a computing test holds comes only at
// its switch interval.
using Lock = std::vector<Clock::duration>;
const Lock kFree{0us};
const Lock kComputing{5ms};
// Takes of a lock used for `busy` fifths of the time, in turn: a look takes
// it five times.
Lock fifths(int busy) {
  Lock lock(5, 0us);
  std::fill_n(lock.begin(), busy, 200us);
  return lock;
}

// Takes of a lock in use at the first take only, which waits `wait`.
Lock in_use_once(Clock::duration wait = 5ms) {
  Lock lock(100, 0us);
  lock[0] = wait;
  return lock;
}

// How a test's thread stands whenever it is looked at: blocked, on the
// processor (working without the lock), or ready to run but kept off the
// processor.
enum class Thread { waiting, working, held_back };

// A clock that moves only when told, and a lock whose takes wait as set.
// Nothing notifies a waiter: its wait passes the time it asks for, or ends
// at the next event due by then, which runs meanwhile as another worker
// would; events due during a take run while it waits. Threads wait unless
// set otherwise; a working one's processor time grows between any two
// readings.
class FakeClocks final : public AdmissionClocks {
 public:
  Clock::time_point now() override { return now_; }
  void bind(std::size_t) override {}
  std::int64_t processor_time(std::size_t slot) override {
    return threads_[slot] == Thread::working ? ++readings_ : 0;
  }
  std::optional<bool> runnable(std::size_t slot) override {
    return threads_[slot] != Thread::waiting;
  }
  Clock::duration lock_wait() override {
    const Clock::duration waited =
        lock_.empty() ? 0us : lock_[takes_ % lock_.size()];
    ++takes_;
    const Clock::time_point until = now_ + waited;
    while (!events_.empty() && events_.begin()->first <= until) run_next();
    now_ = until;
    give_up_if_stuck();
    return waited;
  }
  void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
            Clock::duration timeout) override {
    give_up_if_stuck();
    const Clock::time_point until = now_ + timeout;
    lock.unlock();
    if (!events_.empty() && events_.begin()->first <= until) {
      run_next();
    } else {
      now_ = until;
    }
    lock.lock();
  }

  // From now on, takes of the lock wait as `lock` says, from its start.
  void set_lock(Lock lock) {
    lock_ = std::move(lock);
    takes_ = 0;
  }
  void set_thread(std::size_t slot, Thread thread) { threads_[slot] = thread; }
  void advance(Clock::duration by) { now_ += by; }
  // Runs `event` during a wait or a take, `after` from now.
  void at(Clock::duration after, std::function<void()> event) {
    events_.emplace(now_ + after, std::move(event));
  }
  Clock::duration elapsed() const { return now_ - Clock::time_point{}; }
  int takes() const { return takes_; }

 private:
  void run_next() {
    auto event = events_.extract(events_.begin());
    now_ = std::max(now_, event.key());
    event.mapped()();
  }
  void give_up_if_stuck() const {
    if (elapsed() > 1h) throw std::runtime_error("the waiter never went in");
  }

  Lock lock_;
  int takes_ = 0;
  std::map<std::size_t, Thread> threads_;
  std::int64_t readings_ = 0;
  Clock::time_point now_{};
  std::multimap<Clock::time_point, std::function<void()>> events_;
};

// Starts a test on each of slots 0 to count - 1, one beside the other, with
// the lock free meanwhile; from then on the lock is `lock`.
void start_tests(Admission& admission, FakeClocks& clocks, std::size_t count,
                 const Lock& lock) {
  clocks.set_lock(kFree);
  ASSERT_TRUE(admission.try_start(0));
  admission.entered(0);
  for (std::size_t slot = 1; slot < count; ++slot) {
    admission.wait_to_start(slot);
    admission.entered(slot);
  }
  clocks.set_lock(lock);
}

// How long the waiter on `slot` waits for its turn; it then enters its
// test.
Clock::duration turn_after(Admission& admission, FakeClocks& clocks,
                           std::size_t slot) {
  const Clock::duration began = clocks.elapsed();
  admission.wait_to_start(slot);
  const Clock::duration turn = clocks.elapsed() - began;
  admission.entered(slot);
  return turn;
}

// Goes on from one test to the next on `slot`, entering it if it may.
bool go_on(Admission& admission, std::size_t slot) {
  const bool goes_on = admission.try_start(slot);
  if (goes_on) admission.entered(slot);
  return goes_on;
}

// Real time, and a lock that is always in use: a waiter goes in only when
// the tests under way end.
class BusyLockClocks final : public AdmissionClocks {
 public:
  Clock::time_point now() override { return Clock::now(); }
  Clock::duration lock_wait() override { return 5ms; }
  void bind(std::size_t) override {}
  std::int64_t processor_time(std::size_t) override { return -1; }
  std::optional<bool> runnable(std::size_t) override { return std::nullopt; }
  void wait(std::condition_variable& changed,
            std::unique_lock<std::mutex>& lock,
            Clock::duration timeout) override {
    changed.wait_for(lock, timeout);
  }
};

TEST(Admission, StartsAloneButNotBesideAYoungTest) {
  Admission admission(3, 1h);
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
  Admission admission(2, 1h);
  EXPECT_TRUE(admission.try_start(0));
  admission.finish(0);
  EXPECT_TRUE(admission.try_start(1));
  // Worker 0 comes back while 1 is young: refused, and it runs nothing.
  EXPECT_FALSE(admission.try_start(0));
  admission.finish(1);
  EXPECT_TRUE(admission.try_start(0));
}

TEST(Admission, AWaiterGoesInWhenTheRunningTestEnds) {
  BusyLockClocks clocks;
  Admission admission(2, 1h, clocks);
  ASSERT_TRUE(admission.try_start(0));
  std::atomic<bool> in{false};
  std::atomic<int> turn{0};
  ASSERT_TRUE(run_on_workers(2, [&] {
    if (turn++ == 0) {
      admission.wait_to_start(1);
      in = true;
    } else {
      // Most likely after the waiter blocked; either order must work.
      std::this_thread::sleep_for(20ms);
      admission.finish(0);
    }
  }).ok());
  EXPECT_TRUE(in.load());
  EXPECT_FALSE(admission.try_start(0));
}

TEST(Admission, ATestThatLeavesTheLockFreeIsJoinedAndBothGoOn) {
  // Slot 0 runs a test that sleeps, or works in calls that let the lock
  // go: once the waiter has taken the lock over the patience, it joins
  // without its ending, and each of the two may then go on to its next test
  // beside the other.
  FakeClocks clocks;
  Admission admission(2, kPatience, clocks);
  clocks.set_lock(kFree);
  ASSERT_TRUE(go_on(admission, 0));
  clocks.advance(20ms);
  clocks.at(300ms, [&] { admission.finish(0); });
  EXPECT_EQ(turn_after(admission, clocks, 1), kPatience);
  EXPECT_EQ(clocks.takes(), 5);
  EXPECT_TRUE(go_on(admission, 1));
  clocks.advance(200ms);
  EXPECT_TRUE(go_on(admission, 0));
  clocks.advance(200ms);
  EXPECT_TRUE(go_on(admission, 1));
}

TEST(Admission, AWaiterJoinsOnlyWhereOneMoreTestLeavesAQuarterOfTheLockFree) {
  struct Case {
    const char* what;
    std::size_t tests;
    Lock lock;
    bool joins;
  };
  // One more test like those under way must leave a quarter of the lock
  // free: one test may use up to 3/8 of it, three together up to 9/16,
  // seven up to 21/32.
  const Case cases[] = {
      {"a test that leaves the lock free", 1, kFree, true},
      {"a test that computes", 1, kComputing, false},
      {"a test in a long call that keeps the lock", 1, {300ms}, false},
      {"tests trading the lock", 5, kComputing, false},
      {"a test using a fifth", 1, fifths(1), true},
      {"a test using two fifths", 1, fifths(2), false},
      {"three tests using two fifths", 3, fifths(2), true},
      {"three tests using three fifths", 3, fifths(3), false},
      {"seven tests using three fifths", 7, fifths(3), true},
      {"seven tests using four fifths", 7, fifths(4), false},
      {"takes that wait just under the free limit", 1, {49us}, true},
      {"takes that wait just at the free limit", 1, {50us}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(c.tests + 1, kPatience, clocks);
    start_tests(admission, clocks, c.tests, c.lock);
    clocks.at(100ms, [&] {
      for (std::size_t slot = 0; slot < c.tests; ++slot) {
        admission.finish(slot);
      }
    });
    EXPECT_EQ(turn_after(admission, clocks, c.tests) < 100ms, c.joins);
  }
}

TEST(Admission, ALookLetsInOneWaiterAndTheNextLooksOnceThatOneShowsItsUse) {
  // Slot 0 runs a test that leaves the lock free. The waiter on slot 1
  // looks and goes in; the waiter on slot 2 looks only once slot 1 has
  // shown its use: its thread seen blocked in its test, or else in its test
  // for the patience; and then judges what slot 1 does.
  struct Case {
    const char* what;
    Clock::duration enters_after;  // from slot 1's turn to its test
    Lock lock;                     // once slot 1 is in its test
    Thread thread;                 // slot 1's, once in its test
    // From slot 1's turn; none: only once the tests end, 100 ms on.
    std::optional<Clock::duration> second_turn;
  };
  const Case cases[] = {
      {"it waits too", 0ms, kFree, Thread::waiting, kPatience},
      {"it waits too, entering late", 5ms, kFree, Thread::waiting,
       5ms + kPatience},
      {"it works without the lock", 0ms, kFree, Thread::working,
       2 * kPatience},
      {"it computes", 0ms, kComputing, Thread::working, std::nullopt},
      {"it computes, seen blocked", 0ms, kComputing, Thread::waiting,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(3, kPatience, clocks);
    start_tests(admission, clocks, 1, kFree);
    clocks.advance(10ms);
    ASSERT_TRUE(admission.wait_to_start(1));
    const Clock::duration first_in = clocks.elapsed();
    clocks.at(c.enters_after, [&] {
      admission.entered(1);
      clocks.set_lock(c.lock);
      clocks.set_thread(1, c.thread);
    });
    clocks.at(100ms, [&] {
      admission.finish(0);
      admission.finish(1);
    });
    ASSERT_TRUE(admission.wait_to_start(2));
    const Clock::duration second_turn = clocks.elapsed() - first_in;
    if (c.second_turn) {
      EXPECT_EQ(second_turn, *c.second_turn);
    } else {
      EXPECT_GE(second_turn, 100ms);
    }
  }
}

TEST(Admission, AClosedAdmissionSendsItsWaitersAway) {
  BusyLockClocks clocks;
  Admission admission(3, 1h, clocks);
  ASSERT_TRUE(admission.try_start(0));
  std::atomic<int> turn{0};
  std::atomic<int> sent_away{0};
  ASSERT_TRUE(run_on_workers(3, [&] {
    const int mine = turn++;
    if (mine < 2) {
      // One waits in line looking at the lock, the other for the line.
      if (!admission.wait_to_start(mine + 1)) ++sent_away;
      return;
    }
    std::this_thread::sleep_for(20ms);
    admission.close();
  }).ok());
  EXPECT_EQ(sent_away.load(), 2);
  // The test under way goes on as before.
  EXPECT_TRUE(admission.try_start(0));
}

TEST(Admission, ALookSpreadsItsTakesOverThePatienceHoweverOftenItIsWoken) {
  // Woken again and again just after its first take, the waiter still
  // takes the lock five times over the whole patience: takes bunched into
  // a moment would miss a test that computes in spells.
  FakeClocks clocks;
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, 1, kFree);
  clocks.advance(10ms);
  for (int i = 0; i < 3; ++i) clocks.at(1us, [] {});
  clocks.at(kPatience / 2, [] {});
  EXPECT_EQ(turn_after(admission, clocks, 1), kPatience);
  EXPECT_EQ(clocks.takes(), 5);
}

TEST(Admission, ATestThatBeganWithinTheLookIsWatchedAfresh) {
  // Just before the waiter's last take, the test that left the lock free
  // ends and another worker starts one alone that computes. Seen by one
  // take of five, it must not pass for a test that leaves the lock free.
  FakeClocks clocks;
  Admission admission(3, kPatience, clocks);
  start_tests(admission, clocks, 1, kFree);
  clocks.at(900us, [&] {
    admission.finish(0);
    clocks.set_lock(kComputing);
    EXPECT_TRUE(go_on(admission, 2));
  });
  clocks.at(200ms, [&] { admission.finish(2); });
  const Clock::duration turn = turn_after(admission, clocks, 1);
  EXPECT_GE(turn, 200ms);
  EXPECT_LT(turn, 210ms);
}

TEST(Admission, AWaiterLooksLessOftenWhileTheLockStaysBusyYetSoonSeesItFree) {
  // Trivial tests hold the lock, a take waiting a tenth of a millisecond
  // for each, for a second; then the test under way waits without ending.
  FakeClocks clocks;
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, 1, {100us});
  int busy_takes = 0;
  clocks.at(1s, [&] {
    busy_takes = clocks.takes();
    clocks.set_lock(kFree);
  });
  const Clock::duration waited = turn_after(admission, clocks, 1);
  // A look stops at its second take that waits, which leaves no room for
  // one more test. Pausing one patience between looks would make about
  // 1,400 takes; pausing up to sixteen, about 120, and no longer keeps the
  // wait after the lock came free short: the pause under way, then a look
  // with the lock free.
  EXPECT_LT(busy_takes, 150);
  EXPECT_GT(busy_takes, 100);
  EXPECT_GT(waited, 1s);
  EXPECT_LE(waited, 1s + 18 * kPatience);
}

TEST(Admission, AWorkerGoingOnStepsAsideOnlyWhereOneMoreLikeTheOthersWontFit) {
  struct Case {
    const char* what;
    std::size_t tests;  // the first on the worker going on
    Lock lock;          // as the others leave it to the worker going on
    bool goes_on;
  };
  const Case cases[] = {
      {"alone, the lock in use", 1, kComputing, true},
      {"beside tests that leave the lock free", 3, kFree, true},
      {"beside a computing test", 2, kComputing, false},
      {"beside a test in a long call that keeps the lock", 2, {300ms}, false},
      {"the lock free at the first take", 2, {0us, 5ms, 5ms, 5ms, 5ms},
       true},
      {"beside a test using a fifth", 2, fifths(1), true},
      {"beside a test using two fifths", 2, fifths(2), false},
      {"beside seven tests using three fifths", 8, fifths(3), true},
      {"beside seven tests using four fifths", 8, fifths(4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(c.tests, kPatience, clocks);
    start_tests(admission, clocks, c.tests, c.lock);
    clocks.advance(10ms);
    EXPECT_EQ(go_on(admission, 0), c.goes_on);
    // One that stepped aside runs nothing and waits its turn.
    if (!c.goes_on) {
      EXPECT_FALSE(admission.try_start(0));
    }
  }
}

TEST(Admission, ALookEndsAtATakeThatWaitedThePatience) {
  // A take that waited the whole patience saw the lock in use over all
  // that a look watches, and ends the look at once; shorter waits count as
  // a share of the look's takes, which ends where too many waited.
  struct Case {
    const char* what;
    Lock lock;
    Clock::duration pausing_at;  // after the first look, before the next
    int takes;
  };
  const Case cases[] = {
      {"held throughout", kComputing, 5ms + kPatience / 2, 1},
      {"handed over within the patience", {900us}, 2ms + kPatience / 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(2, kPatience, clocks);
    start_tests(admission, clocks, 1, c.lock);
    int takes = 0;
    clocks.at(c.pausing_at, [&] { takes = clocks.takes(); });
    clocks.at(100ms, [&] { admission.finish(0); });
    EXPECT_GE(turn_after(admission, clocks, 1), 100ms);
    EXPECT_EQ(takes, c.takes);
  }
}

TEST(Admission, AWorkerGoingOnWhileTheOthersEndKeepsItsPlace) {
  // The lock is in use when the worker going on first takes it, but the
  // other test ends meanwhile: the worker is the last one running.
  FakeClocks clocks;
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, 2, kComputing);
  clocks.advance(10ms);
  clocks.at(1ms, [&] { admission.finish(1); });
  EXPECT_TRUE(go_on(admission, 0));
}

TEST(Admission, ALockFoundFreeWhileAWorkerIsBetweenTestsTellsNothing) {
  struct Case {
    const char* what;
    std::function<void(Admission&)> meanwhile;
    bool joins;
  };
  // Slot 0 runs computing tests; the lock is free when looked at, as when
  // slot 0 is kept off the processor between two of them.
  const Case cases[] = {
      {"slot 0 in its test", [](Admission&) {}, true},
      {"slot 0 between tests",
       [](Admission& admission) { ASSERT_TRUE(admission.try_start(0)); },
       false},
      {"slot 0 just started, not yet in its test",
       [](Admission& admission) {
         admission.finish(0);
         ASSERT_TRUE(admission.try_start(0));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(2, kPatience, clocks);
    start_tests(admission, clocks, 1, kFree);
    c.meanwhile(admission);
    clocks.at(100ms, [&] { admission.finish(0); });
    EXPECT_EQ(turn_after(admission, clocks, 1) < 100ms, c.joins);
    // Looks that tell nothing are spaced out as those that find the lock
    // busy are: some 60 takes in the 100 ms, not 400.
    if (!c.joins) {
      EXPECT_LT(clocks.takes(), 100);
    }
  }
}

TEST(Admission, ALockFoundFreeTellsNothingWhileATestIsReadyButKeptOff) {
  struct Case {
    const char* what;
    Thread thread;
    bool joins;
  };
  // The lock comes at once. A test's thread kept off the processor, as
  // after it handed the lock over at a take that waited, takes it back
  // once it runs; one that works without the lock, or waits, does not.
  const Case cases[] = {
      {"a test that waits", Thread::waiting, true},
      {"a test working without the lock", Thread::working, true},
      {"a test kept off the processor", Thread::held_back, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(3, kPatience, clocks);
    start_tests(admission, clocks, 2, kFree);
    clocks.set_thread(1, c.thread);
    clocks.at(100ms, [&] {
      admission.finish(0);
      admission.finish(1);
    });
    EXPECT_EQ(turn_after(admission, clocks, 2) < 100ms, c.joins);
  }
}

TEST(Admission, ATakeDuringWhichAWorkerWentOnToItsNextTestTellsNothing) {
  // While the waiter's first take waits a little, slot 1 goes on to its
  // next test and enters it: the lock may have been free only in between.
  // The waiter takes the lock again until five takes told something, each
  // due a quarter of the patience after the one before, counted from the
  // look's start: the last one at five quarters, whatever the takes waited.
  FakeClocks clocks;
  Admission admission(3, kPatience, clocks);
  start_tests(admission, clocks, 2, {10us});
  // Judged now, slot 1 goes on without a take of its own within the
  // patience.
  clocks.advance(10ms);
  ASSERT_TRUE(go_on(admission, 1));
  clocks.set_lock({10us});
  clocks.at(5us, [&] { ASSERT_TRUE(go_on(admission, 1)); });
  EXPECT_EQ(turn_after(admission, clocks, 2), kPatience * 5 / 4 + 10us);
  EXPECT_EQ(clocks.takes(), 6);
}

TEST(Admission, AWorkerGoingOnTakesAgainWhileItsTakeTellsNothing) {
  // Slots 1 and 2 run tests. A take that finds the lock free tells nothing
  // while slot 2 is between tests: the worker going on on slot 0 takes the
  // lock again until a take tells something, and keeps its place if none
  // does, as beside tests that come and go. A thread at work beside a free
  // lock may be one that computes but lost the lock for that moment: the
  // worker then looks, as after a take that waited, and keeps its place
  // only where the look finds room; a lock seen in use for the patience,
  // with nothing told since, leaves it none. A take that waited less, as
  // where tests that wait wake together, shows no use by itself.
  struct Case {
    const char* what;
    bool slot_2_between_tests;  // until it enters, 100 us on, or throughout
    bool slot_2_enters;
    Thread slot_1;
    Lock lock;
    bool goes_on;
  };
  const Case cases[] = {
      {"between tests, then waiting", true, true, Thread::waiting, kFree,
       true},
      {"between tests, then computing", true, true, Thread::waiting,
       {0us, 5ms, 5ms, 5ms, 5ms, 5ms}, false},
      {"between tests throughout", true, false, Thread::waiting, kFree,
       true},
      {"between tests throughout, the lock once in use", true, false,
       Thread::waiting, in_use_once(), false},
      {"between tests throughout, the lock once handed over late", true,
       false, Thread::waiting, in_use_once(200us), true},
      {"working without the lock", false, false, Thread::working, kFree,
       true},
      {"computing, the lock lost for a moment", false, false,
       Thread::working, {0us, 5ms, 5ms, 5ms, 5ms, 5ms}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(3, kPatience, clocks);
    start_tests(admission, clocks, 3, kFree);
    clocks.advance(10ms);
    if (c.slot_2_between_tests) {
      ASSERT_TRUE(admission.try_start(2));
      if (c.slot_2_enters) clocks.at(100us, [&] { admission.entered(2); });
    }
    clocks.set_thread(1, c.slot_1);
    clocks.set_lock(c.lock);
    EXPECT_EQ(go_on(admission, 0), c.goes_on);
    EXPECT_GT(clocks.takes(), 1);
  }
}

TEST(Admission, OfTwoWorkersGoingOnUnseenTheSecondAwaitsTheFirstsTest) {
  // Slot 3 stays between tests, so no take tells anything. Slot 0 goes on
  // all the same, and enters its test only 3 patiences later; slot 1, going
  // on just after it, judges on until that test has shown what it does, and
  // steps aside where it computes.
  struct Case {
    const char* what;
    Lock lock;  // once slot 0 is in its test
    bool goes_on;
  };
  const Case cases[] = {
      {"the first one waits", kFree, true},
      {"the first one computes", kComputing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks;
    Admission admission(4, kPatience, clocks);
    start_tests(admission, clocks, 4, kFree);
    clocks.advance(10ms);
    ASSERT_TRUE(admission.try_start(3));
    ASSERT_TRUE(admission.try_start(0));
    clocks.at(3 * kPatience, [&] {
      admission.entered(0);
      clocks.set_lock(c.lock);
    });
    EXPECT_EQ(go_on(admission, 1), c.goes_on);
  }
}

TEST(Admission, AWorkerGoingOnBesideTestsThatWaitTakesTheLockOnce) {
  FakeClocks clocks;
  Admission admission(3, kPatience, clocks);
  start_tests(admission, clocks, 3, kFree);
  clocks.advance(10ms);
  EXPECT_TRUE(go_on(admission, 0));
  EXPECT_EQ(clocks.takes(), 1);
}

TEST(Admission, ComputingTestsTradingTheLockFallBackToOneWorker) {
  // Three tests trade the lock. At their next tests, the first two to get
  // there step aside, and the last goes on alone.
  FakeClocks clocks;
  Admission admission(3, kPatience, clocks);
  start_tests(admission, clocks, 3, kComputing);
  clocks.advance(10ms);
  EXPECT_FALSE(go_on(admission, 2));
  EXPECT_FALSE(go_on(admission, 0));
  EXPECT_TRUE(go_on(admission, 1));
}

TEST(Admission, AWorkerGoingOnIsJudgedAtMostOncePerPatience) {
  // Beside a test that computes, a worker going on a moment after it was
  // judged (or began) goes on without taking the lock, and is judged again
  // once the patience has passed.
  FakeClocks clocks;
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, 2, kFree);
  clocks.advance(10ms);
  ASSERT_TRUE(go_on(admission, 0));  // judged here
  clocks.set_lock(kComputing);
  clocks.advance(kPatience / 2);
  EXPECT_TRUE(go_on(admission, 0));
  EXPECT_EQ(clocks.takes(), 0);
  clocks.advance(kPatience / 2);
  EXPECT_FALSE(go_on(admission, 0));
}

}  // namespace
}  // namespace vellorand
