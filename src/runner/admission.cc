#include "runner/admission.h"

#include <pthread.h>

#include <algorithm>

namespace vellorand {
namespace {

// Nanoseconds of processor time on `clock`, or -1 when it cannot be read.
std::int64_t processor_time(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

Admission::Admission(std::size_t slots, Clock::duration patience,
                     Clock::duration interval)
    : slots_(slots), patience_(patience), interval_(interval) {}

bool Admission::try_start(std::size_t slot) {
  bool started = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    // The slot's own finished test does not hold it back, and is not
    // counted as finished in between: another worker must not slip in
    // while this one goes from one test to the next.
    stopped = slots_[slot].running;
    if (stopped) stop_locked(slot);
    // A worker going on from one test to the next is held back only by a
    // test seen computing; one that was not running starts only alone.
    started = stopped ? start_locked(slot, Clock::now(), false)
                      : running_.empty() && start_locked(slot, Clock::now(),
                                                         true);
  }
  if (stopped && !started) changed_.notify_one();
  return started;
}

void Admission::wait_to_start(std::size_t slot) {
  std::lock_guard line(line_);
  std::unique_lock lock(mutex_);
  // The waiter watches the whole process rather than each test: a thread
  // waiting for the interpreter lock is off the processor too, and must
  // not pass for a test that waits.
  // The process's share per running test is what is compared, so that a
  // few tests that each wait a little still let one more in. While the
  // process stays busy, the waiter looks less and less often (up to
  // kMaxBackOff intervals apart): a long run of computing tests should not
  // be interrupted thousands of times a second for nothing.
  constexpr int kMaxBackOff = 16;
  int back_off = 1;
  Clock::time_point window_start = Clock::now();
  std::int64_t cpu_at_start = processor_time(CLOCK_PROCESS_CPUTIME_ID);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (running_.empty()) break;
    if (now - window_start >= patience_) {
      const std::int64_t cpu = processor_time(CLOCK_PROCESS_CPUTIME_ID);
      const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            now - window_start)
                            .count();
      const auto tests = static_cast<std::int64_t>(running_.size());
      if (cpu >= 0 && cpu_at_start >= 0 &&
          (cpu - cpu_at_start) * 4 <= wall * tests) {
        break;
      }
      window_start = now;
      cpu_at_start = cpu;
      back_off = std::min(back_off * 2, kMaxBackOff);
    }
    changed_.wait_for(lock, interval_ * back_off);
  }
  start_locked(slot, Clock::now(), true);
}

void Admission::finish(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    if (!slots_[slot].running) return;
    stop_locked(slot);
  }
  changed_.notify_one();
}

bool Admission::start_locked(std::size_t slot, Clock::time_point now,
                             bool admitted) {
  if (!admitted && !running_.empty() && !others_wait_locked(slot, now)) {
    return false;
  }
  Slot& own = slots_[slot];
  if (!own.has_clock) {
    own.has_clock = pthread_getcpuclockid(pthread_self(), &own.clock) == 0;
  }
  own.running = true;
  own.started = now;
  own.cpu_started = own.has_clock ? processor_time(own.clock) : -1;
  running_.push_back(slot);
  return true;
}

bool Admission::others_wait_locked(std::size_t slot,
                                   Clock::time_point now) const {
  for (const std::size_t i : running_) {
    if (i == slot) continue;
    const Slot& other = slots_[i];
    const Clock::duration elapsed = now - other.started;
    // Too young to tell: not in the way.
    if (elapsed < patience_) continue;
    // A test whose processor time cannot be read counts as waiting once it
    // is old enough.
    if (other.cpu_started < 0) continue;
    const std::int64_t cpu = processor_time(other.clock);
    if (cpu < 0) continue;
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if ((cpu - other.cpu_started) * 4 > wall) return false;
  }
  return true;
}

void Admission::stop_locked(std::size_t slot) {
  slots_[slot].running = false;
  running_.erase(std::find(running_.begin(), running_.end(), slot));
}

}  // namespace vellorand
