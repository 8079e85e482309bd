#include "runner/admission.h"

#include <algorithm>
#include <optional>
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

// How many times a waiter looks, over the patience, whether the test let in
// last is blocked: soon after it began, it still runs the harness's code.
constexpr int kBlockedChecks = 10;

// How many times the patience a waiter pauses at most between looks while
// the lock stays busy: each take of a busy lock makes its holder hand it
// over once, so a long run of computing tests should not be interrupted
// often for nothing, nor a test that turns to waiting go unnoticed for
// long.
constexpr int kMaxBackOff = 16;

// How many patiences a worker going on judges at most while its takes and
// looks tell nothing, and while another went on so just before: enough to
// see that one's test, which shows what it does within the patience after
// it entered.
constexpr int kJudging = 2;
constexpr int kLongJudging = 10;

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
  if (refused) {
    waiter_woken_.notify_one();
    going_on_woken_.notify_all();
  }
  return started;
}

bool Admission::wait_to_start(std::size_t slot) {
  std::lock_guard line(line_);
  std::unique_lock lock(mutex_);
  int back_off = 1;
  while (!closed_ && !running_.empty()) {
    if (!await_newest(slot, lock)) {
      back_off = 1;
      continue;
    }
    const std::uint64_t stops = stops_;
    const Verdict verdict = look(slot, lock);
    if (verdict == Verdict::join) break;
    // A look whose takes told too little costs the tests under way as much
    // as one that found the lock busy; a test that ended or stepped aside
    // meanwhile changed what it looked at.
    if (stops_ != stops || !pause(slot, patience_ * back_off, lock)) {
      back_off = 1;
      continue;
    }
    back_off = std::min(back_off * 2, kMaxBackOff);
  }
  if (closed_) return false;
  start_locked(slot);
  return true;
}

bool Admission::await_newest(std::size_t slot,
                             std::unique_lock<std::mutex>& lock) {
  const std::uint64_t stops = stops_;
  for (;;) {
    if (others(slot) == 0 || stops_ != stops || closed_) return false;
    const Slot& newest = slots_[newest_];
    if (!newest.running) return true;
    // Until it is in its test, it tells nothing; entered() wakes the waiter
    // then. In its test, it has shown that it waits once its thread is seen
    // blocked: a test that computes holds the lock, or waits for it only
    // once made to hand it over, and is ready to run either way. The look
    // then watches what it does over the patience.
    Clock::duration left = patience_;
    if (newest.in_test) {
      left = newest.first_entered + patience_ - clocks_.now();
      if (left <= Clock::duration::zero() ||
          clocks_.runnable(newest_) == false) {
        return true;
      }
      left = std::min(left, patience_ / kBlockedChecks);
    }
    clocks_.wait(waiter_woken_, lock, left);
  }
}

void Admission::finish(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    if (!slots_[slot].running) return;
    stop_locked(slot);
  }
  waiter_woken_.notify_one();
  going_on_woken_.notify_all();
}

void Admission::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  waiter_woken_.notify_one();
}

bool Admission::may_go_on(std::size_t slot,
                          std::unique_lock<std::mutex>& lock) {
  Slot& own = slots_[slot];
  // Alone, it is in nobody's way; judged a moment ago, it goes on, and is
  // judged again once the patience has passed.
  if (running_.size() == 1 || clocks_.now() - own.judged < patience_) {
    return true;
  }
  // Most often the lock comes at once while the other tests wait, and one
  // take tells enough. One that waited, or met another test's thread at
  // work (it may be one that computes but lost the lock for that moment),
  // is followed by a look, as a waiter's; a look that finds no room is
  // looked past once, since the others' use comes in bursts (as when
  // several wake at once) while a test that computes is still there at the
  // second look. Takes and looks that meet other workers between two tests
  // tell nothing; such moments are short, so the worker judges again, for
  // up to kJudging patiences. Then, where a take found the lock in use for
  // all of the patience (a test that computes holds it until it must hand
  // it over) and nothing since showed room, it steps aside: no information
  // never passes for a free lock. A shorter wait, as where tests that wait
  // wake together, is followed by looks but shows no use by itself. Where
  // nothing was seen, it keeps its place as it would beside tests that
  // come and go, unless another worker went on so just before: it then
  // judges on until that one's test has shown what it does, since two such
  // tests would otherwise start side by side unseen.
  const Clock::time_point began = clocks_.now();
  bool seen_in_use = false;
  std::optional<bool> fits;
  while (!fits && running_.size() > 1) {
    const Take found = take(slot, lock);
    if (found == Take::free) {
      fits = true;
    } else if (found != Take::unclear) {
      seen_in_use = seen_in_use || found == Take::busy_throughout;
      Verdict verdict = look(slot, lock);
      if (verdict == Verdict::wait && running_.size() > 1) {
        verdict = look(slot, lock);
      }
      if (verdict != Verdict::unclear) fits = verdict == Verdict::join;
    }
    if (fits) break;
    const int limit = uninformed_near(slot) ? kLongJudging : kJudging;
    if (clocks_.now() - began >= patience_ * limit ||
        !pause(slot, patience_ / (kProbes - 1), lock)) {
      break;
    }
  }
  if (!fits && !seen_in_use) uninformed_ = slot;
  own.judged = clocks_.now();
  // The last one running goes on whatever it found.
  return fits.value_or(!seen_in_use) || running_.size() == 1;
}

bool Admission::uninformed_near(std::size_t slot) const {
  const Slot& last = slots_[uninformed_];
  return uninformed_ != slot && last.running &&
         (last.entering || clocks_.now() - last.last_entered < patience_);
}

Admission::Verdict Admission::look(std::size_t slot,
                                   std::unique_lock<std::mutex>& lock) {
  const std::uint64_t runs = runs_;
  int busy = 0;
  // Whether one more test like those under way leaves a quarter of the lock
  // free, where the lock's use is the share of the look's takes that
  // waited: the one more adds its share of their use.
  const auto fits = [&] {
    const double tests = static_cast<double>(others(slot));
    const double use = static_cast<double>(busy) / kProbes;
    return 1.0 - use * (tests + 1.0) / tests >= kFreeShare;
  };
  int told = 0;
  const Clock::time_point began = clocks_.now();
  for (int made = 0; told < kProbes && made < kMaxTakes; ++made) {
    // Evenly spread over the patience, from the look's start: a pause that
    // overran shortens the next one rather than the look growing longer.
    const Clock::time_point due = began + made * patience_ / (kProbes - 1);
    if (made > 0 && !pause(slot, due - clocks_.now(), lock)) {
      return Verdict::unclear;
    }
    if (others(slot) == 0) return Verdict::unclear;
    const Take found = take(slot, lock);
    if (others(slot) == 0) return Verdict::unclear;
    if (found == Take::unclear) continue;
    // One that waited the patience found the lock in use over all that a
    // look watches: no room, whoever held it.
    if (found == Take::busy_throughout) {
      told = busy = kProbes;
      break;
    }
    ++told;
    if (found == Take::busy) ++busy;
    // Too many takes waited for one more test to fit, whatever the rest
    // find: the look has seen enough, and spares the holder further
    // hand-overs.
    if (!fits()) break;
  }
  // A test that began within the look has not been watched long enough.
  if (runs_ != runs) return Verdict::unclear;
  if (!fits()) return Verdict::wait;
  // Takes that told nothing count as takes that waited: no information
  // passes for a free lock, but where the others are many, those that told
  // may leave room enough.
  busy += kProbes - told;
  return fits() ? Verdict::join : Verdict::unclear;
}

bool Admission::pause(std::size_t slot, Clock::duration span,
                      std::unique_lock<std::mutex>& lock) {
  const bool waiter = !slots_[slot].running;
  std::condition_variable& woken = waiter ? waiter_woken_ : going_on_woken_;
  const std::uint64_t stops = stops_;
  const auto over = [&] {
    return others(slot) == 0 || (waiter && (stops_ != stops || closed_));
  };
  const Clock::time_point until = clocks_.now() + span;
  // However often it is woken meanwhile.
  for (Clock::time_point now = clocks_.now(); now < until;
       now = clocks_.now()) {
    if (over()) return false;
    clocks_.wait(woken, lock, until - now);
  }
  return !over();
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
  if (waited >= patience_) return Take::busy_throughout;
  if (waited >= kFreeWait) return Take::busy;
  // A worker between two tests has let the lock go for a moment: a lock
  // found free then says nothing of what its tests use, however long other
  // work on the machine keeps that worker from taking it again.
  const bool still_settled =
      entering_ == (slots_[slot].entering ? 1 : 0) && entries_ == entries;
  if (!settled || !still_settled) return Take::unclear;
  if (runs_ != runs) return Take::unclear;
  // A lock found free while a test's thread was ready to run but kept off
  // the processor throughout, as it is after handing the lock over at a
  // take that waited, is in use all the same: that thread takes it back
  // once it runs. A thread that works without the lock runs meanwhile, one
  // that waits is not ready. Where a thread's processor time or state
  // cannot be read, nothing can be told.
  bool others_ran = false;
  for (const auto& [i, before] : spent) {
    if (!slots_[i].running) continue;
    if (before < 0) return Take::unclear;
    const std::int64_t now = clocks_.processor_time(i);
    if (now == before && clocks_.runnable(i).value_or(true)) {
      return Take::unclear;
    }
    others_ran = others_ran || now != before;
  }
  return others_ran ? Take::free_beside_work : Take::free;
}

void Admission::entered(std::size_t slot) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    Slot& own = slots_[slot];
    if (!own.entering) return;
    own.entering = false;
    --entering_;
    ++entries_;
    own.last_entered = clocks_.now();
    if (!own.in_test) {
      own.in_test = true;
      own.first_entered = own.last_entered;
      first = slot == newest_;
    }
  }
  // The waiter may be waiting for this test to show what it does.
  if (first) waiter_woken_.notify_one();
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
  own.in_test = false;
  between_tests_locked(slot);
  own.judged = clocks_.now();
  running_.push_back(slot);
  newest_ = slot;
  ++runs_;
}

void Admission::stop_locked(std::size_t slot) {
  ++stops_;
  Slot& own = slots_[slot];
  own.running = false;
  if (own.entering) {
    own.entering = false;
    --entering_;
  }
  running_.erase(std::find(running_.begin(), running_.end(), slot));
}

}  // namespace vellorand
