// The number of processors available to this process: its affinity set,
// lowered to the processor quota of its control group.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vellorand {

// Reads a whole file; nullopt when it cannot be read.
using FileReader =
    std::function<std::optional<std::string>(const std::string& path)>;

// The processor quota (quota / period, rounded down, at least 1) that the
// control groups of this process impose, read through `read` from
// /proc/self/cgroup, /proc/self/mountinfo and the cgroup file systems, v2
// and v1. The smallest quota on the way from the process's group up to the
// root of its hierarchy counts. nullopt when no quota is set.
std::optional<std::uint64_t> cgroup_processor_quota(const FileReader& read);

// The processors of the affinity set (or, when that cannot be read, the
// processors online), lowered to the quota; nullopt when no count can be
// had.
std::optional<std::uint64_t> available_processors();

}  // namespace vellorand
