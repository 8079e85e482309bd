#include "runner/signals.h"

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

}  // namespace vellorand
