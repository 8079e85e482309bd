// Worker threads for one parallel run, and an order-keeping parallel map on
// them that stops handing out work after the first error.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runner/error.h"

namespace vellorand {

inline constexpr std::size_t kMaxWorkers = 65535;
// Where the process's stack size is unlimited, the main thread's stack may
// grow without bound, and a worker's stack is a large reservation of
// address space instead, of which only what a test uses is ever committed:
// as much as kWorkerStackWhenUnlimited, as long as the stacks of the whole
// pool stay within kWorkerStacksWhenUnlimited, and never less than
// kLeastWorkerStackWhenUnlimited.
inline constexpr std::size_t kWorkerStackWhenUnlimited = std::size_t{1} << 30;
inline constexpr std::uint64_t kWorkerStacksWhenUnlimited = std::uint64_t{1}
                                                            << 40;
inline constexpr std::size_t kLeastWorkerStackWhenUnlimited = std::size_t{8}
                                                              << 20;

// The number of threads a pool for `jobs` workers starts: at most
// kMaxWorkers, and at least one, since a pool without threads runs nothing.
constexpr std::size_t worker_count(std::uint64_t jobs) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(jobs, 1, kMaxWorkers));
}

// The stack size of each worker thread of a pool of `workers`, given the
// soft limit of the process's stack (RLIMIT_STACK) and the least stack a
// thread may have. It is the limit, which is what the main thread's stack
// may grow to, so that code that runs there runs on a worker too; where the
// limit is RLIM_INFINITY, the pool's share of the reservation above; never
// less than `minimum`.
constexpr std::size_t worker_stack_size(rlim_t soft_limit, std::size_t minimum,
                                        std::size_t workers) {
  std::uint64_t size = soft_limit;
  if (soft_limit == RLIM_INFINITY) {
    size = std::clamp<std::uint64_t>(
        kWorkerStacksWhenUnlimited / std::max<std::size_t>(workers, 1),
        kLeastWorkerStackWhenUnlimited, kWorkerStackWhenUnlimited);
  }
  return std::max(static_cast<std::size_t>(std::min<std::uint64_t>(
                      size, std::numeric_limits<std::size_t>::max())),
                  minimum);
}

// The stack size to try next for a pool of `workers` whose worker number
// `started` (counted from 0) could not start with a stack of `size`, where
// the address space or the commit charge ran short: half of what the
// workers started before it took, shared among them all, so that the tests
// keep room for memory of their own; half of `size` when none started; in
// whole mebibytes, and never less than `least`.
constexpr std::size_t smaller_worker_stack(std::size_t size,
                                           std::size_t started,
                                           std::size_t workers,
                                           std::size_t least) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  std::uint64_t next = size / 2;
  if (started > 0 && started < workers) next = next * started / workers;
  next -= next % kMiB;
  return std::max(static_cast<std::size_t>(next), least);
}

// What the calling thread does while it waits for the workers: `check` is
// called on it every `every` until they have all finished (never when
// empty).
template <class R>
struct PoolWatch {
  std::chrono::milliseconds every{0};
  std::function<R()> check;
};

// Starts `count` threads with stacks of worker_stack_size for this process
// and `count`, runs `body` once on each and waits for them all, meanwhile
// calling `watch`. Either every thread starts or none runs `body`: when one
// cannot be started, those already made end at once. Where the stacks were
// more than kLeastWorkerStackWhenUnlimited and memory ran short, they are
// all started again with smaller stacks (smaller_worker_stack), down to
// that. Then the error comes back, "could not make a worker's stack of N
// bytes: " and the operating system's error where memory ran short, else
// that error alone; with the operating system's error as its cause.
Status run_on_workers(std::size_t count, const std::function<void()>& body,
                      const PoolWatch<void>& watch = {});

// Runs task(i) for every i in [0, n) on `workers` threads and returns the
// values in index order. Once a task fails, or the watch does, no further
// task starts; tasks already under way finish, and the first error is
// returned alone. A worker that finds tasks left calls worker_scope() once
// before its first task and keeps what it returns until after its last one;
// a worker that finds none never calls it. When what it returns is a pointer
// to an object with a before_task() member, that is called each time the
// worker is about to take a task, and may wait: the task is taken only
// after it returns, so a waiting worker keeps none from the others (and may
// find none left).
//
// Each value is put straight into its place in the returned vector, so a
// large run never holds its values twice; T is therefore default
// constructible, and not bool, whose vector packs the values of several
// tasks into one word.
template <class T, class Task, class Scope>
Result<std::vector<T>> parallel_map(std::size_t n, std::size_t workers,
                                    Task&& task, Scope&& worker_scope,
                                    const PoolWatch<Status>& watch = {}) {
  static_assert(std::is_default_constructible_v<T>);
  static_assert(!std::is_same_v<T, bool>,
                "workers would write to the same word of a vector<bool>");
  std::vector<T> values(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  auto stop_with = [&](Error error) {
    std::lock_guard lock(error_mutex);
    if (!first_error) first_error = std::move(error);
    stopped.store(true, std::memory_order_release);
  };

  PoolWatch<void> watch_workers{watch.every, nullptr};
  if (watch.check) {
    watch_workers.check = [&] {
      if (Status fine = watch.check(); !fine) stop_with(std::move(fine).error());
    };
  }
  Status ran = run_on_workers(
      workers,
      [&] {
        // Made only by a worker that finds tasks left: the surplus workers
        // of a pool larger than the input mostly end without it.
        std::optional<std::invoke_result_t<Scope&>> scope;
        while (!stopped.load(std::memory_order_acquire)) {
          if (next.load(std::memory_order_relaxed) >= n) return;
          if (!scope) scope.emplace(worker_scope());
          // The worker waits for its turn before it takes a task, so that
          // no task waits with it while other workers could run it.
          if constexpr (requires { (*scope)->before_task(); }) {
            if (*scope) (*scope)->before_task();
          }
          // The run may have been stopped, or its tasks taken, while the
          // worker waited.
          if (stopped.load(std::memory_order_acquire)) return;
          const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= n) return;
          Result<T> value = task(i);
          if (value) {
            values[i] = std::move(value).value();
            continue;
          }
          stop_with(std::move(value).error());
        }
      },
      watch_workers);
  if (!ran) return std::move(ran).error();
  if (first_error) return std::move(*first_error);
  return values;
}

template <class T, class Task>
Result<std::vector<T>> parallel_map(std::size_t n, std::size_t workers,
                                    Task&& task) {
  return parallel_map<T>(n, workers, std::forward<Task>(task),
                         [] { return 0; });
}

}  // namespace vellorand
