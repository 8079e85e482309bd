// The harness module, embedded at build time: its source text and the code
// object compiled from it, marshalled, with the bytecode magic of the
// interpreter that compiled it.
#pragma once

#include <cstddef>

namespace vellorand::harness {
extern const char kHarnessText[];
extern const unsigned char kHarnessCode[];
extern const std::size_t kHarnessCodeSize;
extern const long kHarnessMagic;
}  // namespace vellorand::harness
