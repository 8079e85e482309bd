// Descriptors that the process stows out of test code's reach for a whole
// run. Test code runs in this process and may close any descriptor
// (daemonising helpers and leak checks close every number above 2), and the
// next file or socket it opens then takes the number. So a stowed descriptor sits above the numbers that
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

// Tells whether a stowed descriptor's number still holds the very open
// file that it was stowed for, where identity_of() cannot: every inotify, fanotify
// or epoll instance, eventfd and timer shares one identity, so test code
// may put one of its own on the number unseen. The file is registered in an
// epoll instance stowed for it. That holds no reference to the file, so the
// registration goes once the file is closed for good, and the system
// compares what the number holds now with what is registered there.
//
// Returns the epoll instance's descriptor (out of reach, as above), or -1
// when the system cannot be asked (the comparison is not built into the
// kernel, or a sandbox refuses it).
int register_open_file(int fd);

// Whether `fd` holds the open file that register_open_file(fd) registered
// in `registry`. False when either number was closed or now holds anything
// else. One system call.
bool holds_registered_file(int fd, int registry);

}  // namespace vellorand
