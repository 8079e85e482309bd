// A path that the records of one file's tests hold between them: a suite of
// thousands of tests has a few hundred files, and each test's item and
// result would otherwise carry a copy of the same bytes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace vellorand {

// Paths are kept as the operating system gives them: bytes that need not be
// valid UTF-8.
using Path = std::filesystem::path;

// Behaves as the path it holds. The path is never changed in place:
// assigning another one replaces it for this holder alone, so sharing is
// never seen. Copies cost a reference count, not the bytes.
class SharedPath {
 public:
  SharedPath() = default;
  SharedPath(Path path)  // NOLINT(google-explicit-constructor)
      : held_(std::make_shared<const Path>(std::move(path))) {}
  SharedPath(std::string text)  // NOLINT(google-explicit-constructor)
      : SharedPath(Path(std::move(text))) {}
  SharedPath(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedPath(Path(text)) {}

  const Path& path() const { return held_ ? *held_ : empty_path(); }
  operator const Path&() const { return path(); }  // NOLINT
  const std::string& native() const { return path().native(); }
  const char* c_str() const { return path().c_str(); }

  // Whether both hold the very same copy, which tells equal paths apart
  // from their bytes without reading them.
  bool shares_with(const SharedPath& other) const {
    return held_ == other.held_;
  }

  friend bool operator==(const SharedPath& a, const SharedPath& b) {
    return a.held_ == b.held_ || a.path() == b.path();
  }
  friend bool operator==(const SharedPath& a, const Path& b) {
    return a.path() == b;
  }

 private:
  static const Path& empty_path() {
    static const Path empty;
    return empty;
  }

  std::shared_ptr<const Path> held_;
};

}  // namespace vellorand
