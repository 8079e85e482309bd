#include "runner/kept_descriptor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

}  // namespace vellorand
