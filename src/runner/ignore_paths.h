// The --ignore rule of collection: whole path components compared from the
// front, after the usual normalisation (repeated and trailing separators and
// "." components other than a leading one do not count; a leading "." is a
// component of its own).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/types.h"

namespace vellorand {

// True when `prefix` names `path` itself or a directory above it, comparing
// normalised components. A prefix without any component (the empty path)
// names nothing.
bool path_has_prefix(std::string_view path, std::string_view prefix);

class IgnorePaths {
 public:
  explicit IgnorePaths(const std::vector<Path>& paths);

  // Whether a walked entry is ignored: an absolute ignore path is compared
  // with the walked path, a relative one with the part below the root.
  bool drops(std::string_view walked, std::string_view relative) const;

  bool empty() const { return paths_.empty(); }

 private:
  struct Entry {
    std::string text;
    bool absolute;
  };
  std::vector<Entry> paths_;
};

}  // namespace vellorand
