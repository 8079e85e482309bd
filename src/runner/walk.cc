/*
 * Implements Walker's depth-first walk with a stack of Frames, one per directory being listed,
 * innermost last. Each call of next rebuilds path_ from the innermost frame's path_length and the
 * entry's name, and current_ holds views into path_. A directory that is reported is opened only
 * on the following call. Open handles are counted in open_ and kept within max_open_ by spilling
 * the outermost open frame's remaining entries into memory.
 */
#include "runner/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace vellorand {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

FileKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

// The entry's own type; false when it can no longer be looked at.
bool entry_kind(DIR* dir, const dirent* ent, FileKind& kind) {
  switch (ent->d_type) {
    case DT_DIR:
      kind = FileKind::Directory;
      return true;
    case DT_REG:
      kind = FileKind::Regular;
      return true;
    case DT_LNK:
      kind = FileKind::Symlink;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      kind = FileKind::Other;
      return true;
  }
  // Reached only for DT_UNKNOWN: the name is looked up relative to the open directory's
  // descriptor, and AT_SYMLINK_NOFOLLOW keeps a link reported as a link.
  struct stat st;
  if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  kind = kind_of_mode(st.st_mode);
  return true;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The next entry of `dir` other than "." and "..", with its own type; false
// when the directory has no more. Entries that vanished are passed over.
bool read_entry(DIR* dir, std::string_view& name, FileKind& kind) {
  while (const dirent* ent = readdir(dir)) {
    if (is_dot_or_dotdot(ent->d_name)) continue;
    if (!entry_kind(dir, ent, kind)) continue;
    name = ent->d_name;
    return true;
  }
  return false;
}

// O_DIRECTORY makes a non-directory fail, and O_NOFOLLOW, set unless following, makes a link fail.
// When fdopendir fails, the descriptor is closed here, since no stream took it over.
DirHandle open_dir(int at, const char* path, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  const int fd = openat(at, path, flags);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) close(fd);
  return DirHandle(dir);
}

}  // namespace

struct Walker::Frame {
  DirHandle dir;  // null once the rest has been read into `spilled`
  std::vector<std::pair<std::string, FileKind>> spilled;
  std::size_t spilled_next = 0;
  std::size_t path_length = 0;  // of the directory's own walked path
};

Walker::Walker(std::string root, std::size_t max_open)
    : root_(std::move(root)), max_open_(max_open == 0 ? 1 : max_open) {}

Walker::~Walker() = default;

// Makes room for one more handle by moving the outermost open directory's
// remaining entries into memory.
void Walker::spill_outermost() {
  // Frames run outermost first, so the first one still holding a handle is spilled. With one
  // handle allowed, that may be the innermost frame, the parent of the directory about to be
  // opened.
  for (auto& frame : frames_) {
    if (!frame->dir) continue;
    std::string_view name;
    FileKind kind = FileKind::Other;
    while (read_entry(frame->dir.get(), name, kind)) {
      frame->spilled.emplace_back(name, kind);
    }
    frame->dir.reset();
    --open_;
    return;
  }
}

// Opens the directory just reported (the current path) and makes it the
// innermost frame; a directory that cannot be opened is passed over.
void Walker::descend() {
  // The spill comes before the choice of how to open. If it closed the parent's handle, the child
  // is opened by its whole path from the working directory rather than by its name relative to the
  // parent.
  if (open_ >= max_open_) spill_outermost();
  DirHandle dir;
  const bool root = frames_.empty();
  if (!root && frames_.back()->dir) {
    dir = open_dir(dirfd(frames_.back()->dir.get()),
                   path_.c_str() + path_.size() - current_.name.size(), false);
  } else {
    dir = open_dir(AT_FDCWD, path_.c_str(), root);
  }
  if (!dir) return;
  auto frame = std::make_unique<Frame>();
  frame->dir = std::move(dir);
  frame->path_length = path_.size();
  frames_.push_back(std::move(frame));
  ++open_;
}

const WalkEntry* Walker::next() {
  if (!started_) {
    started_ = true;
    struct stat st;
    if (stat(root_.c_str(), &st) != 0) return nullptr;
    path_ = root_;
    relative_start_ = root_.size();
    // Skips the root and the slash joined after it: for the root "." this is 2, so "./a/b.py"
    // gives "a/b.py"; a root ending in '/', such as "/", adds no slash and gives 1.
    if (!root_.empty() && root_.back() != '/') ++relative_start_;
    const std::size_t slash = root_.rfind('/');
    current_.path = path_;
    current_.relative = {};
    current_.name = slash == std::string::npos
                        ? std::string_view(path_)
                        : std::string_view(path_).substr(slash + 1);
    current_.kind = kind_of_mode(st.st_mode);
    current_.depth = 0;
    pending_descend_ = current_.kind == FileKind::Directory;
    return &current_;
  }
  // Opened here, at the start of the call after the directory was returned, so it comes before its
  // contents, and descend still finds its name at the end of path_.
  if (pending_descend_) {
    pending_descend_ = false;
    descend();
  }
  while (!frames_.empty()) {
    Frame& frame = *frames_.back();
    std::string_view name;
    FileKind kind = FileKind::Other;
    bool found = false;
    if (frame.dir) {
      found = read_entry(frame.dir.get(), name, kind);
    } else if (frame.spilled_next < frame.spilled.size()) {
      const auto& [spilled_name, spilled_kind] =
          frame.spilled[frame.spilled_next++];
      name = spilled_name;
      kind = spilled_kind;
      found = true;
    }
    if (!found) {
      // Only a frame still holding a handle counts in open_; popping it closes that handle through
      // DirCloser.
      if (frame.dir) --open_;
      frames_.pop_back();
      continue;
    }
    path_.resize(frame.path_length);
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(name);
    current_.path = path_;
    current_.relative = relative_start_ <= path_.size()
                            ? std::string_view(path_).substr(relative_start_)
                            : std::string_view();
    current_.name = std::string_view(path_).substr(path_.size() - name.size());
    current_.kind = kind;
    // Entries listed from the root get depth 1, one per frame above them.
    current_.depth = frames_.size();
    pending_descend_ = kind == FileKind::Directory;
    return &current_;
  }
  return nullptr;
}

}  // namespace vellorand
