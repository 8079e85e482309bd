// The clocks that an Admission reads, how it measures the interpreter lock,
// and how its waiter waits: the machine's own in a run, fake ones in tests,
// so that the admission rule can be driven without real time or a real
// lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vellorand {

class AdmissionClocks {
 public:
  using Clock = std::chrono::steady_clock;

  AdmissionClocks() = default;
  AdmissionClocks(const AdmissionClocks&) = delete;
  AdmissionClocks& operator=(const AdmissionClocks&) = delete;
  virtual ~AdmissionClocks() = default;

  // The wall time.
  virtual Clock::time_point now() = 0;
  // Takes the interpreter lock on the calling thread, which must not hold
  // it, gives it back at once, and returns how long it waited for it.
  virtual Clock::duration lock_wait() = 0;
  // Waits with `lock` let go until `changed` is notified or `timeout` has
  // passed; may also come back early for no reason.
  virtual void wait(std::condition_variable& changed,
                    std::unique_lock<std::mutex>& lock,
                    Clock::duration timeout) = 0;
};

// The machine's clocks and the interpreter's own lock. How long a thread
// that wants the lock waits for it is what the tests under way leave of it,
// whatever else the machine runs: a holder that other work keeps off the
// processor still holds it, and a test that works in a call that lets the
// lock go (hashing, compression, I/O) leaves it free however busy its
// thread is.
class LockClocks final : public AdmissionClocks {
 public:
  Clock::time_point now() override;
  Clock::duration lock_wait() override;
  void wait(std::condition_variable& changed,
            std::unique_lock<std::mutex>& lock,
            Clock::duration timeout) override;
};

}  // namespace vellorand
