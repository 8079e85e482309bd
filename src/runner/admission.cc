#include "runner/admission.h"

#include <algorithm>
#include <utility>

namespace vellorand {
namespace {

using Clock = AdmissionClocks::Clock;

// The share of the interpreter lock that the workers keep free. Short of
// it, a further test mostly waits for the lock and makes the others wait
// for it too.
constexpr double kFreeShare = 0.25;

// How many times a look takes the lock, spread evenly over the patience.
constexpr int kProbes = 5;

// How many takes a look makes at most to find kProbes that tell something
// (see take()); a look that finds fewer judges nothing.
constexpr int kMaxTakes = 2 * kProbes;

// A take that waited less than this found the lock free: an idle lock comes
// in a few microseconds, while one in use comes only when its holder lets
// it go, which a thread waiting for it must first be woken from.
constexpr Clock::duration kFreeWait = std::chrono::microseconds(50);

// How many times the patience a waiter pauses at most between looks while
// the lock stays busy: each take of a busy lock makes its holder hand it
// over once, so a long run of computing tests should not be interrupted
// often for nothing, nor a test that turns to waiting go unnoticed for
// long.
constexpr int kMaxBackOff = 16;

}  // namespace

Admission::Admission(std::size_t slots, Clock::duration patience)
    : own_clocks_(std::make_unique<LockClocks>(slots)),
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
      between_tests_locked(slot);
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
  int back_off = 1;
  std::size_t room = 1;
  while (!running_.empty()) {
    const Verdict verdict = look(slot, lock);
    if (verdict.kind == Verdict::Kind::join) {
      room = verdict.room;
      break;
    }
    // A look whose takes told too little costs the tests under way as much
    // as one that found the lock busy.
    if (verdict.kind == Verdict::Kind::wait ||
        verdict.kind == Verdict::Kind::unclear) {
      pause(slot, patience_ * back_off, lock);
      back_off = std::min(back_off * 2, kMaxBackOff);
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
  // Most often the lock comes at once, and one take tells enough; one that
  // tells nothing leaves the worker in its place until it is judged again.
  const Take first = take(slot, lock);
  bool goes_on = true;
  if (first == Take::busy && running_.size() > 1) {
    goes_on = look(slot, lock).kind != Verdict::Kind::wait;
  }
  own.judged = clocks_.now();
  return goes_on;
}

Admission::Verdict Admission::look(std::size_t slot,
                                   std::unique_lock<std::mutex>& lock) {
  const std::uint64_t runs = runs_;
  int busy = 0;
  // Whether `more` tests like those under way leave a quarter of the lock
  // free, where the lock's use is the share of the look's takes that
  // waited: each more test adds its share of their use.
  const auto fits = [&](std::size_t more) {
    const double tests = static_cast<double>(others(slot));
    const double use = static_cast<double>(busy) / kProbes;
    return 1.0 - use * (tests + static_cast<double>(more)) / tests >=
           kFreeShare;
  };
  int told = 0;
  for (int made = 0; told < kProbes && made < kMaxTakes; ++made) {
    // Evenly spread over the patience.
    if (made > 0 && !pause(slot, patience_ / (kProbes - 1), lock)) {
      return {Verdict::Kind::unknown};
    }
    if (others(slot) == 0) return {Verdict::Kind::unknown};
    const Take found = take(slot, lock);
    if (others(slot) == 0) return {Verdict::Kind::unknown};
    if (found == Take::unclear) continue;
    ++told;
    if (found == Take::busy) ++busy;
    // Too many takes waited for one more test to fit, whatever the rest
    // find: the look has seen enough, and spares the holder further
    // hand-overs.
    if (!fits(1)) break;
  }
  // A test that began within the look has not been watched long enough.
  if (runs_ != runs) return {Verdict::Kind::unknown};
  if (!fits(1)) return {Verdict::Kind::wait};
  if (told < kProbes) return {Verdict::Kind::unclear};
  // No more than the slots that run nothing.
  const std::size_t idle = slots_.size() - running_.size();
  std::size_t room = 1;
  while (room < idle && fits(room + 1)) ++room;
  return {Verdict::Kind::join, room};
}

bool Admission::pause(std::size_t slot, Clock::duration span,
                      std::unique_lock<std::mutex>& lock) {
  const Clock::time_point until = clocks_.now() + span;
  // However often it is woken meanwhile.
  for (Clock::time_point now = clocks_.now(); now < until;
       now = clocks_.now()) {
    if (others(slot) == 0) return false;
    clocks_.wait(changed_, lock, until - now);
  }
  return others(slot) != 0;
}

std::size_t Admission::others(std::size_t slot) const {
  return running_.size() - (slots_[slot].running ? 1 : 0);
}

Admission::Take Admission::take(std::size_t slot,
                                std::unique_lock<std::mutex>& lock) {
  const std::size_t own = slots_[slot].entering ? 1 : 0;
  const bool settled = entering_ == own;
  const std::uint64_t entries = entries_;
  const std::uint64_t runs = runs_;
  std::vector<std::pair<std::size_t, std::int64_t>> spent;
  spent.reserve(running_.size());
  for (const std::size_t i : running_) {
    if (i != slot) spent.emplace_back(i, clocks_.processor_time(i));
  }
  lock.unlock();
  const Clock::duration waited = clocks_.lock_wait();
  lock.lock();
  if (waited >= kFreeWait) return Take::busy;
  // A worker between two tests has let the lock go for a moment: a lock
  // found free then says nothing of what its tests use, however long other
  // work on the machine keeps that worker from taking it again.
  const bool still_settled =
      entering_ == (slots_[slot].entering ? 1 : 0) && entries_ == entries;
  if (!settled || !still_settled) return Take::unclear;
  // Nor does a lock found free while a test's thread was ready to run but
  // kept off the processor throughout, as it is after handing the lock
  // over at a take that waited: it takes the lock back once it runs. A
  // thread that works without the lock runs meanwhile, one that waits is
  // not ready.
  if (runs_ != runs) return Take::unclear;
  for (const auto& [i, before] : spent) {
    if (slots_[i].running && clocks_.processor_time(i) == before &&
        clocks_.runnable(i)) {
      return Take::unclear;
    }
  }
  return Take::free;
}

void Admission::entered(std::size_t slot) {
  std::lock_guard lock(mutex_);
  Slot& own = slots_[slot];
  if (!own.entering) return;
  own.entering = false;
  --entering_;
  ++entries_;
}

void Admission::between_tests_locked(std::size_t slot) {
  Slot& own = slots_[slot];
  if (own.entering) return;
  own.entering = true;
  ++entering_;
}

void Admission::start_locked(std::size_t slot) {
  clocks_.bind(slot);
  Slot& own = slots_[slot];
  own.running = true;
  between_tests_locked(slot);
  own.ticket = 0;
  own.judged = clocks_.now();
  running_.push_back(slot);
  ++runs_;
}

void Admission::stop_locked(std::size_t slot) {
  // A test that ends, or steps aside, changes what the room was judged on.
  room_ = Room();
  Slot& own = slots_[slot];
  own.running = false;
  if (own.entering) {
    own.entering = false;
    --entering_;
  }
  running_.erase(std::find(running_.begin(), running_.end(), slot));
}

}  // namespace vellorand
