// Signal dispositions around the embedded interpreter: what the process
// ignores from its start, and the Python-level handlers that only the main
// thread may run.
#pragma once

#include "runner/error.h"

namespace vellorand {

// Whether the process ignores `signal` at present.
bool signal_ignored(int signal);

// Ignores SIGPIPE and SIGXFSZ, as every interpreter does when it starts: a
// write to a closed pipe or socket, or past the file-size limit, then fails
// with an error that the code can handle instead of ending the process.
// Child processes that Python code starts get the default actions back.
void ignore_write_signals();

// Gives the interrupt signal its default action again, unless the process
// ignores it: the next interrupt then ends the process at once, whatever
// handler Python code installed for it.
void restore_default_interrupt();

// Runs the Python handlers of the signals that arrived since the last look,
// with the interpreter lock taken for it. The interpreter runs them only on
// the main thread, and only while that thread executes Python code; a main
// thread that waits for others has to ask. The error is what a handler
// raised. Call on the main thread, holding no lock.
Status run_pending_signal_handlers();

// While it lives, an interrupt that arrives before the Python handler of the
// one before it has run ends the process at once by the default action. A
// main thread that waits for others runs handlers only when it looks, and
// a test that keeps the interpreter lock may put that off for ever; so the
// interrupts are counted where they are received, and the handler that
// Python code installed (through the interpreter's own) still receives the
// first. Only where Python code installed one; one at a time.
class InterruptCount {
 public:
  InterruptCount();
  ~InterruptCount();
  InterruptCount(const InterruptCount&) = delete;
  InterruptCount& operator=(const InterruptCount&) = delete;

  // run_pending_signal_handlers(); unless a handler raised, the interrupts
  // that had arrived before are then handled, and the next one is a first
  // one again.
  Status run_pending_handlers();

 private:
  bool counting_ = false;
};

}  // namespace vellorand
