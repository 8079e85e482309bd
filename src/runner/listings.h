// The listings of markers, fixtures and fixtures per test.
#pragma once

#include <string>
#include <vector>

#include "runner/error.h"
#include "runner/types.h"

namespace vellorand {

// The distinct mark names of a collection, sorted by bytes.
Result<std::vector<std::string>> list_markers(const Path& path,
                                              const RunConfig& config);
// The fixtures that the file `path` offers, built-in ones included.
Result<std::vector<std::string>> list_fixtures(const Path& path,
                                               const RunConfig& config);
// The fixtures each test of the file `path` asks for.
Result<std::vector<FixtureUsage>> list_fixtures_per_test(
    const Path& path, const RunConfig& config);

}  // namespace vellorand
