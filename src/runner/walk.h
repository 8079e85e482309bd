// A depth-first walk of a directory tree that follows no link below its
// root, as collection needs it.
//
// - A root that is (or links to) a directory is listed; a root that is (or
//   links to) anything else is the walk's only entry; a root that cannot be
//   read gives nothing.
// - Every entry below the root comes with its own type: a symbolic link is
//   reported as a link and never followed.
// - A directory comes before its contents, which are walked at once; within a
//   directory, entries come in the order the file system lists them. No name
//   is skipped: hidden and cache directories are walked like any other.
// - What cannot be read (a directory that cannot be listed, an entry that
//   vanished) is passed over silently.
// - At most `max_open` directory handles are open at a time; when a deeper
//   directory needs one, the remaining entries of the outermost open
//   directory are read into memory and its handle is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellorand {

enum class FileKind : std::uint8_t { Directory, Regular, Symlink, Other };

struct WalkEntry {
  // The root, unchanged, joined with the entry's path below it ("./a/b.py"
  // for the root "."). Valid until the next call of Walker::next.
  std::string_view path;
  // The entry's path below the root; empty for the root itself.
  std::string_view relative;
  // The last component of `path`.
  std::string_view name;
  FileKind kind = FileKind::Other;
  // 0 for the root.
  std::size_t depth = 0;
};

class Walker {
 public:
  static constexpr std::size_t kDefaultMaxOpen = 10;

  explicit Walker(std::string root, std::size_t max_open = kDefaultMaxOpen);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next entry, or null when the walk is done.
  const WalkEntry* next();

  // How many directory handles are open right now (for tests).
  std::size_t open_handles() const { return open_; }

 private:
  struct Frame;

  void descend();
  void spill_outermost();

  std::string root_;
  std::size_t max_open_;
  std::size_t open_ = 0;
  bool started_ = false;
  bool pending_descend_ = false;
  std::string path_;
  std::size_t relative_start_ = 0;
  std::vector<std::unique_ptr<Frame>> frames_;
  WalkEntry current_;
};

}  // namespace vellorand
