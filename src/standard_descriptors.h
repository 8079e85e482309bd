// The process's standard descriptors, as the program finds them at start.
#pragma once

namespace vellorand {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, as
// daemons do. Started with one closed (`vellorand . >&-`), the first file
// that anything opens would take its number and receive what is meant for
// the standard stream: the report, the JSON document, an error line. Must
// run before anything opens a descriptor. Returns 0, or the errno of the
// failure when a closed one cannot be filled.
int fill_closed_standard_descriptors();

}  // namespace vellorand
