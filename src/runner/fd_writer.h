// Buffered writing to a file descriptor that notices a failed write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/stowed_descriptor.h"

namespace vellorand {

// Writes all of `text` to `fd`, retrying short and interrupted writes. A
// closed pipe yields EPIPE instead of ending the process by SIGPIPE. Returns
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text);

// Collects text and hands it to the descriptor in large pieces. The first
// failed write is remembered and everything after it is dropped, so the
// output never goes on past a gap.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // A writer to a descriptor that the process has stowed out of test
  // code's reach: it writes only while `fd` still refers to what it refers to
  // now. Once the descriptor has been closed, or its number has passed to
  // another file, writing fails with EBADF instead of landing there.
  static FdWriter stowed(int fd);
  ~FdWriter() { flush(); }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  FdWriter& write(std::string_view text);
  FdWriter& operator<<(std::string_view text) { return write(text); }
  FdWriter& operator<<(char c) { return write(std::string_view(&c, 1)); }

  // Writes out what is buffered. False once any write has failed.
  bool flush();
  bool failed() const { return error_ != 0; }
  // The errno of the failed write, 0 while none has failed.
  int error() const { return error_; }

 private:
  FdWriter(int fd, std::optional<DescriptorIdentity> identity)
      : fd_(fd), stowed_(true), identity_(identity) {}

  // Whether `fd_` still refers to what a stowed writer was made for.
  bool still_stowed() const;

  int fd_;
  bool stowed_ = false;
  std::optional<DescriptorIdentity> identity_;
  int error_ = 0;
  std::string buffer_;
};

// The process's standard output as the driver writes it; flushed again when
// the process exits normally.
FdWriter& standard_output();

}  // namespace vellorand
