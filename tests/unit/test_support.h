// Helpers shared by the unit tests: a scratch directory, a writer whose
// output can be read back, results and summaries built in one line, and
// plugins that record what the runner tells them.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/fd_writer.h"
#include "runner/plugin.h"
#include "runner/types.h"

namespace vellorand::support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies. `path()` is empty when it could
// not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to the file `relative` below the directory, making the
  // directories above it.
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << text;
  }

 private:
  std::filesystem::path path_;
};

// A writer into a temporary file, read back whole.
class CapturedWriter {
 public:
  CapturedWriter() : file_(std::tmpfile()), writer_(fileno(file_)) {}
  ~CapturedWriter() { std::fclose(file_); }
  CapturedWriter(const CapturedWriter&) = delete;
  CapturedWriter& operator=(const CapturedWriter&) = delete;

  FdWriter& writer() { return writer_; }
  std::string text() {
    writer_.flush();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  FdWriter writer_;
};

// A result of the test `name` in `file`.
inline TestResult result(std::string file, std::string name, bool passed,
                         std::string output = "",
                         std::vector<std::string> marks = {}) {
  return TestResult{Path(std::move(file)), std::move(name), passed,
                    std::move(output), std::move(marks)};
}

// A summary of `results` with its counts.
inline TestSummary summary_of(std::vector<TestResult> results) {
  TestSummary summary;
  for (const TestResult& r : results) {
    (r.passed ? summary.passed : summary.failed)++;
  }
  summary.results = std::move(results);
  return summary;
}

// Calls noted from any thread. The plugin registry is process-wide and keeps
// its plugins, so calls count only while a test has armed the log.
class CallLog {
 public:
  void arm(bool on) {
    std::lock_guard lock(mutex_);
    armed_ = on;
    calls_.clear();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    if (armed_) calls_.push_back(std::move(call));
  }

 private:
  std::mutex mutex_;
  bool armed_ = false;
  std::vector<std::string> calls_;
};

// One plugin of type P for the whole process, registered on first use.
template <class P>
P& registered_plugin() {
  static const std::shared_ptr<P> instance = [] {
    auto made = std::make_shared<P>();
    register_plugin(made);
    return made;
  }();
  return *instance;
}

}  // namespace vellorand::support
