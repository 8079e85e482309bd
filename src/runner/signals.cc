#include "runner/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include "runner/python.h"

namespace vellorand {
namespace {

void set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The interrupt's action when counting began, whose handler receives the
// first interrupt; and the interrupts received since the handlers last ran.
struct sigaction first_interrupt_action;
std::atomic<int> interrupts_unhandled{0};
static_assert(std::atomic<int>::is_always_lock_free);

void count_interrupt(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (interrupts_unhandled.fetch_add(1) > 0) {
    // The signal is blocked while its handler runs: the one raised here is
    // taken, with the default action, as this returns.
    set_disposition(SIGINT, SIG_DFL);
    raise(SIGINT);
  } else if (first_interrupt_action.sa_flags & SA_SIGINFO) {
    first_interrupt_action.sa_sigaction(signal, info, context);
  } else {
    first_interrupt_action.sa_handler(signal);
  }
  errno = saved_errno;
}

bool is_counting(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) &&
         action.sa_sigaction == count_interrupt;
}

}  // namespace

bool signal_ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 &&
         !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

void ignore_write_signals() {
  set_disposition(SIGPIPE, SIG_IGN);
  set_disposition(SIGXFSZ, SIG_IGN);
}

void restore_default_interrupt() {
  if (!signal_ignored(SIGINT)) set_disposition(SIGINT, SIG_DFL);
}

Status run_pending_signal_handlers() {
  py::Gil gil;
  if (PyErr_CheckSignals() == 0) return ok_status();
  Error raised = py::fetch_error();
  // The run ends with this error and no further entry flushes what the
  // handler printed.
  py::flush_streams();
  return raised;
}

InterruptCount::InterruptCount() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || is_counting(current)) {
    return;
  }
  const bool handled =
      (current.sa_flags & SA_SIGINFO)
          ? current.sa_sigaction != nullptr
          : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!handled) return;
  first_interrupt_action = current;
  interrupts_unhandled.store(0);
  struct sigaction counting {};
  counting.sa_sigaction = count_interrupt;
  counting.sa_flags =
      SA_SIGINFO | (current.sa_flags & (SA_ONSTACK | SA_RESTART));
  counting.sa_mask = current.sa_mask;
  counting_ = sigaction(SIGINT, &counting, nullptr) == 0;
}

InterruptCount::~InterruptCount() {
  if (!counting_) return;
  // The default action, put back once the run stops, stays; so does an
  // action that a handler installed meanwhile.
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) == 0 && is_counting(current)) {
    sigaction(SIGINT, &first_interrupt_action, nullptr);
  }
}

Status InterruptCount::run_pending_handlers() {
  const int before = interrupts_unhandled.load();
  Status handled = run_pending_signal_handlers();
  if (handled && counting_) interrupts_unhandled.fetch_sub(before);
  return handled;
}

}  // namespace vellorand
