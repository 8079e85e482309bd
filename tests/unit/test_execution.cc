// What native plugins hear of a run: configure, the item list, and each test
// before and after it runs, under the stop rules, in parallel runs and when a
// test ends the run; through the real embedded interpreter and harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/execution.h"
#include "runner/plugin.h"
#include "test_support.h"

namespace vellorand {
namespace {

namespace fs = std::filesystem;

// Logs one line per hook call into the shared call log; the after line carries the result's passed
// flag, so a pair like 'before test_2', 'after test_2 failed' shows both the order and the
// outcome.
class RecordingPlugin : public QuarnoPlugin, public support::CallLog {
 public:
  void configure(const RunConfig&) override { record("configure"); }
  void modify_items(std::vector<TestItem>& items) override {
    // Logs only the size it is handed; the last test shows this is still 3 when a conftest hook
    // clears the list.
    record("modify_items " + std::to_string(items.size()));
  }
  void before_test(const TestItem& item) override {
    record("before " + item.full_name);
  }
  void after_test(const TestItem& item, const TestResult& result) override {
    record("after " + item.full_name + (result.passed ? " passed" : " failed"));
  }
};

// Every test reaches the one registered instance through this accessor, so the log is shared
// across tests; the fixture arms it in SetUp and disarms it in TearDown.
RecordingPlugin& plugin() {
  return support::registered_plugin<RecordingPlugin>();
}

class RunPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory was not made, and the suite would otherwise be
    // written relative to the working directory.
    ASSERT_FALSE(dir_.path().empty());
    plugin().arm(true);
  }
  void TearDown() override { plugin().arm(false); }

  // test_1 passes, test_2 fails (or ends the run), test_3 passes.
  void write_suite(const char* second_body) {
    // The temporary stream is flushed and closed at the end of this full expression, so the file
    // is complete before run() reads it.
    std::ofstream(root_ / "test_s.py")
        << "import pytest\n\n"
           "def test_1():\n    pass\n\n"
           "def test_2():\n    " << second_body << "\n\n"
           "def test_3():\n    pass\n";
  }

  // Takes the config by value and moves it on, so each test builds its own and hands it over.
  Result<TestSummary> run(RunConfig config) {
    return run_tests(root_, std::move(config));
  }

  support::TempDir dir_{"vellorand-runs"};
  // Declared after dir_, so it is bound only once dir_ is constructed; it refers into dir_ and
  // lives as long as the fixture.
  const fs::path& root_ = dir_.path();
};

// Collects the results' full names in summary order, so a test can compare which tests ran as one
// vector.
std::vector<std::string> names(const TestSummary& summary) {
  std::vector<std::string> out;
  for (const TestResult& r : summary.results) out.push_back(r.full_name);
  return out;
}

TEST_F(RunPlugins, StoppedSequentialRunTellsTheStoppingTestAndNoLaterOne) {
  write_suite("assert False");
  RunConfig config;
  config.exitfirst = true;
  // Even with 8 jobs asked for, the expected log is strictly ordered and ends at test_2, so with
  // exitfirst the run goes one test at a time and test_3 is never announced.
  config.jobs = 8;
  Result<TestSummary> summary = run(config);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(names(*summary), (std::vector<std::string>{"test_1", "test_2"}));
  // Configured by the run and again by its collection.
  EXPECT_EQ(plugin().calls(), (std::vector<std::string>{
                                  "configure",
                                  "configure",
                                  "modify_items 3",
                                  "before test_1",
                                  "after test_1 passed",
                                  "before test_2",
                                  "after test_2 failed",
                              }));
}

TEST_F(RunPlugins, ParallelRunTellsEveryTestBeforeAndAfter) {
  write_suite("assert False");
  RunConfig config;
  config.jobs = 2;
  Result<TestSummary> summary = run(config);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(names(*summary),
            (std::vector<std::string>{"test_1", "test_2", "test_3"}));
  EXPECT_EQ(summary->passed, 2u);
  EXPECT_EQ(summary->failed, 1u);

  std::vector<std::string> calls = plugin().calls();
  // Guards the slice below, which reads the first three entries.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"configure", "configure",
                                      "modify_items 3"}));
  // Tests interleave across workers, but each is told of before it ends.
  for (const char* name : {"test_1", "test_2", "test_3"}) {
    auto before = std::find(calls.begin(), calls.end(),
                            std::string("before ") + name);
    // rfind(prefix, 0) == 0 is a starts-with test, needed because the after line ends in ' passed'
    // or ' failed'.
    auto after = std::find_if(calls.begin(), calls.end(), [&](auto& c) {
      return c.rfind(std::string("after ") + name, 0) == 0;
    });
    ASSERT_NE(before, calls.end()) << name;
    ASSERT_NE(after, calls.end()) << name;
    // Iterators into the same vector compare by position, so this checks that the before line
    // comes earlier.
    EXPECT_LT(before, after) << name;
  }
  // 9 is two configure lines, one modify_items line and a before and after line for each of three
  // tests, which rules out repeated announcements.
  EXPECT_EQ(calls.size(), 9u);
}

TEST_F(RunPlugins, TestThatEndsTheRunGetsNoAfterCall) {
  // The second test's body ends the run: run() then returns an error carrying 'SystemExit: stop'
  // instead of a summary, and test_2 gets a before line but no after line.
  write_suite("pytest.exit('stop')");
  RunConfig config;
  config.jobs = 1;
  Result<TestSummary> summary = run(config);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().message, "SystemExit: stop");
  EXPECT_EQ(plugin().calls(), (std::vector<std::string>{
                                  "configure",
                                  "configure",
                                  "modify_items 3",
                                  "before test_1",
                                  "after test_1 passed",
                                  "before test_2",
                              }));
}

TEST_F(RunPlugins, ItemsThatTheCollectionHooksDropAreNeverAnnounced) {
  write_suite("pass");
  // The conftest hook empties the item list; the native plugin still logs 3 items, yet no before
  // or after line follows and the results stay empty.
  std::ofstream(root_ / "conftest.py")
      << "import vellorand\n\n"
         "@vellorand.hookimpl\n"
         "def vellorand_collection_modifyitems(config, items):\n"
         "    items.clear()\n";
  RunConfig config;
  config.jobs = 1;
  Result<TestSummary> summary = run(config);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_TRUE(summary->results.empty());
  EXPECT_EQ(plugin().calls(),
            (std::vector<std::string>{"configure", "configure",
                                      "modify_items 3"}));
}

}  // namespace
}  // namespace vellorand
