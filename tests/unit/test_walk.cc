// The directory walker: order, kinds, links, unreadable places and the cap on
// open directory handles.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/fd_writer.h"
#include "runner/walk.h"
#include "test_support.h"

namespace vellorand {
namespace {

namespace fs = std::filesystem;

// Owned copies of one walk entry's fields, so results can be compared after the walker is gone.
struct Seen {
  std::string path;
  std::string relative;
  std::string name;
  FileKind kind;
  std::size_t depth;
};

// Calls next() until it returns null and keeps every entry in walk order. When most_open is given,
// it ends as the larger of its starting value and the highest open_handles() seen after any entry,
// so callers must start it at zero.
std::vector<Seen> walk_all(const std::string& root,
                           std::size_t max_open = Walker::kDefaultMaxOpen,
                           std::size_t* most_open = nullptr) {
  Walker walker(root, max_open);
  std::vector<Seen> seen;
  while (const WalkEntry* e = walker.next()) {
    seen.push_back({std::string(e->path), std::string(e->relative),
                    std::string(e->name), e->kind, e->depth});
    if (most_open) *most_open = std::max(*most_open, walker.open_handles());
  }
  return seen;
}

// Entries with the same relative path collapse here, the last one winning. This is why tests also
// compare the entry count with the map's size.
std::map<std::string, FileKind> kinds_by_relative(
    const std::vector<Seen>& seen) {
  std::map<std::string, FileKind> out;
  for (const Seen& s : seen) out[s.relative] = s.kind;
  return out;
}

// The kinds that a walk of `root` reports, seen by a process that has no
// privilege to list every directory: this one when it is unprivileged,
// otherwise a child that becomes `nobody` before it walks. Empty with `why`
// set when no such process can be had.
std::optional<std::map<std::string, FileKind>> unprivileged_walk(
    const std::string& root, std::string& why) {
  // An unprivileged process already lacks the rights being tested, so it walks in place.
  if (geteuid() != 0) return kinds_by_relative(walk_all(root));
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    why = "no unprivileged user to walk as";
    return std::nullopt;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    why = "no pipe to the walking process";
    return std::nullopt;
  }
  // A failed fork leaves child negative. The read loop is then skipped and the status check below
  // reports the failure.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // The groups and gid are dropped before the uid, since after setuid to nobody the process can
    // no longer change them. Any failure exits with 3.
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
        setuid(nobody->pw_uid) != 0) {
      _exit(3);
    }
    std::string lines;
    // Each entry becomes one line, the relative path and the kind's integer value joined by a tab.
    for (const Seen& s : walk_all(root)) {
      lines += s.relative + '\t' + std::to_string(static_cast<int>(s.kind)) +
               '\n';
    }
    // _exit keeps the child from running exit handlers it shares with the parent's test process.
    // Status 0 means every byte reached the pipe; 4 means a write failed.
    _exit(write_all(fds[1], lines) == 0 ? 0 : 4);
  }
  // The parent closes its write end so that read sees end of file once the child exits.
  close(fds[1]);
  std::string lines;
  char buf[4096];
  ssize_t n = 0;
  while (child > 0 && (n = read(fds[0], buf, sizeof buf)) > 0) {
    lines.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Anything other than a normal exit with status 0 discards the output, and the raw wait status
  // goes into why.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    why = "the walk as nobody failed (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  std::map<std::string, FileKind> kinds;
  std::istringstream in(lines);
  std::string relative;
  int kind = 0;
  // Reads up to the tab, then the integer, then get() consumes the newline. For example,
  // "a/b\t2\n" sets kinds["a/b"] to the kind whose value is 2.
  while (std::getline(in, relative, '\t') && in >> kind && in.get()) {
    kinds[relative] = static_cast<FileKind>(kind);
  }
  return kinds;
}

// Every entry comes after its directory, and a directory's contents follow
// it without anything from elsewhere in between.
void expect_depth_first(const std::vector<Seen>& seen) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string& rel = seen[i].relative;
    const std::size_t slash = rel.rfind('/');
    // The root entry has no parent to check.
    if (rel.empty()) continue;
    if (slash == std::string::npos) {
      // An entry with no slash sits directly under the root, so its depth must be 1.
      EXPECT_EQ(seen[i].depth, 1u) << rel;
      continue;
    }
    const std::string parent = rel.substr(0, slash);
    auto it = std::find_if(seen.begin(), seen.end(),
                           [&](const Seen& s) { return s.relative == parent; });
    ASSERT_NE(it, seen.end()) << rel;
    const std::size_t at = static_cast<std::size_t>(it - seen.begin());
    ASSERT_LT(at, i) << rel;
    // Everything between the parent and this entry must lie inside the parent. In the order "",
    // "a", "a/b", "top.py", "a/c.py", the check for "a/c.py" fails at "top.py".
    for (std::size_t j = at + 1; j < i; ++j) {
      EXPECT_TRUE(seen[j].relative.starts_with(parent + "/"))
          << seen[j].relative << " interrupts " << parent;
    }
  }
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // A directory that cannot be listed cannot be removed either.
  void TearDown() override {
    // Most tests have no "locked" directory, so the error is ignored. Restoring owner rights lets
    // the temporary directory be removed.
    std::error_code ignored;
    fs::permissions(root_ / "locked", fs::perms::owner_all,
                    fs::perm_options::add, ignored);
  }
  // The content is irrelevant; only the file's existence and kind matter.
  void file(const std::string& rel) { dir_.write(rel, "x\n"); }
  std::string root() const { return root_.string(); }

  support::TempDir dir_{"vellorand-walk"};
  // This is a reference into dir_, so it must stay declared after dir_ to be initialised after it.
  const fs::path& root_ = dir_.path();
};

TEST_F(WalkTest, ReportsEveryEntryWithItsOwnTypeDepthFirst) {
  file("a/b/test_x.py");
  file("a/c.py");
  file(".hidden/test_h.py");
  file("__pycache__/m.py");
  file("top.py");
  fs::create_directories(root_ / "empty");

  const auto seen = walk_all(root());
  expect_depth_first(seen);
  ASSERT_FALSE(seen.empty());
  // The first entry is the root itself: its path exactly as given, an empty relative path and
  // depth 0.
  EXPECT_EQ(seen[0].path, root());
  EXPECT_EQ(seen[0].relative, "");
  EXPECT_EQ(seen[0].kind, FileKind::Directory);
  EXPECT_EQ(seen[0].depth, 0u);

  // Hidden and __pycache__ directories are expected too, because the walker filters nothing.
  const std::map<std::string, FileKind> want = {
      {"", FileKind::Directory},
      {"a", FileKind::Directory},
      {"a/b", FileKind::Directory},
      {"a/b/test_x.py", FileKind::Regular},
      {"a/c.py", FileKind::Regular},
      {".hidden", FileKind::Directory},
      {".hidden/test_h.py", FileKind::Regular},
      {"__pycache__", FileKind::Directory},
      {"__pycache__/m.py", FileKind::Regular},
      {"top.py", FileKind::Regular},
      {"empty", FileKind::Directory},
  };
  EXPECT_EQ(kinds_by_relative(seen), want);
  // Equal sizes show that no relative path was reported twice, which the map would otherwise hide.
  EXPECT_EQ(seen.size(), want.size());
  for (const Seen& s : seen) {
    if (s.relative.empty()) continue;
    EXPECT_EQ(s.path, root() + "/" + s.relative);
    EXPECT_EQ(s.name, s.relative.substr(s.relative.rfind('/') + 1));
  }
}

// Links below the root, including dangling ones, are reported as Symlink and never descended into.
TEST_F(WalkTest, FollowsNoLinkBelowTheRoot) {
  file("real/test_a.py");
  fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
  fs::create_symlink(root_ / "real/test_a.py", root_ / "link.py");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling.py");

  const auto kinds = kinds_by_relative(walk_all(root()));
  EXPECT_EQ(kinds.at("linkdir"), FileKind::Symlink);
  EXPECT_EQ(kinds.at("link.py"), FileKind::Symlink);
  EXPECT_EQ(kinds.at("dangling.py"), FileKind::Symlink);
  EXPECT_EQ(kinds.count("linkdir/test_a.py"), 0u);
  EXPECT_EQ(kinds.count("real/test_a.py"), 1u);
}

// A root that is a link is followed, yet reported paths and names keep the link's own spelling.
TEST_F(WalkTest, FollowsARootThatIsALink) {
  file("real/test_a.py");
  fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
  fs::create_symlink(root_ / "real/test_a.py", root_ / "link.py");

  const auto dir = walk_all(root() + "/linkdir");
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].kind, FileKind::Directory);
  EXPECT_EQ(dir[1].path, root() + "/linkdir/test_a.py");
  EXPECT_EQ(dir[1].kind, FileKind::Regular);

  const auto one = walk_all(root() + "/link.py");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].kind, FileKind::Regular);
  EXPECT_EQ(one[0].name, "link.py");
  EXPECT_EQ(one[0].relative, "");
}

TEST_F(WalkTest, RootThatIsAFileIsTheOnlyEntry) {
  file("sub/test_a.py");
  const auto seen = walk_all(root() + "/sub/test_a.py");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, root() + "/sub/test_a.py");
  EXPECT_EQ(seen[0].name, "test_a.py");
  EXPECT_EQ(seen[0].relative, "");
  EXPECT_EQ(seen[0].depth, 0u);
}

TEST_F(WalkTest, UnreadableRootsGiveNothing) {
  EXPECT_TRUE(walk_all(root() + "/missing").empty());
  EXPECT_TRUE(walk_all("").empty());
  file("plain.py");
  // A trailing slash after a regular file makes the path fail to resolve as a directory, so
  // nothing is reported.
  EXPECT_TRUE(walk_all(root() + "/plain.py/").empty());
}

TEST_F(WalkTest, JoinsEntriesToTheRootAsGiven) {
  file("sub/test_a.py");
  // The root's trailing slash is not doubled when joined. Index 2 is the file after the root and
  // "sub".
  const auto slashed = walk_all(root() + "/");
  ASSERT_EQ(slashed.size(), 3u);
  EXPECT_EQ(slashed[2].path, root() + "/sub/test_a.py");
  EXPECT_EQ(slashed[2].relative, "sub/test_a.py");

  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const auto dot = walk_all(".");
  // The previous directory is restored before any ASSERT can leave the test early.
  fs::current_path(before);
  ASSERT_EQ(dot.size(), 3u);
  EXPECT_EQ(dot[1].path, "./sub");
  EXPECT_EQ(dot[2].path, "./sub/test_a.py");
  EXPECT_EQ(dot[2].relative, "sub/test_a.py");
}

TEST_F(WalkTest, PassesOverDirectoriesItCannotList) {
  file("locked/test_a.py");
  file("open/test_b.py");
  fs::permissions(root_ / "locked", fs::perms::none);
  // The scratch directory is private to its owner; the walker may be
  // another user.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  std::string why;
  // A privileged process could list "locked" anyway, so the walk runs as a user without that
  // privilege.
  const auto kinds = unprivileged_walk(root(), why);
  ASSERT_TRUE(kinds) << why;
  EXPECT_EQ(kinds->at(""), FileKind::Directory);
  // The unlistable directory is still reported; only its contents are missing.
  EXPECT_EQ(kinds->at("locked"), FileKind::Directory);
  EXPECT_EQ(kinds->count("locked/test_a.py"), 0u);
  EXPECT_EQ(kinds->count("open/test_b.py"), 1u);
}

TEST_F(WalkTest, DeepTreesKeepFewHandlesOpenAndLoseNothing) {
  // Siblings at every level, so the outer directories still hold entries
  // when their handles are given up.
  std::string dir;
  std::vector<std::string> files;
  for (int level = 0; level < 25; ++level) {
    // At level 2, for example, dir becomes "d0/d1/d2".
    dir += (dir.empty() ? "" : "/") + std::string("d") + std::to_string(level);
    for (const char* name : {"a.py", "z.py"}) {
      file(dir + "/" + name);
      files.push_back(dir + "/" + name);
    }
    fs::create_directories(root_ / dir / "side");
    file(dir + "/side/s.py");
    files.push_back(dir + "/side/s.py");
  }

  std::size_t most_open = 0;
  // A cap of 3 handles against 25 nested levels forces the walker to give up handles on outer
  // directories.
  const auto seen = walk_all(root(), 3, &most_open);
  EXPECT_LE(most_open, 3u);
  expect_depth_first(seen);
  // The same entries in the same order as a walk that never runs short.
  const auto unbounded = walk_all(root());
  ASSERT_EQ(seen.size(), unbounded.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, unbounded[i].path);
    EXPECT_EQ(seen[i].kind, unbounded[i].kind);
  }
  const auto kinds = kinds_by_relative(seen);
  for (const std::string& f : files) {
    EXPECT_EQ(kinds.count(f), 1u) << f;
  }
  // The root, plus five entries per level (the directory, a.py, z.py, side and side/s.py) over 25
  // levels, gives 126.
  EXPECT_EQ(seen.size(), 1 + 25 * 5);
}

}  // namespace
}  // namespace vellorand
