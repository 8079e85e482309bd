// The directory watch: which changes it reports, how it reads the bytes of
// its events, how many directories it watches, that it lets go of a
// descriptor that is no longer its own (whatever takes its number), and
// that a forked child gets a watch of its own.
#include "runner/directory_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace vellorand {
namespace {

namespace fs = std::filesystem;

// The changes as "watch:name" texts, "watch:" for the directory itself.
std::multiset<std::string> texts(const DirectoryWatch::Changes& changes) {
  // A multiset, because one name can come twice in one batch, as a file made and then removed
  // does; a change with no name gives "wd:".
  std::multiset<std::string> out;
  for (const DirectoryWatch::Change& change : changes.changes) {
    out.insert(std::to_string(change.watch) + ":" + change.name.value_or(""));
  }
  return out;
}

class DirectoryWatchTest : public ::testing::Test {
 protected:
  // The file and the sub directory are made before the watch starts, so their creation is never
  // among the changes the tests take; an ASSERT failing here stops the test before its body runs.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_.write("existing.py", "x = 1\n");
    fs::create_directory(dir_.path() / "sub");
    std::optional<int> wd = watch_.watch(dir_.path().c_str());
    ASSERT_TRUE(wd.has_value());
    wd_ = *wd;
  }

  // The text that texts() gives for a change under SetUp's watch, e.g. "1:conftest.py" when wd_ is
  // 1.
  std::string at(const char* name) const { return std::to_string(wd_) + ":" + name; }

  support::TempDir dir_{"vellorand-watch"};
  DirectoryWatch watch_;
  // The number SetUp's watch() returned; -1 only until then.
  int wd_ = -1;
};

// Five changes are expected: conftest.py twice (made, then removed), each side of the rename, and
// the symlink; the empty write of conftest.py adds nothing beyond its creation.
TEST_F(DirectoryWatchTest, ReportsEntriesMadeRemovedAndRenamed) {
  // SetUp's own entries came before the watch, so the first take is empty.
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

// A file's new contents, an entry's new mode and a file made one level down in sub are all left
// out.
TEST_F(DirectoryWatchTest, IgnoresWritesAndEntryAttributes) {
  dir_.write("existing.py", "x = 2\n");
  chmod((dir_.path() / "existing.py").c_str(), 0600);
  dir_.write("sub/deeper.py", "");
  EXPECT_TRUE(watch_.take_changes().changes.empty());
}

TEST_F(DirectoryWatchTest, ReportsTheDirectoryItself) {
  // A mode change on the watched directory, unlike one on an entry, is reported, with no name.
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(texts(watch_.take_changes()),
            (std::multiset<std::string>{at("")}));
  const fs::path moved = dir_.path().string() + "-moved";
  // Moving the watched directory is one nameless change, and the watch keeps following it under
  // its new path.
  fs::rename(dir_.path(), moved);
  EXPECT_EQ(texts(watch_.take_changes()),
            (std::multiset<std::string>{at("")}));
  // Removing it can bring more than one nameless change, so only at least one is required; the
  // watch ending with its directory is not taken as an overflow.
  fs::remove_all(moved);
  DirectoryWatch::Changes gone = watch_.take_changes();
  EXPECT_TRUE(texts(gone).count(at("")) >= 1);
  EXPECT_FALSE(gone.everything);
}

TEST_F(DirectoryWatchTest, OneNumberPerDirectoryAndOnlyDirectories) {
  // Watching the same directory again gives back its number rather than a new one.
  EXPECT_EQ(watch_.watch(dir_.path().c_str()), wd_);
  std::optional<int> sub = watch_.watch((dir_.path() / "sub").c_str());
  ASSERT_TRUE(sub.has_value());
  EXPECT_NE(*sub, wd_);
  fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "link");
  // A regular file, a missing path and a symlink to a directory are each refused, so a symlink is
  // not followed even when its target is a directory.
  for (const char* name : {"existing.py", "missing", "link"}) {
    EXPECT_FALSE(watch_.watch((dir_.path() / name).c_str()).has_value())
        << name;
  }
}

// One event as the system writes it: the header, then `name` padded with
// NULs to `len` bytes (or cut to them).
std::string event_bytes(int wd, uint32_t mask, const std::string& name,
                        uint32_t len) {
  // The header is copied as raw bytes, and resize pads the name with NULs or cuts it:
  // "conftest.py" (11 bytes) with len 16 gets five NULs.
  inotify_event event{};
  event.wd = wd;
  event.mask = mask;
  event.len = len;
  std::string bytes(reinterpret_cast<const char*>(&event), sizeof event);
  std::string padded = name;
  padded.resize(len, '\0');
  return bytes + padded;
}

TEST(WatchEvents, BytesThatDoNotFormWholeEventsLeaveTheChangesUntold) {
  // A 16-byte header plus 16 name bytes, 32 in all, reused by several cases.
  const std::string created = event_bytes(3, IN_CREATE, "conftest.py", 16);
  struct Case {
    const char* what;
    std::string bytes;
    bool everything;
    std::multiset<std::string> changes;
    std::vector<int> ended;
  };
  // Bytes that end partway through a header or a name set everything, while whole events before
  // that point are still reported, as the last case shows. The far-past-the-end case overwrites
  // the length field at offset 12, after wd, mask and cookie. An IN_IGNORED event is both a
  // nameless change and an ended watch, and an entry's attribute change yields nothing.
  const std::vector<Case> cases = {
      {"nothing", "", false, {}, {}},
      {"one event", created, false, {"3:conftest.py"}, {}},
      {"a name that fills its length", event_bytes(4, IN_DELETE, "abcd", 4),
       false, {"4:abcd"}, {}},
      {"the directory itself", event_bytes(5, IN_MOVE_SELF, "", 0), false,
       {"5:"}, {}},
      {"a watch ended", event_bytes(6, IN_IGNORED, "", 0), false, {"6:"}, {6}},
      {"an entry's attributes", event_bytes(3, IN_ATTRIB, "x.py", 16), false,
       {}, {}},
      {"the queue overflowed", event_bytes(-1, IN_Q_OVERFLOW, "", 0), true,
       {}, {}},
      {"a header cut short", created.substr(0, 10), true, {}, {}},
      {"a name longer than the bytes", created.substr(0, created.size() - 1),
       true, {}, {}},
      {"a length far past the end",
       event_bytes(3, IN_CREATE, "", 0).replace(12, 4, "\xff\xff\xff\x7f", 4),
       true, {}, {}},
      {"a whole event, then half of one",
       created + created.substr(0, sizeof(inotify_event) + 4), true,
       {"3:conftest.py"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryWatch::Changes out;
    // Each case gets an empty Changes, so nothing carries over between cases.
    add_watch_events(c.bytes, out);
    EXPECT_EQ(out.everything, c.everything);
    EXPECT_EQ(texts(out), c.changes);
    EXPECT_EQ(out.ended, c.ended);
  }
}

TEST_F(DirectoryWatchTest, AnOverflowedQueueIsEverythingChanged) {
  // The system's limit on queued events per instance, which the loop must outrun.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  std::size_t queued = 0;
  if (!(limit >> queued) || queued > 100000) {
    GTEST_SKIP() << "the queue's length cannot be had or is too long to fill";
  }
  // Drains what SetUp left, so the queue starts empty.
  watch_.take_changes();
  // Each rename queues two events, none the same as the one before it.
  const std::string there = (dir_.path() / "existing.py").string();
  const std::string back = (dir_.path() / "moved.py").string();
  // Each pass makes four events, so the count passes queued: with a limit of 16384 the loop runs
  // 4097 times for 16388 events. Alternating the names matters because the system can merge an
  // event identical to the one before it, and merged events would not fill the queue.
  for (std::size_t events = 0; events <= queued; events += 4) {
    ASSERT_EQ(std::rename(there.c_str(), back.c_str()), 0);
    ASSERT_EQ(std::rename(back.c_str(), there.c_str()), 0);
  }
  // The overflow is reported once; the next take, with the queue emptied, is normal again.
  EXPECT_TRUE(watch_.take_changes().everything);
  EXPECT_FALSE(watch_.take_changes().everything);
}

// A limit file that allows `watches` for this process.
std::string limit_file(const support::TempDir& dir, int watches) {
  // The file holds four times the watches asked for, since a watch takes a quarter of the limit: 2
  // watches write "8".
  dir.write("limit", std::to_string(watches * 4) + "\n");
  return (dir.path() / "limit").string();
}

TEST(DirectoryWatchShare, TakesAQuarterOfTheUsersLimit) {
  support::TempDir dir("vellorand-watch-share");
  ASSERT_FALSE(dir.path().empty());
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directory(dir.path() / name);
  }
  // With room for two watches, a third directory is refused.
  DirectoryWatch watch(limit_file(dir, 2));
  EXPECT_TRUE(watch.watch((dir.path() / "a").c_str()).has_value());
  EXPECT_TRUE(watch.watch((dir.path() / "b").c_str()).has_value());
  EXPECT_FALSE(watch.watch((dir.path() / "c").c_str()).has_value());
  // A watch the system ends (its directory is gone) gives its place back.
  fs::remove(dir.path() / "b");
  // The system's end of b's watch is only seen once its events are read, and only then is there
  // room for c.
  watch.take_changes();
  EXPECT_TRUE(watch.watch((dir.path() / "c").c_str()).has_value());
  // Without a limit to read, the system's default one is assumed.
  DirectoryWatch unlimited((dir.path() / "missing").string());
  EXPECT_TRUE(unlimited.watch((dir.path() / "a").c_str()).has_value());
}

TEST_F(DirectoryWatchTest, LetsGoOfADescriptorThatIsNoLongerItsOwn) {
  // Test code closes the watch's descriptor, and a pipe, a file or an
  // inotify instance of its own (blocking or not, with an event waiting)
  // may then take the number.
  dir_.write("data.txt", std::string(20000, '0'));
  // The pipe holds 4 bytes, the file 20000 and each inotify instance the bytes of one creation
  // event; FIONREAD should still report these counts at the end if the watch never read from the
  // number.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "data", 4), 4);
  const int file = open((dir_.path() / "data.txt").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const int blocking = inotify_init1(IN_CLOEXEC);
  const int nonblocking = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(blocking, 0);
  ASSERT_GE(nonblocking, 0);
  for (const int instance : {blocking, nonblocking}) {
    ASSERT_GE(
        inotify_add_watch(instance, (dir_.path() / "sub").c_str(), IN_CREATE),
        0);
  }
  dir_.write("sub/for_the_instances.py", "");
  int event_bytes = 0;
  // Both instances watch sub and saw the same creation, so this count serves for the non-blocking
  // one too.
  ASSERT_EQ(ioctl(blocking, FIONREAD, &event_bytes), 0);
  ASSERT_GT(event_bytes, 0);
  struct Case {
    const char* what;
    int takes_the_number;  // -1: none
    int waiting;
  };
  const Case cases[] = {
      {"closed", -1, 0},
      {"a pipe", pipe_ends[0], 4},
      {"a file", file, 20000},
      {"a blocking inotify instance", blocking, event_bytes},
      {"a non-blocking inotify instance", nonblocking, event_bytes},
  };
  // Each case runs under both ways the watch can tell that the descriptor is no longer its own.
  for (const auto telling : {DirectoryWatch::Telling::by_registration,
                             DirectoryWatch::Telling::by_own_watch}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (telling == DirectoryWatch::Telling::by_own_watch
                        ? ", told by its own watch"
                        : ", told by its registration"));
      // Declared outside the watch's scope so the number can still be checked after the watch is
      // destroyed.
      int number = -1;
      {
        // A fresh watch per case, so each case has its own descriptor number to lose.
        DirectoryWatch watch(DirectoryWatch::kUserLimitFile, telling);
        ASSERT_TRUE(watch.watch(dir_.path().c_str()).has_value());
        number = watch.descriptor();
        EXPECT_FALSE(watch.take_changes().everything);
        // An event is pending when the number is taken, so losing it must show as everything
        // changed.
        dir_.write("before.py", "");
        if (c.takes_the_number >= 0) {
          // dup2 closes the watch's descriptor and puts the case's descriptor at the same number.
          ASSERT_EQ(dup2(c.takes_the_number, number), number);
        } else {
          close(number);
        }
        // Nothing read from it: the events it held are lost.
        DirectoryWatch::Changes changes = watch.take_changes();
        EXPECT_TRUE(changes.everything);
        EXPECT_TRUE(changes.changes.empty());
        // From then on nothing is watched, and nothing is reported.
        EXPECT_FALSE(watch.watch(dir_.path().c_str()).has_value());
        dir_.write("after.py", "");
        EXPECT_FALSE(watch.take_changes().everything);
      }
      // The watch's destructor has run by now; a count matching the case shows that it neither
      // read from the number nor closed it.
      if (c.takes_the_number >= 0) {
        // Untouched: still open once the watch is gone, nothing read.
        int pending = 0;
        EXPECT_EQ(ioctl(number, FIONREAD, &pending), 0);
        EXPECT_EQ(pending, c.waiting);
        close(number);
      }
    }
  }
  // The originals stay open through the loop, since dup2 gave each case only a copy.
  for (const int fd : {file, pipe_ends[0], pipe_ends[1], blocking,
                       nonblocking}) {
    close(fd);
  }
}

TEST_F(DirectoryWatchTest, ToldByItsOwnWatchItReportsAsEver) {
  // A second, separate watch on the same directory as SetUp's watch.
  DirectoryWatch watch(DirectoryWatch::kUserLimitFile,
                       DirectoryWatch::Telling::by_own_watch);
  const std::optional<int> wd = watch.watch(dir_.path().c_str());
  ASSERT_TRUE(wd.has_value());
  dir_.write("conftest.py", "");
  DirectoryWatch::Changes changes = watch.take_changes();
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(texts(changes), (std::multiset<std::string>{
                                std::to_string(*wd) + ":conftest.py"}));
}

TEST(DirectoryWatchProcess, AForkedChildStartsAfresh) {
  support::TempDir dir("vellorand-watch-fork");
  ASSERT_FALSE(dir.path().empty());
  // The process-wide watch, the same object in the parent and, after the fork, in the child.
  DirectoryWatch& shared = DirectoryWatch::process_watch();
  std::optional<int> wd = shared.watch(dir.path().c_str());
  ASSERT_TRUE(wd.has_value());
  shared.take_changes();
  dir.write("before_fork.py", "");
  // Flushed so that buffered output is not written a second time by the child.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not read the parent's events, and cannot know what
    // changed before it began.
    DirectoryWatch::Changes changes = shared.take_changes();
    // The first take must be everything with no names, and the second a normal one.
    const bool fresh = changes.everything && changes.changes.empty() &&
                       !shared.take_changes().everything;
    // _exit leaves the child without running the test framework's exit handlers or static
    // destructors.
    _exit(fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child took nothing from the parent's queue: the change made before the fork is still here
  // for the parent.
  DirectoryWatch::Changes changes = shared.take_changes();
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(texts(changes), (std::multiset<std::string>{
                                std::to_string(*wd) + ":before_fork.py"}));
}

}  // namespace
}  // namespace vellorand
