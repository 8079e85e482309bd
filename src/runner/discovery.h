// The collection driver.
#pragma once

#include <vector>

#include "runner/error.h"
#include "runner/types.h"

namespace vellorand {

// Walks `path`, asks the harness for each candidate file's tests, applies the
// ignore rules and the keyword and mark expressions, and sorts by full_name.
Result<std::vector<TestItem>> discover_tests(const Path& path,
                                             const RunConfig& config);

}  // namespace vellorand
