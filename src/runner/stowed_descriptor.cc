#include "runner/stowed_descriptor.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace vellorand {
namespace {

// High enough that a suite's own descriptors do not get there, low enough
// that the table of descriptors, which every fork copies, stays small.
// Never more than half the process's limit, so that a low limit leaves
// test code room below it.
constexpr rlim_t kHighFloor = 1024;

int high_floor() {
  rlim_t floor = kHighFloor;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    floor = std::min(floor, limit.rlim_cur / 2);
  }
  return static_cast<int>(std::max<rlim_t>(floor, 3));
}

}  // namespace

std::optional<DescriptorIdentity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DescriptorIdentity{st.st_dev, st.st_ino};
}

int duplicate_out_of_reach(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, high_floor());
  if (high >= 0) return high;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int register_open_file(int fd) {
  const int made = ::epoll_create1(EPOLL_CLOEXEC);
  if (made < 0) return -1;
  int registry = duplicate_out_of_reach(made);
  if (registry >= 0) {
    ::close(made);
  } else {
    registry = made;
  }
  // Registered for no events: the registration only names the file.
  epoll_event event{};
  if (::epoll_ctl(registry, EPOLL_CTL_ADD, fd, &event) != 0 ||
      !holds_registered_file(fd, registry)) {
    ::close(registry);
    return -1;
  }
  return registry;
}

bool holds_registered_file(int fd, int registry) {
  kcmp_epoll_slot slot{};
  slot.efd = static_cast<__u32>(registry);
  slot.tfd = static_cast<__u32>(fd);
  slot.toff = 0;
  const pid_t self = ::getpid();
  return ::syscall(SYS_kcmp, self, self, KCMP_EPOLL_TFD, fd, &slot) == 0;
}

}  // namespace vellorand
