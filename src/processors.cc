/*
 * Counts the processors this process may use: the affinity set, grown until the kernel accepts its
 * size, or failing that the processors online, then lowered to the control-group quota. The quota
 * is looked up for both the v2 and the v1 hierarchy. For each, the process's group comes from
 * /proc/self/cgroup and the hierarchy's mount from /proc/self/mountinfo. The group is then mapped
 * below the mount point, and the quota files are read at each directory up to the mount, keeping
 * the smallest. All cgroup files are read through the given FileReader, so the quota logic can be
 * fed text instead of the real files.
 */
#include "processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

namespace vellorand {
namespace {

// Always yields at least one part, and neighbouring separators yield empty parts: "a,,b" gives
// "a", "", "b". On the last part, end is npos, and substr takes the rest.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Trailing newlines and spaces go, but only spaces are stripped at the front.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Accepts only an optional '-' and up to 18 digits, which keeps the value below 10^18 and within
// int64. So "-1" gives -1, while "max" or "+5" give nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Mount points in mountinfo escape blanks and backslashes as \ooo.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        text.substr(i + 1, 3).find_first_not_of("01234567") ==
            std::string_view::npos) {
      // Three octal digits make one byte: "\040" gives 0*64 + 4*8 + 0 = 32.
      out += static_cast<char>((text[i + 1] - '0') * 64 +
                               (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      // Skips the three digits; the loop's own step passes the last.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the directory of the hierarchy mounted there
  std::string point;  // where it is mounted
};

bool has_option(std::string_view list, std::string_view name) {
  for (const std::string_view option : split(list, ',')) {
    if (option == name) return true;
  }
  return false;
}

// The mount of the cgroup2 hierarchy (v2) or of the v1 hierarchy that
// carries the cpu controller.
std::optional<Mount> find_mount(const std::string& mountinfo, bool v2) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The type, the source and the super options follow the separator.
    if (fields.size() < 5 || dash == fields.end() ||
        std::distance(dash, fields.end()) < 4) {
      continue;
    }
    const std::string_view type = *(dash + 1);
    const std::string_view super_options = *(dash + 3);
    const bool wanted =
        v2 ? type == "cgroup2"
           : type == "cgroup" && has_option(super_options, "cpu");
    if (wanted)
      return Mount{unescape_octal(fields[3]), unescape_octal(fields[4])};
  }
  return std::nullopt;
}

// The process's group in the v2 hierarchy ("0::/path") or in the v1
// hierarchy with the cpu controller ("4:cpu,cpuacct:/path").
std::optional<std::string> find_group(const std::string& cgroups, bool v2) {
  std::istringstream lines(cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines read "id:controllers:path"; the path is everything after the second colon.
    const auto first = line.find(':');
    const auto second =
        line.find(':', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view id(line.data(), first);
    const std::string_view controllers(line.data() + first + 1,
                                       second - first - 1);
    const bool wanted =
        v2 ? id == "0" && controllers.empty() : has_option(controllers, "cpu");
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> processors_of(std::int64_t quota,
                                           std::int64_t period) {
  // A quota or period that is not positive means no quota, as with v1's -1. Otherwise
  // 250000/100000 gives 2, and 50000/100000 rounds to 0 but gives 1.
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quota / period));
}

// v2: "max 100000" (no quota) or "<quota> <period>".
std::optional<std::uint64_t> v2_quota(const FileReader& read,
                                      const std::string& dir) {
  const std::optional<std::string> text = read(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> parts = split(trim(*text), ' ');
  // "max 100000" fails in parse_int("max") and so reads as no quota.
  if (parts.size() != 2) return std::nullopt;
  const auto quota = parse_int(parts[0]);
  const auto period = parse_int(parts[1]);
  if (!quota || !period) return std::nullopt;
  return processors_of(*quota, *period);
}

// v1: cpu.cfs_quota_us is -1 when no quota is set.
std::optional<std::uint64_t> v1_quota(const FileReader& read,
                                      const std::string& dir) {
  const std::optional<std::string> quota_text = read(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period_text =
      read(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  const auto quota = parse_int(*quota_text);
  const auto period = parse_int(*period_text);
  if (!quota || !period) return std::nullopt;
  return processors_of(*quota, *period);
}

// The smallest quota from the process's group up to the hierarchy's root.
std::optional<std::uint64_t> hierarchy_quota(const FileReader& read, bool v2) {
  const std::optional<std::string> cgroups = read("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  const std::optional<std::string> group = find_group(*cgroups, v2);
  const std::optional<Mount> mount = find_mount(*mountinfo, v2);
  if (!group || !mount) return std::nullopt;

  // The group path is relative to the hierarchy's root; the mount shows the
  // part of the hierarchy below mount->root.
  std::string_view below = *group;
  if (mount->root != "/") {
    // With root "/a" and group "/a/b", what remains below is "/b". A group "/ab" is rejected by
    // the check after the prefix.
    if (!below.starts_with(mount->root)) return std::nullopt;
    below.remove_prefix(mount->root.size());
    if (!below.empty() && below.front() != '/') return std::nullopt;
  }
  std::string relative(below);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();

  std::optional<std::uint64_t> smallest;
  while (true) {
    const std::string dir = mount->point + relative;
    const std::optional<std::uint64_t> quota =
        v2 ? v2_quota(read, dir) : v1_quota(read, dir);
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    if (relative.empty()) break;
    // Climbs one level: "/x/y" gives "/x", which gives "", whose directory is read last.
    relative.erase(relative.rfind('/'));
  }
  return smallest;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An unopenable file and a read error both give nullopt.
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The deleter pairs each CPU_ALLOC with CPU_FREE.
struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

std::optional<std::uint64_t> affinity_count() {
  // Machines with more processors than the default set holds need a larger
  // set; the kernel says so with EINVAL.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      // An empty set counts as no answer, so the caller falls back to the online count.
      if (count > 0) return static_cast<std::uint64_t>(count);
      return std::nullopt;
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> cgroup_processor_quota(const FileReader& read) {
  const std::optional<std::uint64_t> v2 = hierarchy_quota(read, true);
  const std::optional<std::uint64_t> v1 = hierarchy_quota(read, false);
  // Both hierarchies may impose a quota, and the tighter one wins.
  if (v2 && v1) return std::min(*v2, *v1);
  return v2 ? v2 : v1;
}

std::optional<std::uint64_t> available_processors() {
  std::optional<std::uint64_t> count = affinity_count();
  if (!count) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<std::uint64_t>(online);
  }
  if (!count) return std::nullopt;
  // The quota only lowers a count: affinity 16 with quota 4 gives 4, and with no count at all the
  // quota is not consulted.
  if (const auto quota = cgroup_processor_quota(read_file)) {
    count = std::min(*count, *quota);
  }
  return count;
}

}  // namespace vellorand
