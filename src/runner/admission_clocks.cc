#include "runner/admission_clocks.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "runner/python.h"

namespace vellorand {
namespace {

// The scheduling state of thread `id` of this process ('R' running or
// ready, 'S' sleeping, …), or 0 when it cannot be read.
char thread_state(pid_t id) {
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[256];
  const ssize_t size = ::read(fd, text, sizeof text);
  ::close(fd);
  if (size <= 0) return 0;
  // "id (name) state …": the name may hold parentheses and spaces itself,
  // the fields after it hold none.
  const std::string_view line(text, static_cast<std::size_t>(size));
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= line.size()) {
    return 0;
  }
  return line[name_end + 2];
}

}  // namespace

LockClocks::LockClocks(std::size_t slots) : threads_(slots) {}

AdmissionClocks::Clock::time_point LockClocks::now() { return Clock::now(); }

AdmissionClocks::Clock::duration LockClocks::lock_wait() {
  const Clock::time_point asked = Clock::now();
  // A thread state of its own for the moment, as a worker has none between
  // tests; given back with the lock.
  py::Gil gil;
  return Clock::now() - asked;
}

void LockClocks::bind(std::size_t slot) {
  Thread& thread = threads_[slot];
  if (thread.id != 0) return;
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) thread.clock = clock;
  thread.id = gettid();
}

std::int64_t LockClocks::processor_time(std::size_t slot) {
  const std::optional<clockid_t>& clock = threads_[slot].clock;
  timespec now{};
  if (!clock || clock_gettime(*clock, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<bool> LockClocks::runnable(std::size_t slot) {
  const pid_t id = threads_[slot].id;
  const char state = id > 0 ? thread_state(id) : 0;
  if (state == 0) return std::nullopt;
  return state == 'R';
}

void LockClocks::wait(std::condition_variable& changed,
                        std::unique_lock<std::mutex>& lock,
                        Clock::duration timeout) {
  changed.wait_for(lock, timeout);
}

}  // namespace vellorand
