#include "runner/thread_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <string>
#include <system_error>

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

// What a worker finds once the gate opens: the body is set before.
struct WorkerContext {
  StartGate* gate;
  const std::function<void()>* const* body;
  DoneCount* done;
};

void* worker_main(void* arg) {
  const auto& context = *static_cast<const WorkerContext*>(arg);
  if (!context.gate->wait()) return nullptr;
  try {
    (**context.body)();
  } catch (...) {
    // As for any thread whose function throws.
    std::terminate();
  }
  context.done->add_one();
  return nullptr;
}

// The stack of the main thread may grow to the process's stack limit.
std::size_t stack_size_of_this_process() {
  rlimit limit{};
  const rlim_t soft =
      getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  return worker_stack_size(
      soft, least > 0 ? static_cast<std::size_t>(least) : PTHREAD_STACK_MIN);
}

class ThreadAttributes {
 public:
  ThreadAttributes() : error_(pthread_attr_init(&attr_)) {
    if (error_ == 0) {
      error_ = pthread_attr_setstacksize(&attr_, stack_size_of_this_process());
    }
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

// The error's text, with itself as cause.
Error os_error(int number) {
  std::string text = os_error_text(number);
  Error cause(text);
  return Error(std::move(text), std::move(cause));
}

}  // namespace

struct WorkerThreads::Shared {
  StartGate gate;
  DoneCount done;
  const std::function<void()>* body = nullptr;
  WorkerContext context{&gate, &body, &done};
  ThreadAttributes attributes;
  std::vector<pthread_t> threads;
  int error = 0;  // of the first thread that could not be started
  bool opened = false;
};

WorkerThreads::WorkerThreads(std::size_t count)
    : count_(count), shared_(std::make_unique<Shared>()) {
  shared_->threads.reserve(count);
  shared_->error = shared_->attributes.error();
}

WorkerThreads::~WorkerThreads() {
  if (ahead_.joinable()) ahead_.join();
  if (!shared_->opened) shared_->gate.set(StartGate::State::cancelled);
  for (pthread_t thread : shared_->threads) pthread_join(thread, nullptr);
}

void WorkerThreads::start_ahead() {
  if (ahead_.joinable()) return;
  const std::size_t target = std::min(count_, kStartedAhead);
  try {
    ahead_ = std::thread([this, target] { start_up_to(target); });
  } catch (const std::system_error&) {
    // run() starts them all.
  }
}

void WorkerThreads::start_up_to(std::size_t target) {
  Shared& s = *shared_;
  while (s.error == 0 && s.threads.size() < target) {
    pthread_t thread;
    s.error = pthread_create(&thread, s.attributes.get(), worker_main,
                             &s.context);
    if (s.error == 0) s.threads.push_back(thread);
  }
}

Status WorkerThreads::run(const std::function<void()>& body,
                          const PoolWatch<void>& watch) {
  if (ahead_.joinable()) ahead_.join();
  start_up_to(count_);
  Shared& s = *shared_;
  if (s.error != 0) {
    // Those made end at once, without running anything.
    s.gate.set(StartGate::State::cancelled);
    for (pthread_t thread : s.threads) pthread_join(thread, nullptr);
    s.threads.clear();
    return os_error(s.error);
  }
  s.body = &body;
  s.opened = true;
  s.gate.set(StartGate::State::open);
  if (watch.check) {
    while (!s.done.wait_for(count_, watch.every)) watch.check();
  }
  // The threads end once their body returns.
  for (pthread_t thread : s.threads) pthread_join(thread, nullptr);
  s.threads.clear();
  return ok_status();
}

Status run_on_workers(std::size_t count, const std::function<void()>& body,
                      const PoolWatch<void>& watch) {
  WorkerThreads threads(count);
  return threads.run(body, watch);
}

}  // namespace vellorand
