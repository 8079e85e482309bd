// Which parallel workers may start a test: at once when nothing else runs;
// beside tests under way once a waiter, one at a time, has watched them for
// the patience leave room on the interpreter lock; and, going from one test
// to the next, unless the lock is short and the others use it. The rule is
// driven with fake clocks; a few tests that need none of them run on real
// pool workers, so that their threads are made as the pool's own are.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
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

// How a test's thread behaves: the share of the wall time it spends on the
// processor, and whether it is on the processor or ready for it whenever
// it is looked at.
struct Behaviour {
  double rate;
  bool runnable;
};
constexpr Behaviour kComputing{1.0, true};
constexpr Behaviour kWaiting{0.0, false};

// Clocks that move only when told. Each slot's processor time grows at the
// rate of its behaviour. Nothing notifies a waiter: its wait passes the
// time it asks for, or ends at the next event due by then, which runs
// meanwhile as another worker would.
class FakeClocks final : public AdmissionClocks {
 public:
  explicit FakeClocks(std::size_t slots) : threads_(slots) {}

  Clock::time_point now() override { return now_; }
  void bind(std::size_t) override {}
  std::int64_t processor_time(std::size_t slot) override {
    return threads_[slot].cpu;
  }
  bool runnable(std::size_t slot) override {
    return threads_[slot].behaviour.runnable;
  }
  void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
            Clock::duration timeout) override {
    ++waits_;
    if (elapsed() > 1h) throw std::runtime_error("the waiter never went in");
    const Clock::time_point until = now_ + timeout;
    lock.unlock();
    if (!events_.empty() && events_.begin()->first <= until) {
      auto event = events_.extract(events_.begin());
      advance_to(event.key());
      event.mapped()();
    } else {
      advance_to(until);
    }
    lock.lock();
  }

  void set(std::size_t slot, Behaviour behaviour) {
    threads_[slot].behaviour = behaviour;
  }
  void advance(Clock::duration by) { advance_to(now_ + by); }
  // Runs `event` during a wait, `after` from now.
  void at(Clock::duration after, std::function<void()> event) {
    events_.emplace(now_ + after, std::move(event));
  }
  Clock::duration elapsed() const { return now_ - Clock::time_point{}; }
  int waits() const { return waits_; }

 private:
  struct Thread {
    Behaviour behaviour = kWaiting;
    std::int64_t cpu = 0;
  };

  void advance_to(Clock::time_point when) {
    const double nanoseconds =
        std::chrono::duration<double, std::nano>(when - now_).count();
    for (Thread& thread : threads_) {
      thread.cpu += std::llround(thread.behaviour.rate * nanoseconds);
    }
    now_ = when;
  }

  std::vector<Thread> threads_;
  Clock::time_point now_{};
  std::multimap<Clock::time_point, std::function<void()>> events_;
  int waits_ = 0;
};

// Starts a test on each of slots 0 to behaviours.size() - 1, one beside the
// other, all waiting meanwhile; each then behaves as given.
void start_tests(Admission& admission, FakeClocks& clocks,
                 const std::vector<Behaviour>& behaviours) {
  for (std::size_t slot = 0; slot < behaviours.size(); ++slot) {
    clocks.set(slot, kWaiting);
    if (slot == 0) {
      ASSERT_TRUE(admission.try_start(0));
    } else {
      admission.wait_to_start(slot);
    }
  }
  for (std::size_t slot = 0; slot < behaviours.size(); ++slot) {
    clocks.set(slot, behaviours[slot]);
  }
}

// How long the waiter on `slot` waits for its turn.
Clock::duration turn_after(Admission& admission, FakeClocks& clocks,
                           std::size_t slot) {
  const Clock::duration began = clocks.elapsed();
  admission.wait_to_start(slot);
  return clocks.elapsed() - began;
}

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
  Admission admission(2, 1h);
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

TEST(Admission, ATestThatWaitsIsJoinedAndBothGoOn) {
  // Slot 0 runs a test that sleeps: once the waiter has watched it for the
  // patience, it joins without its ending, and each of the two may then go
  // on to its next test beside the other.
  FakeClocks clocks(2);
  Admission admission(2, kPatience, clocks);
  ASSERT_TRUE(admission.try_start(0));
  clocks.advance(20ms);
  clocks.at(300ms, [&] { admission.finish(0); });
  EXPECT_EQ(turn_after(admission, clocks, 1), kPatience);
  EXPECT_TRUE(admission.try_start(1));
  clocks.advance(200ms);
  EXPECT_TRUE(admission.try_start(0));
  clocks.advance(200ms);
  EXPECT_TRUE(admission.try_start(1));
}

TEST(Admission, AWaiterJoinsOnlyWhereOneMoreTestLeavesAQuarterOfTheLockFree) {
  struct Case {
    const char* what;
    std::vector<Behaviour> tests;
    bool joins;
  };
  // Some tests are seen off the processor at the moment the waiter looks,
  // so that their processor time alone decides. One more test like those
  // under way must leave a quarter of the lock free: one test may use up to
  // 3/8 of it, three together up to 9/16.
  const Case cases[] = {
      {"a test that waits", {kWaiting}, true},
      {"a test that computes", {kComputing}, false},
      {"a computing test beside one waiting for the lock",
       {kComputing, kWaiting},
       false},
      {"a computing test that other work keeps off the processor",
       {{0.0, true}},
       false},
      {"five tests trading the lock",
       {{0.2, false}, {0.2, false}, {0.2, false}, {0.2, false}, {0.2, false}},
       false},
      {"a test using a little less than it may", {{0.37, false}}, true},
      {"a test using a little more than it may", {{0.38, false}}, false},
      {"three tests using a little less than they may",
       {{0.18, false}, {0.18, false}, {0.18, false}},
       true},
      {"three tests using a little more than they may",
       {{0.19, false}, {0.19, false}, {0.19, false}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t waiter = c.tests.size();
    FakeClocks clocks(waiter + 1);
    Admission admission(waiter + 1, kPatience, clocks);
    start_tests(admission, clocks, c.tests);
    // The waiter's own thread is no test under way, busy or not.
    clocks.set(waiter, kComputing);
    clocks.at(100ms, [&] {
      for (std::size_t slot = 0; slot < waiter; ++slot) admission.finish(slot);
    });
    EXPECT_EQ(turn_after(admission, clocks, waiter) < 100ms, c.joins);
  }
}

TEST(Admission, ALookWithRoomForSeveralLetsThatManyOfTheWaitersInLineGoIn) {
  struct Case {
    const char* what;
    std::vector<Behaviour> tests;
    std::size_t waiters;
    std::size_t in_at_once;
  };
  // n tests using a share s each leave room for k more while (n + k) s is
  // at most three quarters; never more than the waiters in line.
  const Case cases[] = {
      {"a test that waits", {kWaiting}, 7, 7},
      {"a test that waits, three waiters", {kWaiting}, 3, 3},
      {"a test using a tenth of the lock", {{0.1, false}}, 7, 6},
      {"two tests using a tenth each", {{0.1, false}, {0.1, false}}, 7, 5},
      {"a test using a fifth", {{0.2, false}}, 7, 2},
      {"a test using a little less than one more may", {{0.37, false}}, 7, 1},
      {"a test that computes", {kComputing}, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t first = c.tests.size();
    FakeClocks clocks(first + c.waiters);
    Admission admission(first + c.waiters, kPatience, clocks);
    start_tests(admission, clocks, c.tests);
    for (std::size_t slot = first; slot < first + c.waiters; ++slot) {
      admission.enter_line(slot);
    }
    clocks.at(100ms, [&] {
      for (std::size_t slot = 0; slot < first; ++slot) admission.finish(slot);
    });
    // The waiters in the order they entered the line: those let in by the
    // first one's look go in the moment it does.
    const Clock::duration began = clocks.elapsed();
    std::vector<Clock::duration> turns;
    for (std::size_t slot = first; slot < first + c.waiters; ++slot) {
      admission.wait_to_start(slot);
      turns.push_back(clocks.elapsed() - began);
    }
    const std::size_t in_at_once =
        turns[0] < 100ms ? std::count(turns.begin(), turns.end(), turns[0])
                         : 0;
    EXPECT_EQ(in_at_once, c.in_at_once);
  }
}

TEST(Admission, RoomServesOnlyTheWaitersInLineAtTheLookAndOnlyForAMoment) {
  // Slot 0 runs a test that waits; the waiter on slot 1 looks and goes in
  // with room for more. What happens before slot 2 comes to wait decides
  // whether it takes that room or watches for the patience itself.
  struct Case {
    const char* what;
    bool second_in_line;
    std::function<void(Admission&, FakeClocks&)> meanwhile;
    Clock::duration second_turn;
  };
  const Case cases[] = {
      {"nothing", true, [](Admission&, FakeClocks&) {}, 0ms},
      {"it entered the line after the look", false,
       [](Admission&, FakeClocks&) {}, kPatience},
      {"the patience passed", true,
       [](Admission&, FakeClocks& clocks) { clocks.advance(kPatience); },
       kPatience},
      {"a test ended", true,
       [](Admission& admission, FakeClocks&) { admission.finish(0); },
       kPatience},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks(3);
    Admission admission(3, kPatience, clocks);
    start_tests(admission, clocks, {kWaiting});
    admission.enter_line(1);
    if (c.second_in_line) admission.enter_line(2);
    EXPECT_EQ(turn_after(admission, clocks, 1), kPatience);
    c.meanwhile(admission, clocks);
    EXPECT_EQ(turn_after(admission, clocks, 2), c.second_turn);
  }
}

TEST(Admission, AWaiterJudgesNoWindowShorterThanThePatience) {
  // The test computes, but is off the processor whenever it is looked at
  // (a page fault, say). Woken again and again before any time has passed,
  // the waiter still waits to have watched it for the patience.
  FakeClocks clocks(2);
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, {{1.0, false}});
  for (int i = 0; i < 3; ++i) clocks.at(0ms, [] {});
  clocks.at(100ms, [&] { admission.finish(0); });
  EXPECT_EQ(turn_after(admission, clocks, 1), 100ms);
}

TEST(Admission, ATestThatBeganWithinTheWindowIsWatchedAfresh) {
  // Just before the waiter looks, the waiting test ends and another worker
  // starts one alone that computes, off the processor when looked at. Seen
  // for a tenth of the window only, it must not pass for a waiting test.
  FakeClocks clocks(3);
  Admission admission(3, kPatience, clocks);
  start_tests(admission, clocks, {kWaiting});
  clocks.at(900us, [&] {
    admission.finish(0);
    clocks.set(2, {1.0, false});
    EXPECT_TRUE(admission.try_start(2));
  });
  clocks.at(kPatience, [] {});
  clocks.at(100ms, [&] { admission.finish(2); });
  EXPECT_EQ(turn_after(admission, clocks, 1), 100ms);
}

TEST(Admission, AWaiterLooksLessOftenWhileTheLockStaysBusyYetSoonSeesItFree) {
  // The test computes for a second, then waits without ending.
  FakeClocks clocks(2);
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, {kComputing});
  const int waits_before = clocks.waits();
  clocks.at(1s, [&] { clocks.set(0, kWaiting); });
  const Clock::duration waited = turn_after(admission, clocks, 1);
  const int looks = clocks.waits() - waits_before;
  // Looking every patience would make a thousand looks; backing off to
  // four patiences apart makes about 250, and no further keeps the wait
  // after the test turned to waiting short.
  EXPECT_LT(looks, 300);
  EXPECT_GT(looks, 200);
  EXPECT_GT(waited, 1s);
  EXPECT_LE(waited, 1s + 8 * kPatience);
}

TEST(Admission, AWorkerGoingOnStepsAsideOnlyWhenTheLockIsShortAndOthersUseIt) {
  struct Case {
    const char* what;
    std::vector<Behaviour> tests;  // the first on the worker going on
    bool goes_on;
  };
  const Case cases[] = {
      {"alone, computing", {kComputing}, true},
      {"computing beside tests that wait",
       {kComputing, kWaiting, kWaiting},
       true},
      {"waiting beside a computing test", {kWaiting, kComputing}, false},
      {"two trading the lock", {{0.5, true}, {0.5, false}}, false},
      {"five trading the lock",
       {{0.2, true}, {0.2, false}, {0.2, false}, {0.2, false}, {0.2, false}},
       false},
      {"beside seven tests that each compute a little",
       std::vector<Behaviour>(8, {0.03, false}),
       true},
      {"the others use over a quarter but the lock has room",
       {{0.1, false}, {0.3, false}},
       true},
      {"the others use just over a quarter and the lock is just short",
       {{0.5, true}, {0.26, false}},
       false},
      {"the others use just under a quarter of a full lock",
       {{0.76, true}, {0.24, false}},
       true},
      {"the others use just over a quarter and a quarter is just free",
       {{0.44, true}, {0.3, false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks clocks(c.tests.size());
    Admission admission(c.tests.size(), kPatience, clocks);
    start_tests(admission, clocks, c.tests);
    // Judged over the start, when every test waited: it goes on, and its
    // next stretch starts here.
    ASSERT_TRUE(admission.try_start(0));
    clocks.advance(10ms);
    EXPECT_EQ(admission.try_start(0), c.goes_on);
    // One that stepped aside runs nothing and waits its turn.
    if (!c.goes_on) {
      EXPECT_FALSE(admission.try_start(0));
    }
  }
}

TEST(Admission, ComputingTestsTradingTheLockFallBackToOneWorker) {
  // Three tests trade the lock. At their next tests, the first two to get
  // there step aside, counting the time of those gone meanwhile, and the
  // last goes on alone.
  FakeClocks clocks(3);
  Admission admission(3, kPatience, clocks);
  start_tests(admission, clocks, {kWaiting, kWaiting, kWaiting});
  for (std::size_t slot = 0; slot < 3; ++slot) {
    ASSERT_TRUE(admission.try_start(slot));
    clocks.set(slot, {1.0 / 3, slot == 0});
  }
  clocks.advance(10ms);
  EXPECT_FALSE(admission.try_start(2));
  EXPECT_FALSE(admission.try_start(0));
  EXPECT_TRUE(admission.try_start(1));
}

TEST(Admission, AWorkerGoingOnIsJudgedOverAStretchOfThePatience) {
  // Beside a test that computes, a worker whose test waits goes on while
  // its stretch is shorter than the patience, and steps aside after.
  FakeClocks clocks(2);
  Admission admission(2, kPatience, clocks);
  start_tests(admission, clocks, {kWaiting, kWaiting});
  ASSERT_TRUE(admission.try_start(0));
  clocks.advance(10ms);
  ASSERT_TRUE(admission.try_start(0));  // its stretch starts here
  clocks.set(1, kComputing);
  clocks.advance(kPatience / 2);
  EXPECT_TRUE(admission.try_start(0));
  clocks.advance(kPatience / 2);
  EXPECT_FALSE(admission.try_start(0));
}

}  // namespace
}  // namespace vellorand
