// The worker pool of parallel runs: thread count and stack size, results in
// index order, and no new work after the first error.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runner/thread_pool.h"

namespace vellorand {
namespace {

using std::chrono::milliseconds;

TEST(Pool, WorkerCountIsClampedToOneAndTheLimit) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {8, 8}, {65535, 65535}, {65536, 65535}, {100000, 65535}};
  for (auto [jobs, want] : cases) EXPECT_EQ(worker_count(jobs), want) << jobs;
}

TEST(Pool, WorkerStackIsTheProcessStackLimit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  constexpr std::size_t kLeast = 16 * 1024;
  struct Case {
    rlim_t limit;
    std::size_t workers;
    std::size_t want;
  };
  const Case cases[] = {
      {8 * kMiB, 2, 8 * kMiB},
      {64 * kMiB, 2, 64 * kMiB},
      {kMiB, 2, kMiB},
      {8 * kMiB, kMaxWorkers, 8 * kMiB},
      // Unlimited: a gibibyte each, as long as the pool's stacks stay
      // within a tebibyte of address space, and 8 MiB at least.
      {RLIM_INFINITY, 1, kGiB},
      {RLIM_INFINITY, 1024, kGiB},
      {RLIM_INFINITY, 1025, (std::size_t{1} << 40) / 1025},
      {RLIM_INFINITY, kMaxWorkers, (std::size_t{1} << 40) / kMaxWorkers},
      {RLIM_INFINITY, 1 << 20, 8 * kMiB},
      // Below what a thread can have: the least it can.
      {4096, 2, kLeast},
      {0, 2, kLeast}};
  for (const Case& c : cases) {
    EXPECT_EQ(worker_stack_size(c.limit, kLeast, c.workers), c.want)
        << c.limit << " " << c.workers;
  }
}

TEST(Pool, AStackThatCannotBeMadeIsTriedSmaller) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  constexpr std::size_t kLeast = 8 * kMiB;
  struct Case {
    std::size_t size;
    std::size_t started;
    std::size_t workers;
    std::size_t want;
  };
  const Case cases[] = {
      // None started: half the size.
      {kGiB, 0, 8, kGiB / 2},
      // Five gibibytes were there: half of them among sixteen, in whole
      // mebibytes.
      {kGiB, 5, 16, 160 * kMiB},
      {kGiB, 5, 8, 320 * kMiB},
      {kGiB, 7, 8, 448 * kMiB},
      // Never less than the least.
      {kGiB, 1, 1000, kLeast},
      {9 * kMiB, 0, 2, kLeast},
      {16 * kMiB, 1, 2, kLeast},
      {kGiB + 3, 0, 2, kGiB / 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smaller_worker_stack(c.size, c.started, c.workers, kLeast),
              c.want)
        << c.size << " " << c.started << " " << c.workers;
  }
}

// The threads of a pool of four: how many, whether the caller was among
// them, and their stack sizes.
std::string four_workers() {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::size_t> stacks;
  Status ran = run_on_workers(4, [&] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    stacks.push_back(size);
  });
  if (!ran) return ran.error().message;
  std::string text = std::to_string(threads.size()) + " threads";
  if (threads.count(std::this_thread::get_id())) text += " and the caller";
  text += ", stacks";
  for (const std::size_t size : stacks) text += " " + std::to_string(size);
  return text;
}

// A new thread may get the cached stack of an ended one up to four times the
// size it asks for, so in a process that has ended threads with larger
// stacks the workers would report those. The pool is looked at in a process
// of its own.
TEST(PoolDeathTest, EveryWorkerIsItsOwnThreadWithTheMainThreadsStack) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  const std::string size = std::to_string(worker_stack_size(
      limit.rlim_cur, static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN)),
      4));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fputs(four_workers().c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^4 threads, stacks " + size + " " + size + " " + size + " " + size +
          "$");
}

TEST(Pool, ResultsFollowIndexOrderWhateverOrderTasksFinishIn) {
  // Earlier indexes sleep longer, so they finish last; more workers than
  // tasks, and fewer.
  for (std::size_t workers : {2u, 3u, 16u}) {
    Result<std::vector<int>> out = parallel_map<int>(
        6, workers, [](std::size_t i) -> Result<int> {
          std::this_thread::sleep_for(milliseconds(5 * (6 - i)));
          return static_cast<int>(i * 10);
        });
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, (std::vector<int>{0, 10, 20, 30, 40, 50})) << workers;
  }
}

TEST(Pool, NoTaskStartsAfterTheFirstErrorAndRunningOnesFinish) {
  constexpr std::size_t kTasks = 100;
  constexpr std::size_t kWorkers = 4;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  Result<std::vector<int>> out = parallel_map<int>(
      kTasks, kWorkers, [&](std::size_t i) -> Result<int> {
        started.fetch_add(1);
        if (i == 5) return Error("task 5 failed");
        std::this_thread::sleep_for(milliseconds(20));
        finished.fetch_add(1);
        return static_cast<int>(i);
      });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "task 5 failed");
  // Tasks 0 to 5 started; at most one more per other worker slipped in
  // while the failure was being recorded.
  EXPECT_GE(started.load(), 6u);
  EXPECT_LE(started.load(), 6u + kWorkers);
  // Whatever started and did not fail ran to its end before the map
  // returned.
  EXPECT_EQ(finished.load(), started.load() - 1);
}

// The calling thread's watch: looked at while the workers run, on the
// calling thread; an error from it stops the map as a task's error does.
TEST(Pool, WatchRunsOnTheCallerAndItsErrorStopsTheMap) {
  constexpr std::size_t kTasks = 100;
  constexpr std::size_t kWorkers = 2;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<int> looks{0};
  std::atomic<bool> elsewhere{false};
  Result<std::vector<int>> out = parallel_map<int>(
      kTasks, kWorkers,
      [&](std::size_t i) -> Result<int> {
        started.fetch_add(1);
        std::this_thread::sleep_for(milliseconds(10));
        finished.fetch_add(1);
        return static_cast<int>(i);
      },
      [] { return 0; },
      PoolWatch<Status>{milliseconds(5), [&]() -> Status {
                          if (std::this_thread::get_id() != caller) {
                            elsewhere = true;
                          }
                          // Once some tasks have finished.
                          if (++looks < 10) return ok_status();
                          return Error("interrupted");
                        }});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "interrupted");
  EXPECT_FALSE(elsewhere.load());
  EXPECT_LT(started.load(), kTasks);
  // What had started when the watch failed ran to its end.
  EXPECT_EQ(finished.load(), started.load());
}

TEST(Pool, WatchThatNeverFailsChangesNothing) {
  std::atomic<int> looks{0};
  Result<std::vector<int>> out = parallel_map<int>(
      8, 2,
      [](std::size_t i) -> Result<int> {
        std::this_thread::sleep_for(milliseconds(5));
        return static_cast<int>(i);
      },
      [] { return 0; },
      PoolWatch<Status>{milliseconds(1), [&]() -> Status {
                          ++looks;
                          return ok_status();
                        }});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_GT(looks.load(), 0);
}

TEST(Pool, OnlyTheFirstOfSeveralErrorsIsReturned) {
  Result<std::vector<int>> out =
      parallel_map<int>(8, 1, [](std::size_t i) -> Result<int> {
        if (i >= 2) return Error("failed at " + std::to_string(i));
        return 0;
      });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "failed at 2");
}

// What a worker holds for its tasks (in parallel runs, the interpreter lock)
// is taken only by workers that get a task, once each, and held around all
// of their tasks.
thread_local bool scope_held = false;

struct Scope {
  explicit Scope(std::atomic<int>& made) {
    made.fetch_add(1);
    scope_held = true;
  }
  ~Scope() { scope_held = false; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// A worker makes its scope only while tasks are left, and runs each task
// within it; one that waited for its turn may find none left.
TEST(Pool, WorkersRunTheirTasksWithinTheirScope) {
  std::atomic<int> made{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  Result<std::vector<int>> out = parallel_map<int>(
      3, 16,
      [&](std::size_t) -> Result<int> {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        return scope_held ? 1 : 0;
      },
      [&] { return std::make_unique<Scope>(made); });
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, std::vector<int>(3, 1));
  EXPECT_GE(made.load(), static_cast<int>(threads.size()));
}

// A scope with a before_task() hears of every task of its worker, before it;
// a worker told last may find no task left.
struct CountingScope {
  std::atomic<int>& told;
  void before_task() { ++told; }
};

TEST(Pool, ScopesHearOfEachTaskBeforeItRuns) {
  std::atomic<int> told{0};
  Result<std::vector<int>> out = parallel_map<int>(
      20, 4,
      [&](std::size_t) -> Result<int> { return told.load(); },
      [&] { return std::make_unique<CountingScope>(told); });
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_GE(told.load(), 20);
  EXPECT_LE(told.load(), 20 + 4);
  for (int value : *out) EXPECT_GE(value, 1);
}

// Every worker but the first waits in before_task() until all tasks are done
// (or two seconds have passed): the first one alone must be able to run them
// all, since a worker that waits for its turn holds no task back.
struct OneRunsAllScope {
  std::mutex& mutex;
  std::condition_variable& changed;
  const std::size_t& done;
  std::size_t tasks;
  bool first;
  std::atomic<int>& waited_in_vain;
  void before_task() {
    if (first) return;
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(2),
                          [&] { return done == tasks; })) {
      ++waited_in_vain;
    }
  }
};

TEST(Pool, AWorkerWaitingForItsTurnHoldsNoTask) {
  constexpr std::size_t kTasks = 50;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t done = 0;
  std::atomic<bool> first_taken{false};
  std::atomic<int> waited_in_vain{0};
  Result<std::vector<int>> out = parallel_map<int>(
      kTasks, 4,
      [&](std::size_t) -> Result<int> {
        // Long enough for the other workers to be waiting meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
          std::lock_guard lock(mutex);
          ++done;
        }
        changed.notify_all();
        return 1;
      },
      [&] {
        return std::make_unique<OneRunsAllScope>(OneRunsAllScope{
            mutex, changed, done, kTasks, !first_taken.exchange(true),
            waited_in_vain});
      });
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(waited_in_vain.load(), 0);
  EXPECT_EQ(*out, std::vector<int>(kTasks, 1));
}

TEST(Pool, EmptyInputRunsNothing) {
  std::atomic<int> calls{0};
  Result<std::vector<int>> out =
      parallel_map<int>(0, 4, [&](std::size_t) -> Result<int> {
        ++calls;
        return 1;
      });
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace vellorand
