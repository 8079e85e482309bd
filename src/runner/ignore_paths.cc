/*
 * Decides whether a walked path falls under an --ignore path by splitting both into normalised
 * components and comparing them from the front. IgnorePaths marks each ignore path absolute or
 * relative once, and drops() tries the paths in order until one is a component prefix of the
 * matching form of the walked path.
 */
#include "runner/ignore_paths.h"

namespace vellorand {
namespace {

// Walks the normalised components of a path: "/" for the root, "." for a
// leading current-directory component, then every other non-empty component
// except ".".
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {
    // A run of leading slashes makes one root component, so "//a" yields "/" and then "a".
    if (!path_.empty() && path_.front() == '/') {
      pending_ = "/";
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
    } else if (path_ == "." || path_.starts_with("./")) {
      pending_ = ".";
      // The "/" after the "." is then skipped as an empty part, so "./x" yields "." and then "x".
      pos_ = 1;
    }
  }

  // The next component, or false at the end.
  bool next(std::string_view& out) {
    if (!pending_.empty()) {
      out = pending_;
      pending_ = {};
      return true;
    }
    while (pos_ < path_.size()) {
      const std::size_t end = path_.find('/', pos_);
      const std::size_t stop =
          end == std::string_view::npos ? path_.size() : end;
      const std::string_view part = path_.substr(pos_, stop - pos_);
      pos_ = stop == path_.size() ? stop : stop + 1;
      // Repeated or trailing slashes and inner "." parts yield nothing, so "a//./b/" gives only
      // "a" and "b".
      if (part.empty() || part == ".") continue;
      out = part;
      return true;
    }
    return false;
  }

 private:
  std::string_view path_;
  std::string_view pending_;
  std::size_t pos_ = 0;
};

}  // namespace

bool path_has_prefix(std::string_view path, std::string_view prefix) {
  Components want(prefix);
  Components have(path);
  std::string_view a;
  std::string_view b;
  // An empty prefix yields no component and so matches nothing; "a/b" is a prefix of "a/b/c" but
  // not of "a/bc".
  bool any = false;
  while (want.next(a)) {
    if (!have.next(b) || a != b) return false;
    any = true;
  }
  return any;
}

IgnorePaths::IgnorePaths(const std::vector<Path>& paths) {
  paths_.reserve(paths.size());
  for (const Path& path : paths) {
    std::string text = path.native();
    const bool absolute = !text.empty() && text.front() == '/';
    paths_.push_back({std::move(text), absolute});
  }
}

bool IgnorePaths::drops(std::string_view walked,
                        std::string_view relative) const {
  for (const Entry& entry : paths_) {
    if (path_has_prefix(entry.absolute ? walked : relative, entry.text)) {
      return true;
    }
  }
  return false;
}

}  // namespace vellorand
