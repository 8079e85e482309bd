#include "runner/directory_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellorand {
namespace {

// Entries created, removed or renamed in the directory; the directory
// itself moved, removed or given other attributes (permissions decide what
// can be seen in it). Writes into files are not of interest.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                             IN_MOVE_SELF;

// Whether an event says nothing about the directory's entries or the
// directory itself: the attributes of an entry changed.
bool is_noise(const inotify_event& event) {
  return (event.mask & IN_ATTRIB) != 0 && event.len > 0;
}

void add_events(const char* buffer, ssize_t length,
                DirectoryWatch::Changes& out) {
  ssize_t offset = 0;
  while (offset < length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof event;
    offset += static_cast<ssize_t>(sizeof event + event.len);
    if (event.mask & IN_Q_OVERFLOW) {
      out.everything = true;
      continue;
    }
    if (is_noise(event)) continue;
    DirectoryWatch::Change change{event.wd, std::nullopt};
    if (event.len > 0) change.name = std::string(name, strnlen(name, event.len));
    out.changes.push_back(std::move(change));
  }
}

}  // namespace

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) close(fd_);
}

std::optional<int> DirectoryWatch::watch(const char* path) {
  if (fd_ < 0) {
    if (unavailable_) return std::nullopt;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      unavailable_ = true;
      return std::nullopt;
    }
  }
  const int wd =
      inotify_add_watch(fd_, path, kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return std::nullopt;
  return wd;
}

DirectoryWatch::Changes DirectoryWatch::take_changes() {
  Changes out;
  if (lost_track_) {
    lost_track_ = false;
    out.everything = true;
  }
  if (fd_ < 0) return out;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = read(fd_, buffer, sizeof buffer);
    if (length > 0) {
      add_events(buffer, length, out);
      continue;
    }
    if (length < 0 && errno == EINTR) continue;
    // Drained (EAGAIN). Any other failure leaves changes untold.
    if (length < 0 && errno != EAGAIN) out.everything = true;
    break;
  }
  return out;
}

void DirectoryWatch::forget_after_fork() {
  // The descriptor is shared with the parent, whose events reading it here
  // would take away. close() is safe between fork and exec.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unavailable_ = false;
  lost_track_ = true;
}

DirectoryWatch& DirectoryWatch::process_watch() {
  static DirectoryWatch shared;
  static const bool forgotten_in_children = [] {
    return pthread_atfork(nullptr, nullptr,
                          [] { process_watch().forget_after_fork(); }) == 0;
  }();
  (void)forgotten_in_children;
  return shared;
}

}  // namespace vellorand
