#include "runner/signals.h"

#include <csignal>

namespace vellorand {
namespace {

void ignore_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

bool signal_ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 &&
         !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

void ignore_write_signals() {
  ignore_signal(SIGPIPE);
  ignore_signal(SIGXFSZ);
}

}  // namespace vellorand
