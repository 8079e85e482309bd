#include "standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vellorand {

int fill_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: those below it are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return errno;
    if (null != fd) {
      const int moved = ::dup2(null, fd) == fd ? 0 : errno;
      ::close(null);
      if (moved != 0) return moved;
    }
  }
  return 0;
}

}  // namespace vellorand
