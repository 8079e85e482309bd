// The run driver, the test runners and the per-test call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runner/error.h"
#include "runner/types.h"

namespace vellorand {

// Collects `path`, loads the files, runs the session and every test.
Result<TestSummary> run_tests(const Path& path, RunConfig config);

// The per-test payload: {"passed": bool, "output": text}.
struct MarshaledTestResult {
  bool passed = false;
  std::string output;
};

// Reads a payload; errors carry the reader's message with its position.
Result<MarshaledTestResult> parse_payload(std::string_view json);

// Runs one test in one harness entry.
Result<TestResult> run_test_item(const TestItem& item, const RunConfig& config,
                                 const std::optional<std::string>& next_name);

Result<std::vector<TestResult>> run_tests_sequential(
    std::vector<TestItem> items, const RunConfig& config);
Result<std::vector<TestResult>> run_tests_parallel(
    std::vector<TestItem> items, const RunConfig& config);

}  // namespace vellorand
