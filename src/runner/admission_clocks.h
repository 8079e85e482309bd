// The clocks that an Admission reads, and how its waiter waits: the
// machine's own in a run, fake ones in tests, so that the admission rule can
// be driven without real time.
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
  // Gives `slot` to the calling thread: processor_time(slot) reads that
  // thread's clock from then on. A slot is only ever used by one thread, so
  // later calls for the same slot change nothing.
  virtual void bind(std::size_t slot) = 0;
  // Nanoseconds that the thread of `slot` has spent on the processor, or -1
  // when that cannot be told.
  virtual std::int64_t processor_time(std::size_t slot) = 0;
  // Whether the thread of `slot` is on a processor or ready to run, rather
  // than blocked; false when that cannot be told.
  virtual bool runnable(std::size_t slot) = 0;
  // Waits with `lock` let go until `changed` is notified or `timeout` has
  // passed; may also come back early for no reason.
  virtual void wait(std::condition_variable& changed,
                    std::unique_lock<std::mutex>& lock,
                    Clock::duration timeout) = 0;
};

// The machine's clocks: steady wall time, and each slot's thread's own
// processor clock. For a thread running on another processor, that clock
// includes the time since the scheduler's last tick, which the process's
// processor clock adds only at the next tick; only the exact one tells a
// computing test from a waiting one over windows shorter than a tick. And
// the thread's scheduling state, read from the process's task directory,
// tells a thread that is ready but kept off the processor by other work on
// the machine from one that waits.
// Not synchronised by itself: the Admission calls it under its mutex.
class ThreadClocks final : public AdmissionClocks {
 public:
  explicit ThreadClocks(std::size_t slots);

  Clock::time_point now() override;
  void bind(std::size_t slot) override;
  std::int64_t processor_time(std::size_t slot) override;
  bool runnable(std::size_t slot) override;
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
