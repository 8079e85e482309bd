// The processor quota of the process's control group, read from stand-in
// files.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "processors.h"

namespace vellorand {
namespace {

using Files = std::map<std::string, std::string>;

// Serves each path the quota reader asks for from the map, so any file not listed reads as missing
// and the reader sees only what a case supplies.
std::optional<std::uint64_t> quota(const Files& files) {
  return cgroup_processor_quota(
      [&](const std::string& path) -> std::optional<std::string> {
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
      });
}

// Two mount lines: a root ext4 mount, and a cgroup2 mount at /sys/fs/cgroup whose root field is
// "/", so a cgroup path maps straight below that mount point.
const std::string kV2Mount =
    "24 1 0:22 / / rw - ext4 /dev/sda1 rw\n"
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(Processors, CgroupV2Quota) {
  // The mount point joined with the path from the "0::" line of /proc/self/cgroup.
  const std::string dir = "/sys/fs/cgroup/user.slice/app.scope";
  // The quota is the limit divided by the period, rounded down: 250000 / 100000 = 2.5 gives 2, and
  // 50000 / 100000 = 0.5 is raised to 1. Further up, 800000, 300000 and "max" give 8, 3 and no
  // limit, and the smallest, 3, wins.
  EXPECT_EQ(quota({{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {dir + "/cpu.max", "250000 100000\n"}}),
            2u);
  // Below one whole processor still gives one.
  EXPECT_EQ(quota({{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {dir + "/cpu.max", "50000 100000\n"}}),
            1u);
  // A tighter quota further up counts.
  EXPECT_EQ(quota({{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {dir + "/cpu.max", "800000 100000\n"},
                   {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
                   {"/sys/fs/cgroup/cpu.max", "max 100000\n"}}),
            3u);
  // "max" means no limit; with no cpu.max above it readable, there is no quota at all.
  EXPECT_EQ(quota({{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {dir + "/cpu.max", "max 100000\n"}}),
            std::nullopt);
}

TEST(Processors, CgroupV2InsideANamespacedMount) {
  // The mount shows only the container's part of the hierarchy.
  const Files files = {
      {"/proc/self/cgroup", "0::/docker/abc\n"},
      {"/proc/self/mountinfo",
       "35 24 0:30 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}};
  // The mount root /docker/abc equals the process's cgroup, so nothing is left to append and
  // cpu.max is read at the mount point itself: 400000 / 100000 = 4.
  EXPECT_EQ(quota(files), 4u);
}

TEST(Processors, CgroupV1Quota) {
  // A cgroup v1 layout with a cpu,cpuacct controller mount beside memory and an unused cgroup2
  // mount.
  const std::string mountinfo =
      "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
      "rw,cpu,cpuacct\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  // The quota follows the "cpu,cpuacct" line to /job under the cpu mount; the "0::/" line leads to
  // the unified mount, which has no cpu.max here.
  const std::string cgroups = "4:memory:/job\n2:cpu,cpuacct:/job\n0::/\n";
  const std::string dir = "/sys/fs/cgroup/cpu,cpuacct/job";
  // 300000 / 100000 = 3.
  EXPECT_EQ(quota({{"/proc/self/cgroup", cgroups},
                   {"/proc/self/mountinfo", mountinfo},
                   {dir + "/cpu.cfs_quota_us", "300000\n"},
                   {dir + "/cpu.cfs_period_us", "100000\n"}}),
            3u);
  // A quota of -1 means unlimited, which gives no value.
  EXPECT_EQ(quota({{"/proc/self/cgroup", cgroups},
                   {"/proc/self/mountinfo", mountinfo},
                   {dir + "/cpu.cfs_quota_us", "-1\n"},
                   {dir + "/cpu.cfs_period_us", "100000\n"}}),
            std::nullopt);
}

TEST(Processors, MountLinesCutShortAreSkipped) {
  // Each line lacks a field after the separator; the whole line below
  // them is the mount.
  const Files files = {
      {"/proc/self/cgroup", "0::/job\n"},
      {"/proc/self/mountinfo",
       "30 24 0:28 / /elsewhere rw - cgroup2 cgroup2\n"
       "31 24 0:29 / /elsewhere rw - cgroup2\n"
       "32 24 0:30 / /elsewhere rw -\n"
       "35 24 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"},
      {"/elsewhere/job/cpu.max", "100000 100000\n"}};
  // Were the short lines used, /elsewhere/job/cpu.max would give 1; 2 comes from the complete
  // line's mount, 200000 / 100000.
  EXPECT_EQ(quota(files), 2u);
}

TEST(Processors, NothingReadable) {
  // No files at all, then the root cgroup with a mount but no cpu.max: neither yields a quota.
  EXPECT_EQ(quota({}), std::nullopt);
  EXPECT_EQ(quota({{"/proc/self/cgroup", "0::/\n"},
                   {"/proc/self/mountinfo", kV2Mount}}),
            std::nullopt);
}

TEST(Processors, ThisProcessHasAtLeastOne) {
  // Reads the real system rather than the map.
  const std::optional<std::uint64_t> count = available_processors();
  ASSERT_TRUE(count.has_value());
  EXPECT_GE(*count, 1u);
}

}  // namespace
}  // namespace vellorand
