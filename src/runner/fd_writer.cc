#include "runner/fd_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace vellorand {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

// Keeps SIGPIPE blocked on the calling thread for its lifetime. A write to a
// closed pipe then fails with EPIPE, and the signal that the write raised is
// taken off the thread again before the old mask comes back. The process's
// disposition of SIGPIPE is left alone, so Python code sees what it would
// see without us.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

int write_all(int fd, std::string_view text) {
  SigpipeBlock block;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == EPIPE) block.note_broken_pipe();
      return err;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

FdWriter& FdWriter::write(std::string_view text) {
  if (error_ != 0) return *this;
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
  return *this;
}

FdWriter FdWriter::stowed(int fd) { return FdWriter(fd, identity_of(fd)); }

bool FdWriter::still_stowed() const {
  return identity_ && identity_of(fd_) == identity_;
}

bool FdWriter::flush() {
  if (error_ == 0 && !buffer_.empty()) {
    error_ = stowed_ && !still_stowed() ? EBADF : write_all(fd_, buffer_);
  }
  buffer_.clear();
  return error_ == 0;
}

FdWriter& standard_output() {
  static FdWriter out(STDOUT_FILENO);
  return out;
}

}  // namespace vellorand
