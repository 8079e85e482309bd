// The run driver, the test runners and the per-test call.
#pragma once

#include <vector>

#include "runner/error.h"
#include "runner/payload.h"
#include "runner/types.h"

namespace vellorand {

// Collects `path`, loads the test files, begins the session, lets the
// collection hooks rewrite the items, runs them and ends the session.
// Returns the outcomes in item order, or the first error.
Result<TestSummary> run_tests(const Path& path, RunConfig config);

// Runs one test in one harness entry. `next` is the item the runner will run
// after it (null when none), whose name the teardown hooks receive.
Result<TestResult> run_test_item(const TestItem& item, const TestItem* next,
                                 const RunConfig& config);

// Runs the items one after another on the calling thread, stopping early
// under `exitfirst` or `maxfail`.
Result<std::vector<TestResult>> run_tests_sequential(
    std::vector<TestItem> items, const RunConfig& config);

// Runs the items on `jobs` worker threads; results come back in item order.
// After the first error no further test starts.
Result<std::vector<TestResult>> run_tests_parallel(
    std::vector<TestItem> items, const RunConfig& config);

}  // namespace vellorand
