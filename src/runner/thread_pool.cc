#include "runner/thread_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <string>

#include "runner/os_error.h"

namespace vellorand {
namespace {

// Holds the started threads until every one of them exists, so that a pool
// that cannot be completed runs nothing.
struct StartGate {
  enum class State { waiting, open, cancelled };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::waiting;

  void set(State next) {
    {
      std::lock_guard lock(mutex);
      state = next;
    }
    changed.notify_all();
  }

  // Blocks until the gate opens or is cancelled; true when it opened.
  bool wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return state != State::waiting; });
    return state == State::open;
  }
};

// Counts the workers that are done with `body`, for a caller that waits for
// them with something else to do meanwhile.
class DoneCount {
 public:
  void add_one() {
    {
      std::lock_guard lock(mutex_);
      ++done_;
    }
    changed_.notify_all();
  }

  // Waits at most `timeout` for `count` workers to be done; true when they
  // are.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t done_ = 0;
};

struct WorkerContext {
  StartGate* gate;
  const std::function<void()>* body;
  DoneCount* done;
};

void* worker_main(void* arg) {
  const auto& context = *static_cast<const WorkerContext*>(arg);
  if (!context.gate->wait()) return nullptr;
  try {
    (*context.body)();
  } catch (...) {
    // As for any thread whose function throws.
    std::terminate();
  }
  context.done->add_one();
  return nullptr;
}

// The stack of the main thread may grow to the process's stack limit.
std::size_t stack_size_of_this_process(std::size_t workers) {
  rlimit limit{};
  const rlim_t soft =
      getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  return worker_stack_size(
      soft, least > 0 ? static_cast<std::size_t>(least) : PTHREAD_STACK_MIN,
      workers);
}

class ThreadAttributes {
 public:
  explicit ThreadAttributes(std::size_t stack_size)
      : error_(pthread_attr_init(&attr_)) {
    if (error_ == 0) error_ = pthread_attr_setstacksize(&attr_, stack_size);
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int error() const { return error_; }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
  int error_;
};

// The started threads; on the way out the gate is cancelled if it never
// opened, and every thread is joined.
class Workers {
 public:
  Workers(StartGate& gate, std::size_t count) : gate_(gate) {
    threads_.reserve(count);
  }
  ~Workers() {
    if (!opened_) gate_.set(StartGate::State::cancelled);
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts one thread; returns 0 or the error number.
  int spawn(const ThreadAttributes& attributes, WorkerContext& context) {
    pthread_t thread;
    const int error =
        pthread_create(&thread, attributes.get(), worker_main, &context);
    if (error == 0) threads_.push_back(thread);
    return error;
  }

  void open() {
    opened_ = true;
    gate_.set(StartGate::State::open);
  }

 private:
  StartGate& gate_;
  std::vector<pthread_t> threads_;
  bool opened_ = false;
};

// The error's text after `context`, with the error itself as cause.
Error os_error(int number, std::string context = {}) {
  std::string text = os_error_text(number);
  Error cause(text);
  return Error(std::move(context) + std::move(text), std::move(cause));
}

// Whether a thread could not start for want of address space or commit
// charge for its stack.
bool memory_ran_short(int error) { return error == EAGAIN || error == ENOMEM; }

}  // namespace

Status run_on_workers(std::size_t count, const std::function<void()>& body,
                      const PoolWatch<void>& watch) {
  std::size_t stack = stack_size_of_this_process(count);
  const std::size_t least = std::min(stack, kLeastWorkerStackWhenUnlimited);
  for (;;) {
    const ThreadAttributes attributes(stack);
    if (attributes.error() != 0) return os_error(attributes.error());
    StartGate gate;
    DoneCount done;
    WorkerContext context{&gate, &body, &done};
    Workers workers(gate, count);
    std::size_t started = 0;
    int error = 0;
    while (started < count &&
           (error = workers.spawn(attributes, context)) == 0) {
      ++started;
    }
    if (error == 0) {
      workers.open();
      if (watch.check) {
        while (!done.wait_for(count, watch.every)) watch.check();
      }
      return ok_status();
    }
    if (!memory_ran_short(error)) return os_error(error);
    if (stack <= least) {
      return os_error(error, "could not make a worker's stack of " +
                                 std::to_string(stack) + " bytes: ");
    }
    // The workers that started end before the next ones start.
    stack = smaller_worker_stack(stack, started, count, least);
  }
}

}  // namespace vellorand
