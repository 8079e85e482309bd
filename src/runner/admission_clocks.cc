#include "runner/admission_clocks.h"

#include "runner/python.h"

namespace vellorand {

AdmissionClocks::Clock::time_point LockClocks::now() { return Clock::now(); }

AdmissionClocks::Clock::duration LockClocks::lock_wait() {
  const Clock::time_point asked = Clock::now();
  // A thread state of its own for the moment, as a worker has none between
  // tests; given back with the lock.
  py::Gil gil;
  return Clock::now() - asked;
}

void LockClocks::wait(std::condition_variable& changed,
                      std::unique_lock<std::mutex>& lock,
                      Clock::duration timeout) {
  changed.wait_for(lock, timeout);
}

}  // namespace vellorand
