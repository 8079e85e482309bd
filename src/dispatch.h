// From the parsed command line to one runner entry, its printed result and
// the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "runner/error.h"
#include "runner/fd_writer.h"
#include "runner/types.h"

namespace vellorand {

enum class Action : std::uint8_t {
  Markers,
  Fixtures,
  FixturesPerTest,
  TestListing,
  Run,
};

struct Plan {
  Path path;
  bool json = false;
  RunConfig config;
  Action action = Action::Run;
};

// The runner entries that the actions call.
struct Entries {
  std::function<Result<std::vector<std::string>>(const Path&, const RunConfig&)>
      list_markers;
  std::function<Result<std::vector<std::string>>(const Path&, const RunConfig&)>
      list_fixtures;
  std::function<Result<std::vector<FixtureUsage>>(const Path&,
                                                  const RunConfig&)>
      list_fixtures_per_test;
  std::function<Result<std::vector<TestItem>>(const Path&, const RunConfig&)>
      discover_tests;
  std::function<Result<TestSummary>(const Path&, RunConfig)> run_tests;

  // The runner core's own entries.
  static Entries runner();
};

using ProcessorCount = std::function<std::optional<std::uint64_t>()>;

// The path, output form, configuration and action of a command line.
// `processors` is asked only for a run's default worker count.
Plan make_plan(const cli::Cli& cli, const ProcessorCount& processors);

// A completed run ends with status 1 when any of its tests failed.
int run_exit_status(const TestSummary& summary);

// "Error: " and the error's text, then its causes under "Caused by:", its
// backtrace under "Stack backtrace:", and a line end.
std::string error_report(const Error& error);

// Calls the plan's entry and prints its result on `out`, or the error on
// `err`. Returns the exit status: 0, or 1 after an error, a failed test or
// a failed write to `out`.
int execute(Plan plan, const Entries& entries, FdWriter& out, FdWriter& err);

// The whole command: parse `args` (the first is the program's path), then
// plan and execute. With JSON output, standard output carries the document
// alone: everything else written to it goes to standard error. Returns the
// exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace vellorand
