// Tells which watched directories have had entries created, removed or
// renamed, or have themselves been moved, removed or had their attributes
// changed, since it was last asked. The harness keeps what it works out
// from a directory's entries (conftest files, package files, where a path
// leads) only while the directory is watched, and asks once per question
// whether anything changed: one system call, however deep the tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
  // cannot be told apart (events were lost, or this is a new process after
  // a fork): every watch and everything derived must then be dropped.
  struct Changes {
    bool everything = false;
    std::vector<Change> changes;
  };

  DirectoryWatch() = default;
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Starts watching the directory at `path` (not following a final link),
  // and returns the watch's number, the same for one directory however
  // often it is asked; nullopt when it cannot be watched.
  std::optional<int> watch(const char* path);

  Changes take_changes();

  // The watch of this process, shared by every caller; callers serialize
  // their calls (the harness holds the interpreter lock). A child process
  // made by fork gets a watch of its own, and its first take_changes()
  // reports everything.
  static DirectoryWatch& process_watch();

 private:
  void forget_after_fork();

  int fd_ = -1;
  bool unavailable_ = false;
  bool lost_track_ = false;
};

}  // namespace vellorand
