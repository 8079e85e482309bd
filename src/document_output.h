// Keeping standard output for a JSON document alone.
#pragma once

namespace vellorand {

// Sets descriptor 1 aside for the document: returns a private duplicate of
// it (closed on exec, at a number that test code does not reach by
// ordinary means) and points descriptor 1 itself at standard error, or at
// /dev/null when there is no standard error, for the rest of the process.
// Whatever else would have reached standard output (Python's sys.stdout,
// os.write(1, ...), child processes) then lands there instead of in front
// of the document. Must run before the interpreter starts, which binds
// sys.stdout to descriptor 1. Returns 1, and changes nothing, when there is
// no standard output to set aside.
int set_aside_standard_output();

}  // namespace vellorand
