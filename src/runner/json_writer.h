// The records' JSON forms: pretty-printed, built whole in memory.
#pragma once

#include <string>
#include <vector>

#include "runner/error.h"
#include "runner/types.h"

namespace vellorand {

// Pretty JSON forms, without the trailing newline. Fail with
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<std::string> to_json(const std::vector<TestItem>& items);
Result<std::string> to_json(const std::vector<FixtureUsage>& usages);
Result<std::string> to_json(const TestSummary& summary);
Result<std::string> to_json(const std::vector<std::string>& texts);

}  // namespace vellorand
