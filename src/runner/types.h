// Records shared by the front end and the runner core. Their JSON forms are
// in json_writer.h, the text report of a run in report.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/shared_path.h"
#include "runner/utf8.h"

namespace vellorand {

class FdWriter;

// The tests of one file share its path (see SharedPath).
struct TestItem {
  SharedPath file;
  std::string name;
  std::string full_name;
  std::vector<std::string> marks;
  std::vector<std::string> extra_keywords;
};

struct TestResult {
  SharedPath file;
  std::string full_name;
  bool passed = false;
  std::string output;
  std::vector<std::string> marks;
};

struct TestSummary {
  std::vector<TestResult> results;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;

  // Writes the text report to standard output (report.cc).
  void print_summary() const;
  // Writes the same report to `out`.
  void print_summary(FdWriter& out) const;
};

struct FixtureUsage {
  std::string test;
  std::vector<std::string> fixtures;
};

enum class CaptureMode : std::uint8_t { Fd = 0, Sys = 1, No = 2, TeeSys = 3 };

// "Fd", "Sys", "No" or "TeeSys".
constexpr std::string_view capture_mode_name(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Fd:
      return "Fd";
    case CaptureMode::Sys:
      return "Sys";
    case CaptureMode::No:
      return "No";
    case CaptureMode::TeeSys:
      return "TeeSys";
  }
  return "No";
}

struct RunConfig {
  std::optional<std::string> k_expr;
  std::optional<std::string> m_expr;
  bool exitfirst = false;
  std::optional<std::uint64_t> maxfail;
  std::uint64_t jobs = 1;
  std::vector<Path> ignore;
  std::vector<std::string> ignore_glob;
  CaptureMode capture = CaptureMode::No;
  bool collect_only = false;
  bool quiet = false;
  std::uint8_t verbose = 0;
  bool strict = false;
  bool strict_markers = false;
  bool strict_config = false;
};

// The text of a path in listings and reports: its bytes read as UTF-8,
// lossily.
inline std::string display_path(const Path& path) {
  return utf8::lossy(path.native());
}

}  // namespace vellorand
