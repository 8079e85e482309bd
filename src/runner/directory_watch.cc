#include "runner/directory_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vellorand {
namespace {

// Entries created, removed or renamed in the directory; the directory
// itself moved, removed or given other attributes (permissions decide what
// can be seen in it). Writes into files are not of interest.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                             IN_MOVE_SELF;

// The system's default limit of watches per user, for when it cannot be
// read.
constexpr std::size_t kDefaultUserLimit = 8192;

// Whether an event says nothing about the directory's entries or the
// directory itself: the attributes of an entry changed.
bool is_noise(const inotify_event& event) {
  return (event.mask & IN_ATTRIB) != 0 && event.len > 0;
}

// The number in the file at `path`, or `fallback` when there is none.
std::size_t number_in_file(const std::string& path, std::size_t fallback) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  char text[32];
  const ssize_t size = ::read(fd, text, sizeof text);
  ::close(fd);
  if (size <= 0) return fallback;
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text, text + size, number);
  if (error != std::errc() || end == text) return fallback;
  return number;
}

}  // namespace

void add_watch_events(std::string_view bytes, DirectoryWatch::Changes& out) {
  while (!bytes.empty()) {
    inotify_event event;
    if (bytes.size() < sizeof event) {
      out.everything = true;
      return;
    }
    std::memcpy(&event, bytes.data(), sizeof event);
    bytes.remove_prefix(sizeof event);
    if (event.len > bytes.size()) {
      out.everything = true;
      return;
    }
    const std::string_view name = bytes.substr(0, event.len);
    bytes.remove_prefix(event.len);
    if (event.mask & IN_Q_OVERFLOW) {
      out.everything = true;
      continue;
    }
    if (event.mask & IN_IGNORED) out.ended.push_back(event.wd);
    if (is_noise(event)) continue;
    DirectoryWatch::Change change{event.wd, std::nullopt};
    if (!name.empty()) {
      change.name = std::string(name.substr(0, name.find('\0')));
    }
    out.changes.push_back(std::move(change));
  }
}

DirectoryWatch::DirectoryWatch(std::string user_limit_file, Telling telling)
    : user_limit_file_(std::move(user_limit_file)), telling_(telling) {}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ < 0 || !holds_own_instance()) return;
  close(fd_);
  if (registry_ >= 0) close(registry_);
}

bool DirectoryWatch::open_descriptor() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  const int high = duplicate_out_of_reach(fd);
  if (high >= 0) {
    close(fd);
    fd_ = high;
  }
  if (!mark_instance()) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  max_watches_ = number_in_file(user_limit_file_, kDefaultUserLimit) / 4;
  watches_.clear();
  return true;
}

bool DirectoryWatch::mark_instance() {
  registry_ = -1;
  if (telling_ == Telling::by_registration) {
    registry_ = register_open_file(fd_);
    if (registry_ >= 0) return true;
  }
  // The directory of this process in /proc, which no other process has,
  // as /proc/self leads to it.
  const int own = inotify_add_watch(fd_, "/proc/self", IN_DELETE_SELF);
  struct stat directory;
  if (own < 0 || stat("/proc/self", &directory) != 0) return false;
  char line[64];
  const int size =
      std::snprintf(line, sizeof line, "\ninotify wd:%x ino:%llx ", own,
                    static_cast<unsigned long long>(directory.st_ino));
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof line) return false;
  own_watch_line_.assign(line, static_cast<std::size_t>(size));
  return listing_shows_own_watch();
}

bool DirectoryWatch::holds_own_instance() {
  if (registry_ >= 0) return holds_registered_file(fd_, registry_);
  return listing_shows_own_watch();
}

bool DirectoryWatch::listing_shows_own_watch() {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd_);
  const int listing = ::open(path, O_RDONLY | O_CLOEXEC);
  if (listing < 0) return false;
  // The system writes the whole listing at the first read; the buffer is
  // kept from one call to the next.
  listing_.clear();
  char chunk[4096];
  ssize_t size = 0;
  while ((size = ::read(listing, chunk, sizeof chunk)) > 0) {
    listing_.append(chunk, static_cast<std::size_t>(size));
  }
  ::close(listing);
  return size == 0 && listing_.find(own_watch_line_) != std::string::npos;
}

std::optional<int> DirectoryWatch::pending_bytes() {
  int pending = 0;
  if (holds_own_instance() && ioctl(fd_, FIONREAD, &pending) == 0) {
    return pending;
  }
  let_go();
  return std::nullopt;
}

void DirectoryWatch::let_go() {
  fd_ = -1;
  registry_ = -1;
  unavailable_ = true;
  lost_track_ = true;
  watches_.clear();
}

std::optional<int> DirectoryWatch::watch(const char* path) {
  if (fd_ < 0) {
    if (unavailable_) return std::nullopt;
    if (!open_descriptor()) {
      unavailable_ = true;
      return std::nullopt;
    }
  } else if (!holds_own_instance()) {
    let_go();
    return std::nullopt;
  }
  if (watches_.size() >= max_watches_) return std::nullopt;
  const int wd =
      inotify_add_watch(fd_, path, kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return std::nullopt;
  watches_.insert(wd);
  return wd;
}

DirectoryWatch::Changes DirectoryWatch::take_changes() {
  Changes out;
  if (fd_ >= 0) {
    const std::optional<int> pending = pending_bytes();
    if (pending && *pending > 0) read_events(*pending, out);
  }
  if (lost_track_) {
    lost_track_ = false;
    out.everything = true;
  }
  return out;
}

void DirectoryWatch::read_events(int pending, Changes& out) {
  // One read of the bytes just counted, which are there to be read: it
  // cannot wait even if test code made the descriptor blocking. Events
  // that came since wait for the next call.
  const auto wanted = static_cast<std::size_t>(pending);
  if (events_.size() < wanted) events_.resize(wanted);
  const ssize_t length = read(fd_, events_.data(), wanted);
  if (length > 0) {
    add_watch_events(
        std::string_view(events_.data(), static_cast<std::size_t>(length)),
        out);
  } else {
    // The counted events are gone (another reader took them) or could not
    // be read: the changes are untold.
    out.everything = true;
  }
  for (const int ended : out.ended) watches_.erase(ended);
}

void DirectoryWatch::forget_after_fork() {
  // The descriptor is shared with the parent, whose events reading it here
  // would take away. Only a descriptor that the system tells is still the
  // watch's is closed: its number may have passed to a file the child
  // inherited. The comparison and close() are safe between fork and exec;
  // reading the listing, which takes memory, is not, so a descriptor told
  // by the watch's own watch is left open (it is closed on exec). The
  // watches are counted anew when the child opens a descriptor of its own.
  if (fd_ >= 0 && registry_ >= 0 && holds_registered_file(fd_, registry_)) {
    close(fd_);
    close(registry_);
  }
  fd_ = -1;
  registry_ = -1;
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
