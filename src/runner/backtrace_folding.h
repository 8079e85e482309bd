// The runner's own frames in a traceback, folded: what remains of the
// "Stack backtrace:" block is the user's code.
#pragma once

#include <string>
#include <vector>

namespace vellorand::py {

// Joins a traceback given as the traceback module formats it (one element
// per frame, with its source lines; headers, "[Previous line repeated N
// more times]" lines and the exception's own lines between them), with each
// run of the harness's frames ("vellorand_helper.py"), and of the import
// machinery's frames that the harness calls to run a file, made one line:
// "  (N frames of vellorand)". A part of the traceback that has no other
// frame keeps its innermost frame as it is after that line.
std::string fold_runner_frames(const std::vector<std::string>& elements);

}  // namespace vellorand::py
