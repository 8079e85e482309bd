// What native plugins see of a collection, how their changes are ordered,
// and what one collection leaves to the next, through the real embedded
// interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/discovery.h"
#include "runner/plugin.h"
#include "test_support.h"

namespace vellorand {
namespace {

namespace fs = std::filesystem;

// The registry is process-wide and keeps its plugins, so this one acts only
// while a test has armed it.
class RecordingPlugin : public QuarnoPlugin {
 public:
  // Each hook checks this first, so the plugin does nothing outside a test that armed it.
  bool armed = false;
  // Counts configure calls across collections until reset.
  int configured = 0;
  std::optional<std::string> seen_k_expr;
  std::vector<std::vector<std::string>> modified;  // names per call
  // Appended after any reversal, so these always end the list.
  std::vector<TestItem> to_add;
  bool reverse = false;

  void configure(const RunConfig& config) override {
    if (!armed) return;
    ++configured;
    seen_k_expr = config.k_expr;
  }
  // Records the names as they arrive, before it reverses or adds anything.
  void modify_items(std::vector<TestItem>& items) override {
    if (!armed) return;
    std::vector<std::string> names;
    for (const TestItem& item : items) names.push_back(item.full_name);
    modified.push_back(names);
    if (reverse) std::reverse(items.begin(), items.end());
    for (const TestItem& item : to_add) items.push_back(item);
  }
  // Puts every field back; SetUp calls it because the one instance outlives each test.
  void reset() {
    armed = false;
    configured = 0;
    seen_k_expr.reset();
    modified.clear();
    to_add.clear();
    reverse = false;
  }
  void before_test(const TestItem&) override {}
  void after_test(const TestItem&, const TestResult&) override {}
};

RecordingPlugin& plugin() {
  // The instance the registry holds, so it is the one that collection calls.
  return support::registered_plugin<RecordingPlugin>();
}

class DiscoveryPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    plugin().reset();
    plugin().armed = true;
  }
  // Disarmed so that collections in other tests leave no record here.
  void TearDown() override { plugin().armed = false; }
  void file(const std::string& rel, const std::string& text) {
    dir_.write(rel, text);
  }
  static std::vector<std::string> names(const std::vector<TestItem>& items) {
    std::vector<std::string> out;
    for (const TestItem& item : items) out.push_back(item.full_name);
    return out;
  }

  support::TempDir dir_{"vellorand-discovery"};
  // A reference to dir_'s path, declared after dir_ so that dir_ is built first.
  const fs::path& root_ = dir_.path();
};

// The selection drops test_skip before the plugin sees the file's order, test_b then test_a.
// Reversing gives test_a, test_b, and the added item goes last; the name sort then keeps the
// file's test_a ahead of the added one.
TEST_F(DiscoveryPlugins, SeeTheConfigurationAndTheSelectedItemsBeforeTheSort) {
  file("test_a.py",
       "def test_b(): pass\n"
       "def test_a(): pass\n"
       "def test_skip(): pass\n");
  RunConfig config;
  config.k_expr = "not skip";
  plugin().reverse = true;
  TestItem added;
  added.file = root_ / "elsewhere.py";
  added.name = added.full_name = "test_a";
  added.marks = {"added"};
  plugin().to_add = {added};

  auto items = discover_tests(root_, config);
  ASSERT_TRUE(items.ok()) << items.error().message;
  EXPECT_EQ(plugin().configured, 1);
  EXPECT_EQ(plugin().seen_k_expr, std::optional<std::string>("not skip"));
  ASSERT_EQ(plugin().modified.size(), 1u);
  EXPECT_EQ(plugin().modified[0],
            (std::vector<std::string>{"test_b", "test_a"}));
  // Sorted by name; among equal names the order the plugin left stands.
  EXPECT_EQ(names(*items),
            (std::vector<std::string>{"test_a", "test_a", "test_b"}));
  EXPECT_TRUE((*items)[0].marks.empty());
  EXPECT_EQ((*items)[1].marks, std::vector<std::string>{"added"});
  EXPECT_EQ((*items)[0].file, root_ / "test_a.py");
  EXPECT_EQ((*items)[0].name, "test_a");
}

// An empty collection still reaches modify_items, with nothing in it; a failed one is configured
// but never modified.
TEST_F(DiscoveryPlugins, HearOfEmptyCollectionsButNotOfFailedOnes) {
  RunConfig config;
  file("empty/notes.txt", "");
  auto empty = discover_tests(root_ / "empty", config);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(plugin().configured, 1);
  ASSERT_EQ(plugin().modified.size(), 1u);
  EXPECT_TRUE(plugin().modified[0].empty());

  // Configured before the path is looked at, never asked to modify.
  const fs::path missing = root_ / "missing";
  auto absent = discover_tests(missing, config);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message,
            "Path does not exist: " + missing.string());
  EXPECT_EQ(plugin().configured, 2);

  // A bad pattern is reported before the path is looked at.
  config.ignore_glob = {"{"};
  auto failed = discover_tests(missing, config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "Invalid ignore-glob pattern {: error parsing glob '{': unclosed "
            "alternate group; missing '}' (maybe escape '{' with '[{]'?)");
  EXPECT_EQ(plugin().configured, 3);
  EXPECT_EQ(plugin().modified.size(), 1u);
}

// The first conftest hook ignores every test_a.py; the second directory's test_a.py must still be
// found, so the hook did not outlive its collection.
TEST(Collections, EachStartsWithoutTheHooksOfTheLastOne) {
  const support::TempDir dir("vellorand-collections");
  ASSERT_FALSE(dir.path().empty());
  const fs::path& root = dir.path();
  dir.write("first/conftest.py",
            "import vellorand\n"
            "@vellorand.hookimpl\n"
            "def vellorand_ignore_collect(path, config):\n"
            "    return path.name == 'test_a.py'\n");
  dir.write("first/test_a.py", "def test_first(): pass\n");
  dir.write("second/test_a.py", "def test_second(): pass\n");

  RunConfig config;
  auto first = discover_tests(root / "first", config);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->empty());
  auto second = discover_tests(root / "second", config);
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].full_name, "test_second");
}

}  // namespace
}  // namespace vellorand
