#include "runner/admission.h"

#include <algorithm>

namespace vellorand {

Admission::Admission(std::size_t slots, Clock::duration patience)
    : started_(slots), running_(slots, false), patience_(patience) {}

bool Admission::try_start(std::size_t slot) {
  bool started = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    // The slot's own finished test does not hold it back, and is not
    // counted as finished in between: another worker must not slip in
    // while this one goes from one test to the next.
    stopped = running_[slot];
    if (stopped) stop_locked(slot);
    started = start_locked(slot, Clock::now());
  }
  if (stopped && !started) changed_.notify_one();
  return started;
}

void Admission::wait_to_start(std::size_t slot) {
  std::lock_guard line(line_);
  std::unique_lock lock(mutex_);
  while (!start_locked(slot, Clock::now())) {
    changed_.wait_until(lock, youngest_ + patience_);
  }
}

void Admission::finish(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    if (!running_[slot]) return;
    stop_locked(slot);
  }
  changed_.notify_one();
}

bool Admission::start_locked(std::size_t slot, Clock::time_point now) {
  if (running_count_ != 0 && now - youngest_ < patience_) return false;
  started_[slot] = now;
  running_[slot] = true;
  ++running_count_;
  youngest_ = now;
  return true;
}

void Admission::stop_locked(std::size_t slot) {
  running_[slot] = false;
  --running_count_;
  youngest_ = Clock::time_point{};
  for (std::size_t i = 0; i < running_.size(); ++i) {
    if (running_[i]) youngest_ = std::max(youngest_, started_[i]);
  }
}

}  // namespace vellorand
