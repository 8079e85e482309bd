// Compiled as a runner source is: its own headers are within reach, the
// front end's are not, so this must fail on the second include. The forms
// that walk out of a directory are for test_runner_includes.py to find.
#include "runner/types.h"
#include "cli.h"
