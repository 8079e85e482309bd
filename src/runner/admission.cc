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

// How many times the patience apart a waiter looks at most while the lock
// stays busy: a long run of computing tests should not be interrupted
// thousands of times a second for nothing, nor a test that turns to
// waiting go unnoticed for long.
constexpr int kMaxBackOff = 4;

// `cpu` nanoseconds of processor time as a share of `wall`.
double share_of(std::int64_t cpu, Clock::duration wall) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  return static_cast<double>(cpu) /
         static_cast<double>(std::max<std::int64_t>(nanoseconds, 1));
}

}  // namespace

Admission::Admission(std::size_t slots, Clock::duration patience)
    : own_clocks_(std::make_unique<ThreadClocks>(slots)),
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
    std::lock_guard lock(mutex_);
    if (slots_[slot].running) {
      // Going on from one test to the next: the slot stays counted as
      // running in between, so that no other worker slips in meanwhile.
      started = may_go_on_locked(slot);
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
  Mark opened = mark_locked(slot);
  std::size_t room = 1;
  while (!running_.empty()) {
    // A window shorter than the patience tells nothing yet.
    if (clocks_.now() - opened.when >= patience_) {
      const Mark now = mark_locked(slot);
      const Verdict verdict = judge_locked(opened, now);
      if (verdict.kind == Verdict::Kind::join) {
        room = verdict.room;
        break;
      }
      if (verdict.kind == Verdict::Kind::wait) {
        back_off = std::min(back_off * 2, kMaxBackOff);
      }
      opened = now;
    }
    clocks_.wait(changed_, lock, patience_ * back_off);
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

bool Admission::may_go_on_locked(std::size_t slot) {
  // Alone, it is in nobody's way.
  if (running_.size() == 1) return true;
  Slot& own = slots_[slot];
  // Too short a stretch to tell: it goes on, and the stretch grows.
  if (clocks_.now() - own.stretch.when < patience_) return true;
  const Mark begun = std::exchange(own.stretch, mark_locked(slot));
  const Mark& now = own.stretch;
  const Clock::duration wall = now.when - begun.when;
  const std::int64_t others = now.others - begun.others;
  const std::int64_t all = others + (now.own - begun.own);
  return share_of(others, wall) <= kFreeShare ||
         1.0 - share_of(all, wall) >= kFreeShare;
}

Admission::Verdict Admission::judge_locked(const Mark& opened,
                                           const Mark& now) {
  // A test that began within the window has not been watched long enough.
  if (now.runs != opened.runs) return {Verdict::Kind::unknown};
  // Each more test like those under way adds its share of their use.
  const double tests = static_cast<double>(running_.size());
  const double use =
      share_of(now.others - opened.others, now.when - opened.when);
  const auto fits = [&](std::size_t more) {
    return 1.0 - use * (tests + static_cast<double>(more)) / tests >=
           kFreeShare;
  };
  if (!fits(1)) return {Verdict::Kind::wait};
  // A test that computes but was kept off the processor by other work on
  // the machine spends little in the window too: one whose thread is on
  // the processor or ready for it has not been seen waiting.
  for (const std::size_t i : running_) {
    if (clocks_.runnable(i)) return {Verdict::Kind::wait};
  }
  // No more than the slots that run nothing.
  const std::size_t idle = slots_.size() - running_.size();
  std::size_t room = 1;
  while (room < idle && fits(room + 1)) ++room;
  return {Verdict::Kind::join, room};
}

void Admission::start_locked(std::size_t slot) {
  clocks_.bind(slot);
  Slot& own = slots_[slot];
  own.running = true;
  own.ticket = 0;
  own.run_cpu = processor_time(slot);
  running_.push_back(slot);
  ++runs_;
  own.stretch = mark_locked(slot);
}

void Admission::stop_locked(std::size_t slot) {
  // A test that ends, or steps aside, changes what the room was judged on.
  room_ = Room();
  Slot& own = slots_[slot];
  own.running = false;
  running_.erase(std::find(running_.begin(), running_.end(), slot));
  // Its run's processor time stays counted as it stood now: read on its own
  // thread, which may be gone by the time another one looks.
  retired_ += std::max<std::int64_t>(processor_time(slot) - own.run_cpu, 0);
}

Admission::Mark Admission::mark_locked(std::size_t slot) {
  Mark mark{clocks_.now(), retired_, 0, runs_};
  for (const std::size_t i : running_) {
    const std::int64_t spent =
        std::max<std::int64_t>(processor_time(i) - slots_[i].run_cpu, 0);
    (i == slot ? mark.own : mark.others) += spent;
  }
  return mark;
}

std::int64_t Admission::processor_time(std::size_t slot) {
  return std::max<std::int64_t>(clocks_.processor_time(slot), 0);
}

}  // namespace vellorand
