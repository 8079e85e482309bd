// Tells which watched directories have had entries created, removed or
// renamed, or have themselves been moved, removed or had their attributes
// changed, since it was last asked. The harness keeps what it works out
// from a directory's entries (conftest files, package files, where a path
// leads) only while the directory is watched, and asks once per question
// whether anything changed: a check of the watch's descriptor and a count
// of the bytes waiting on it, however deep the tree.
//
// The descriptor is the only handle on the watch that test code can reach.
// Whatever it puts there, the watch never waits in a read: it reads at most
// the bytes counted waiting, right after it made sure that the descriptor
// is its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runner/stowed_descriptor.h"

namespace vellorand {

class DirectoryWatch {
 public:
  // One change: the watch it came from and the name of the entry, or no
  // name when it concerns the watched directory itself (including the end
  // of the watch, when the directory is gone).
  struct Change {
    int watch;
    std::optional<std::string> name;
  };

  // What changed since the last call. `everything` is set when the changes
  // cannot be told apart (events were lost, the watch's descriptor is gone,
  // or this is a new process after a fork): every watch and everything
  // derived must then be dropped. `ended` holds the watches that the
  // system has ended (their directory is gone).
  struct Changes {
    bool everything = false;
    std::vector<Change> changes;
    std::vector<int> ended;
  };

  // Where the system tells how many watches one user may hold, all of the
  // user's processes together.
  static constexpr const char* kUserLimitFile =
      "/proc/sys/fs/inotify/max_user_watches";

  // How the watch tells its own instance from any other that test code may
  // put on its number.
  enum class Telling {
    // The system compares the number's instance with the one registered
    // for it (see register_open_file); where the system cannot be asked,
    // as by_own_watch.
    by_registration,
    // The number's instance holds a watch that only the watch's own holds,
    // of this process's own directory in /proc, as the process's listing of
    // the descriptor (/proc/self/fdinfo) shows. Reading that costs in
    // proportion to the watches held.
    by_own_watch,
  };

  // The watch holds at most a quarter of the limit that `user_limit_file`
  // tells, so that the user's editor, file sync and build watchers keep
  // the rest; beyond that, directories are not watched.
  explicit DirectoryWatch(std::string user_limit_file = kUserLimitFile,
                          Telling telling = Telling::by_registration);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Starts watching the directory at `path` (not following a final link),
  // and returns the watch's number, the same for one directory however
  // often it is asked; nullopt when it cannot be watched (it is no
  // directory, the watch holds its share of watches, or the watch's
  // descriptor is gone).
  std::optional<int> watch(const char* path);

  Changes take_changes();

  // The descriptor's number, -1 while there is none (for tests).
  int descriptor() const { return fd_; }

  // The watch of this process, shared by every caller; callers serialize
  // their calls (the harness holds the interpreter lock). A child process
  // made by fork gets a watch of its own, and its first take_changes()
  // reports everything.
  static DirectoryWatch& process_watch();

 private:
  bool open_descriptor();
  // Sets up how the instance on fd_ is told apart; false when it cannot be.
  bool mark_instance();
  // Whether fd_ still holds the instance that the watch opened. Test code
  // may have closed it, and its number may have passed to a file, a socket
  // or an inotify instance of its own.
  bool holds_own_instance();
  bool listing_shows_own_watch();
  // How many bytes of events wait on the descriptor; nullopt when it is no
  // longer the watch's own, which the watch then lets go of without
  // touching it, watching nothing more.
  std::optional<int> pending_bytes();
  void let_go();
  void read_events(int pending, Changes& out);
  void forget_after_fork();

  std::string user_limit_file_;
  Telling telling_;
  int fd_ = -1;
  // The epoll instance that fd_'s instance is registered in; -1 when it is
  // told by its own watch instead.
  int registry_ = -1;
  // The line of the listing that shows the watch's own watch, from the line
  // feed before it to the space after the watched inode's number.
  std::string own_watch_line_;
  // Kept from one call to the next, so that a question asks for no memory.
  std::string listing_;
  std::vector<char> events_;
  std::size_t max_watches_ = 0;
  std::unordered_set<int> watches_;
  bool unavailable_ = false;
  bool lost_track_ = false;
};

// Adds the events in `bytes`, as read from an inotify descriptor, to `out`.
// Bytes that do not end with a whole event leave the changes untold: `out`
// then says everything changed.
void add_watch_events(std::string_view bytes, DirectoryWatch::Changes& out);

}  // namespace vellorand
