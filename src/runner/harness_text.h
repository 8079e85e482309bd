// The harness module's source, embedded at build time.
#pragma once

namespace vellorand::harness {
extern const char kHarnessText[];
}  // namespace vellorand::harness
