// The lock order of the native plugin registry: every call point runs with
// the interpreter lock released, so a plugin may take it itself, also in
// parallel runs whose workers keep the lock between tests and when a plugin
// is registered while such a run is under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/execution.h"
#include "runner/plugin.h"
#include "runner/python.h"
#include "runner/thread_pool.h"
#include "test_support.h"

namespace vellorand {
namespace {

namespace fs = std::filesystem;

// Notes every call with whether the calling thread held the interpreter
// lock, then runs a little Python under a lock of its own, as a plugin that
// needs the interpreter does.
class LockCheckingPlugin : public QuarnoPlugin, public support::CallLog {
 public:
  void configure(const RunConfig& config) override {
    note("configure jobs=" + std::to_string(config.jobs));
  }
  void modify_items(std::vector<TestItem>& items) override {
    note("modify_items " + std::to_string(items.size()));
  }
  void before_test(const TestItem& item) override {
    note("before " + item.full_name);
  }
  void after_test(const TestItem& item, const TestResult&) override {
    note("after " + item.full_name);
  }

 private:
  void note(std::string call) {
    if (PyGILState_Check()) call += " with the lock held";
    {
      py::Gil gil;
      if (PyRun_SimpleString("sum(range(100))") != 0) call += " failed";
    }
    record(std::move(call));
  }
};

class PluginLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the interpreter exists, the lock check answers "held".
    py::ensure_interpreter();
    ASSERT_FALSE(dir_.path().empty());
  }

  support::TempDir dir_{"vellorand-locks"};
  const fs::path& root_ = dir_.path();
};

std::vector<std::string> sorted(std::vector<std::string> calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST_F(PluginLocks, EveryCallPointRunsWithoutTheInterpreterLock) {
  LockCheckingPlugin* const plugin =
      &support::registered_plugin<LockCheckingPlugin>();
  dir_.write("test_a.py",
        "def test_1():\n    pass\n\n"
        "def test_2():\n    assert False\n\n"
        "def test_3():\n    pass\n");
  for (std::uint64_t jobs : {1u, 3u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    plugin->arm(true);
    RunConfig config;
    config.jobs = jobs;
    Result<TestSummary> summary = run_tests(root_, config);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->failed, 1u);
    const std::string configure = "configure jobs=" + std::to_string(jobs);
    EXPECT_EQ(sorted(plugin->calls()),
              (std::vector<std::string>{
                  "after test_1", "after test_2", "after test_3",
                  "before test_1", "before test_2", "before test_3",
                  configure, configure, "modify_items 3"}));
    plugin->arm(false);
  }
}

// Waits for `path` to exist; false after a minute without it.
bool await_file(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PluginLocks, PluginRegisteredDuringAParallelRunHearsLaterTestsUnlocked) {
  // test_1 and test_2 take both workers and wait until the plugin is in the
  // registry, so test_3 and test_4 start after it was registered. When no
  // plugin was registered before the run, the workers keep the interpreter
  // lock between tests.
  const std::string wait_for_plugin =
      "    pathlib.Path(__file__).with_name(f'started_{N}').write_text('')\n"
      "    registered = pathlib.Path(__file__).with_name('registered')\n"
      "    for _ in range(6000):\n"
      "        if registered.exists():\n"
      "            return\n"
      "        time.sleep(0.01)\n"
      "    raise AssertionError('no plugin was registered')\n\n";
  std::string suite = "import pathlib\nimport time\n\n";
  for (const char* n : {"1", "2"}) {
    std::string body = wait_for_plugin;
    body.replace(body.find("{N}"), 3, n);
    suite += std::string("def test_") + n + "():\n" + body;
  }
  suite += "def test_3():\n    pass\n\ndef test_4():\n    pass\n";
  dir_.write("test_late.py", suite);

  auto plugin = std::make_shared<LockCheckingPlugin>();
  plugin->arm(true);
  RunConfig config;
  config.jobs = 2;
  std::optional<Result<TestSummary>> summary;
  // The run and the registration on two threads of the pool (whose stack
  // size is the one the C library then keeps cached for later pools).
  std::atomic<int> role{0};
  Status ran = run_on_workers(2, [&] {
    if (role.fetch_add(1) == 0) {
      summary.emplace(run_tests(root_, config));
      return;
    }
    if (!await_file(root_ / "started_1") || !await_file(root_ / "started_2")) {
      return;
    }
    register_plugin(plugin);
    std::ofstream(root_ / "registered") << "";
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_TRUE(summary->ok()) << summary->error().message;
  EXPECT_EQ((*summary)->passed, 4u);
  // Told of the tests that started after it came, each without the lock;
  // the run's after-test calls go to the list as it was when the run began.
  EXPECT_EQ(sorted(plugin->calls()),
            (std::vector<std::string>{"before test_3", "before test_4"}));
  plugin->arm(false);
}

}  // namespace
}  // namespace vellorand
