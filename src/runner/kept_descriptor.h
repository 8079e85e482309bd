// Descriptors that the process keeps for a whole run. Test code runs in
// this process and may close any descriptor (daemonising helpers and leak
// checks close every number above 2), and the next file or socket it opens
// then takes the number. So a kept descriptor sits above the numbers that
// ordinary opening hands out, and is checked before each use.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vellorand {

// What a descriptor refers to: the file system object behind it.
struct DescriptorIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const DescriptorIdentity&) const = default;
};

// The identity of what `fd` refers to now; nullopt when it is closed.
std::optional<DescriptorIdentity> identity_of(int fd);

// A duplicate of `fd`, closed on exec, at a number well above those that a
// test's own files and sockets take and that descriptor-closing helpers
// commonly sweep (closerange(3, 256)); at the lowest number above 2 when no
// such number is free. -1 when no duplicate can be made.
int duplicate_out_of_reach(int fd);

}  // namespace vellorand
