#include "runner/admission.h"

#include <algorithm>

namespace vellorand {
namespace {

using Clock = AdmissionClocks::Clock;

// The share of the interpreter lock that the workers keep free. Short of
// it, a further test mostly waits for the lock and makes the others wait
// for it too.
constexpr double kFreeShare = 0.25;

// How many times a look takes the lock, spread evenly over the patience.
constexpr int kProbes = 5;

// A take that waited less than this found the lock free: an idle lock comes
// in a few microseconds, while one in use comes only when its holder lets
// it go, which a thread waiting for it must first be woken from.
constexpr Clock::duration kFreeWait = std::chrono::microseconds(50);

// How many times the patience a waiter's look spreads over at most while
// the lock stays busy: each take of a busy lock makes its holder hand it
// over once, so a long run of computing tests should not be interrupted
// often for nothing, nor a test that turns to waiting go unnoticed for
// long.
constexpr int kMaxBackOff = 8;

}  // namespace

Admission::Admission(std::size_t slots, Clock::duration patience)
    : own_clocks_(std::make_unique<LockClocks>()),
      clocks_(*own_clocks_),
      slots_(slots),
      patience_(patience) {}

Admission::Admission(std::size_t slots, Clock::duration patience,
                     AdmissionClocks& clocks)
    : clocks_(clocks), slots_(slots), patience_(patience) {}

bool Admission::try_start(std::size_t slot) {
  bool started = false;
  bool refused = false;
  {
    std::unique_lock lock(mutex_);
    if (slots_[slot].running) {
      // Going on from one test to the next: the slot stays counted as
      // running in between, so that no other worker slips in meanwhile.
      started = may_go_on(slot, lock);
      if (!started) {
        stop_locked(slot);
        refused = true;
      }
    } else if (running_.empty()) {
      // One that was not running starts only alone; beside others, it
      // waits its turn.
      start_locked(slot);
      started = true;
    }
  }
  if (refused) changed_.notify_one();
  return started;
}

void Admission::enter_line(std::size_t slot) {
  std::lock_guard lock(mutex_);
  if (slots_[slot].ticket == 0) slots_[slot].ticket = ++tickets_;
}

void Admission::wait_to_start(std::size_t slot) {
  enter_line(slot);
  std::lock_guard line(line_);
  std::unique_lock lock(mutex_);
  if (take_room_locked(slot)) {
    start_locked(slot);
    ++room_.runs;
    return;
  }
  int spread = 1;
  std::size_t room = 1;
  while (!running_.empty()) {
    const Verdict verdict = look(slot, spread, lock);
    if (verdict.kind == Verdict::Kind::join) {
      room = verdict.room;
      break;
    }
    if (verdict.kind == Verdict::Kind::wait) {
      spread = std::min(spread * 2, kMaxBackOff);
    }
  }
  start_locked(slot);
  room_ = Room{room - 1, clocks_.now() + patience_, runs_, tickets_ + 1};
}

bool Admission::take_room_locked(std::size_t slot) {
  if (room_.more == 0 || slots_[slot].ticket >= room_.tickets) return false;
  if (room_.runs != runs_ || clocks_.now() >= room_.until) {
    room_ = Room();
    return false;
  }
  --room_.more;
  return true;
}

void Admission::finish(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    if (!slots_[slot].running) return;
    stop_locked(slot);
  }
  changed_.notify_one();
}

bool Admission::may_go_on(std::size_t slot,
                          std::unique_lock<std::mutex>& lock) {
  Slot& own = slots_[slot];
  // Alone, it is in nobody's way; judged a moment ago, it goes on, and is
  // judged again once the patience has passed.
  if (running_.size() == 1 || clocks_.now() - own.judged < patience_) {
    return true;
  }
  // Most often the lock comes at once, and one take tells enough.
  const bool free = lock_wait(lock) < kFreeWait;
  bool goes_on = true;
  if (!free && running_.size() > 1) {
    goes_on = look(slot, 1, lock).kind != Verdict::Kind::wait;
  }
  own.judged = clocks_.now();
  return goes_on;
}

Admission::Verdict Admission::look(std::size_t slot, int spread,
                                   std::unique_lock<std::mutex>& lock) {
  const std::uint64_t runs = runs_;
  const auto others = [&] {
    return running_.size() - (slots_[slot].running ? 1 : 0);
  };
  const Clock::duration gap = patience_ * spread / (kProbes - 1);
  int busy = 0;
  for (int take = 0; take < kProbes; ++take) {
    if (take > 0) {
      // Evenly spread, however often the waiter is woken meanwhile.
      const Clock::time_point next = clocks_.now() + gap;
      for (Clock::time_point now = clocks_.now(); now < next;
           now = clocks_.now()) {
        if (others() == 0) return {Verdict::Kind::unknown};
        clocks_.wait(changed_, lock, next - now);
      }
    }
    if (others() == 0) return {Verdict::Kind::unknown};
    if (lock_wait(lock) >= kFreeWait) ++busy;
  }
  // A test that began within the look has not been watched long enough,
  // and with none of the others left there is nothing to judge.
  const std::size_t tests = others();
  if (runs_ != runs || tests == 0) return {Verdict::Kind::unknown};
  // Each more test like those under way adds its share of their use.
  const double use = static_cast<double>(busy) / kProbes;
  const auto fits = [&](std::size_t more) {
    return 1.0 - use * static_cast<double>(tests + more) /
                     static_cast<double>(tests) >=
           kFreeShare;
  };
  if (!fits(1)) return {Verdict::Kind::wait};
  // No more than the slots that run nothing.
  const std::size_t idle = slots_.size() - running_.size();
  std::size_t room = 1;
  while (room < idle && fits(room + 1)) ++room;
  return {Verdict::Kind::join, room};
}

Clock::duration Admission::lock_wait(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  const Clock::duration waited = clocks_.lock_wait();
  lock.lock();
  return waited;
}

void Admission::start_locked(std::size_t slot) {
  Slot& own = slots_[slot];
  own.running = true;
  own.ticket = 0;
  own.judged = clocks_.now();
  running_.push_back(slot);
  ++runs_;
}

void Admission::stop_locked(std::size_t slot) {
  // A test that ends, or steps aside, changes what the room was judged on.
  room_ = Room();
  slots_[slot].running = false;
  running_.erase(std::find(running_.begin(), running_.end(), slot));
}

}  // namespace vellorand
