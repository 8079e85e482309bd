// The clocks that an Admission reads, how it measures the interpreter lock,
// and how its waiter waits: the machine's own in a run, fake ones in tests,
// so that the admission rule can be driven without real time or a real
// lock.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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
  // Gives `slot` to the calling thread: processor_time(slot) and
  // runnable(slot) read that thread from then on. A slot is only ever used
  // by one thread, so later calls for the same slot change nothing.
  virtual void bind(std::size_t slot) = 0;
  // Nanoseconds that the thread of `slot` has spent on the processor, or -1
  // when that cannot be told.
  virtual std::int64_t processor_time(std::size_t slot) = 0;
  // Whether the thread of `slot` is on a processor or ready to run, rather
  // than blocked; nothing when that cannot be told.
  virtual std::optional<bool> runnable(std::size_t slot) = 0;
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
// thread is. Each slot's thread's own processor clock and scheduling state
// (read from the process's task directory) tell a thread that is ready but
// kept off the processor from one that runs or waits.
// Not synchronised by itself: the Admission calls it under its mutex, but
// for lock_wait().
class LockClocks final : public AdmissionClocks {
 public:
  explicit LockClocks(std::size_t slots);

  Clock::time_point now() override;
  Clock::duration lock_wait() override;
  void bind(std::size_t slot) override;
  std::int64_t processor_time(std::size_t slot) override;
  std::optional<bool> runnable(std::size_t slot) override;
  void wait(std::condition_variable& changed,
            std::unique_lock<std::mutex>& lock,
            Clock::duration timeout) override;

 private:
  struct Thread {
    pid_t id = 0;  // 0 until bound
    std::optional<clockid_t> clock;
  };
  std::vector<Thread> threads_;
};

}  // namespace vellorand
