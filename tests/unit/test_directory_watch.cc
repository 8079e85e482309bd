// The directory watch: which changes it reports, and that a forked child
// gets a watch of its own.
#include "runner/directory_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "test_support.h"

namespace vellorand {
namespace {

namespace fs = std::filesystem;

// The changes as "watch:name" texts, "watch:" for the directory itself.
std::multiset<std::string> texts(const DirectoryWatch::Changes& changes) {
  std::multiset<std::string> out;
  for (const DirectoryWatch::Change& change : changes.changes) {
    out.insert(std::to_string(change.watch) + ":" + change.name.value_or(""));
  }
  return out;
}

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_.write("existing.py", "x = 1\n");
    fs::create_directory(dir_.path() / "sub");
    std::optional<int> wd = watch_.watch(dir_.path().c_str());
    ASSERT_TRUE(wd.has_value());
    wd_ = *wd;
  }

  std::string at(const char* name) const { return std::to_string(wd_) + ":" + name; }

  support::TempDir dir_{"vellorand-watch"};
  DirectoryWatch watch_;
  int wd_ = -1;
};

TEST_F(DirectoryWatchTest, ReportsEntriesMadeRemovedAndRenamed) {
  EXPECT_TRUE(watch_.take_changes().changes.empty());
  dir_.write("conftest.py", "");
  fs::rename(dir_.path() / "existing.py", dir_.path() / "renamed.py");
  fs::remove(dir_.path() / "conftest.py");
  fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "link");
  DirectoryWatch::Changes changes = watch_.take_changes();
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(texts(changes),
            (std::multiset<std::string>{at("conftest.py"), at("conftest.py"),
                                        at("existing.py"), at("renamed.py"),
                                        at("link")}));
  // Taken once: the next call starts afresh.
  EXPECT_TRUE(watch_.take_changes().changes.empty());
}

TEST_F(DirectoryWatchTest, IgnoresWritesAndEntryAttributes) {
  dir_.write("existing.py", "x = 2\n");
  chmod((dir_.path() / "existing.py").c_str(), 0600);
  dir_.write("sub/deeper.py", "");
  EXPECT_TRUE(watch_.take_changes().changes.empty());
}

TEST_F(DirectoryWatchTest, ReportsTheDirectoryItself) {
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(texts(watch_.take_changes()),
            (std::multiset<std::string>{at("")}));
  const fs::path moved = dir_.path().string() + "-moved";
  fs::rename(dir_.path(), moved);
  EXPECT_EQ(texts(watch_.take_changes()),
            (std::multiset<std::string>{at("")}));
  fs::remove_all(moved);
  DirectoryWatch::Changes gone = watch_.take_changes();
  EXPECT_TRUE(texts(gone).count(at("")) >= 1);
  EXPECT_FALSE(gone.everything);
}

TEST_F(DirectoryWatchTest, OneNumberPerDirectoryAndOnlyDirectories) {
  EXPECT_EQ(watch_.watch(dir_.path().c_str()), wd_);
  std::optional<int> sub = watch_.watch((dir_.path() / "sub").c_str());
  ASSERT_TRUE(sub.has_value());
  EXPECT_NE(*sub, wd_);
  fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "link");
  for (const char* name : {"existing.py", "missing", "link"}) {
    EXPECT_FALSE(watch_.watch((dir_.path() / name).c_str()).has_value())
        << name;
  }
}

TEST(DirectoryWatchProcess, AForkedChildStartsAfresh) {
  support::TempDir dir("vellorand-watch-fork");
  ASSERT_FALSE(dir.path().empty());
  DirectoryWatch& shared = DirectoryWatch::process_watch();
  std::optional<int> wd = shared.watch(dir.path().c_str());
  ASSERT_TRUE(wd.has_value());
  shared.take_changes();
  dir.write("before_fork.py", "");
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not read the parent's events, and cannot know what
    // changed before it began.
    DirectoryWatch::Changes changes = shared.take_changes();
    const bool fresh = changes.everything && changes.changes.empty() &&
                       !shared.take_changes().everything;
    _exit(fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DirectoryWatch::Changes changes = shared.take_changes();
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(texts(changes), (std::multiset<std::string>{
                                std::to_string(*wd) + ":before_fork.py"}));
}

}  // namespace
}  // namespace vellorand
