// Signal dispositions around the embedded interpreter: what the process
// ignores from its start.
#pragma once

namespace vellorand {

// Whether the process ignores `signal` at present.
bool signal_ignored(int signal);

// Ignores SIGPIPE and SIGXFSZ, as every interpreter does when it starts: a
// write to a closed pipe or socket, or past the file-size limit, then fails
// with an error that the code can handle instead of ending the process.
// Child processes that Python code starts get the default actions back.
void ignore_write_signals();

}  // namespace vellorand
