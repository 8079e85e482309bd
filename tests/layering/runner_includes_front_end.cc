// Compiled as a runner source is: its own headers are within reach, the
// front end's are not, so this must fail on the second include.
#include "runner/types.h"
#include "cli.h"
