/*
 * Turns a parsed command line into output and an exit status. `run_main` writes a parse `Exit`
 * directly. Otherwise `make_plan` picks the action and run settings, and `execute` calls the
 * matching entry from `Entries`, prints the result as text lines or JSON, and flushes standard
 * output last. Errors from an entry, from JSON conversion or from that final flush go to standard
 * error through `error_report` and give status 1; a run with failed tests also gives 1.
 */
#include "dispatch.h"

#include <unistd.h>

#include <utility>

#include "document_output.h"
#include "processors.h"
#include "runner/discovery.h"
#include "runner/execution.h"
#include "runner/json_writer.h"
#include "runner/listings.h"
#include "runner/os_error.h"
#include "styled.h"

namespace vellorand {
namespace {

// Builds one `Path` from each text, keeping their order.
std::vector<Path> as_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// Returns 1 so that callers can pass its result straight back as their status.
int fail(FdWriter& err, const Error& error) {
  err << error_report(error);
  err.flush();  // a failure to report is ignored; the status stays 1
  return 1;
}

// The document is not flushed here; `execute` flushes once and reports a failed write.
template <class T>
int print_json(FdWriter& out, FdWriter& err, const T& value) {
  Result<std::string> document = to_json(value);
  if (!document) return fail(err, document.error());
  out << *document << '\n';
  return 0;
}

void print_lines(FdWriter& out, const std::vector<std::string>& names) {
  for (const std::string& name : names) out << name << '\n';
}

// One line per test, with its fixtures joined by commas: "test_a: tmp_path, capsys".
void print_lines(FdWriter& out, const std::vector<FixtureUsage>& usages) {
  for (const FixtureUsage& usage : usages) {
    out << usage.test << ": ";
    bool first = true;
    for (const std::string& fixture : usage.fixtures) {
      if (!first) out << ", ";
      first = false;
      out << fixture;
    }
    out << '\n';
  }
}

// Each test is shown as its display path, a colon and its full name.
void print_lines(FdWriter& out, const std::vector<TestItem>& items) {
  for (const TestItem& item : items) {
    out << display_path(item.file) << ':' << item.full_name << '\n';
  }
}

// Prints a listing's result, or reports its error.
template <class T>
int print_listing(Result<T> result, bool json, FdWriter& out, FdWriter& err) {
  if (!result) return fail(err, result.error());
  if (json) return print_json(out, err, *result);
  print_lines(out, *result);
  return 0;
}

// A failed JSON conversion returns 1 before the failure count is looked at.
int print_run(Result<TestSummary> result, bool json, FdWriter& out,
              FdWriter& err) {
  if (!result) return fail(err, result.error());
  if (json) {
    if (const int status = print_json(out, err, *result); status != 0) {
      return status;
    }
  } else {
    result->print_summary(out);
  }
  return run_exit_status(*result);
}

}  // namespace

// The runner library's entry points; `execute` calls them only through this table.
Entries Entries::runner() {
  return Entries{
      .list_markers = vellorand::list_markers,
      .list_fixtures = vellorand::list_fixtures,
      .list_fixtures_per_test = vellorand::list_fixtures_per_test,
      .discover_tests = vellorand::discover_tests,
      .run_tests = vellorand::run_tests,
  };
}

Plan make_plan(const cli::Cli& cli, const ProcessorCount& processors) {
  // A `list` subcommand ignores every top-level option given before it, so the "-x" in "vellorand
  // -x list" has no effect. A listing always only collects, with one job and no capture.
  if (cli.command) {
    // A listing takes only the values given after `list`.
    const cli::List& list = std::get<cli::List>(*cli.command);
    return Plan{
        .path = list.path,
        .json = list.json,
        .config =
            {
                .k_expr = list.keyword,
                .m_expr = list.markexpr,
                .maxfail = std::nullopt,
                .jobs = 1,
                .ignore = as_paths(list.ignore),
                .ignore_glob = list.ignore_glob,
                .capture = CaptureMode::No,
                .collect_only = true,
            },
        .action = list.markers             ? Action::Markers
                  : list.fixtures          ? Action::Fixtures
                  : list.fixtures_per_test ? Action::FixturesPerTest
                                           : Action::TestListing,
    };
  }
  // When several listing flags are set, the first of markers, fixtures, fixtures-per-test and
  // collect-only decides; only with none of them does the suite run. "-s" overrides "--capture",
  // and with no job count the processor count is used, or 1 when that is unknown.
  return Plan{
      .path = cli.path,
      .json = cli.json,
      .config =
          {
              .k_expr = cli.keyword,
              .m_expr = cli.markexpr,
              .exitfirst = cli.exitfirst,
              .maxfail = cli.maxfail,
              .jobs = cli.jobs ? *cli.jobs : processors().value_or(1),
              .ignore = as_paths(cli.ignore),
              .ignore_glob = cli.ignore_glob,
              .capture = cli.capture_no || !cli.capture ? CaptureMode::No
                                                        : *cli.capture,
              .collect_only = cli.collect_only,
              .quiet = cli.quiet != 0,
              .verbose = cli.verbose,
              .strict = cli.strict,
              .strict_markers = cli.strict_markers,
              .strict_config = cli.strict_config,
          },
      .action = cli.markers             ? Action::Markers
                : cli.fixtures          ? Action::Fixtures
                : cli.fixtures_per_test ? Action::FixturesPerTest
                : cli.collect_only      ? Action::TestListing
                                        : Action::Run,
  };
}

// Only the failed count decides; a summary with no failures gives 0.
int run_exit_status(const TestSummary& summary) {
  return summary.failed == 0 ? 0 : 1;
}

// For a message "cannot read tests" caused by "permission denied", this gives "Error: cannot read
// tests", a blank line, "Caused by:" and "    permission denied", then a backtrace section when
// the backtrace is not empty, and always a final newline.
std::string error_report(const Error& error) {
  std::string text = "Error: " + error.message;
  if (error.cause) {
    text += "\n\nCaused by:";
    for (const Error* cause = error.cause.get(); cause != nullptr;
         cause = cause->cause.get()) {
      text += "\n    " + cause->message;
    }
  }
  if (!error.backtrace.empty()) {
    text += "\n\nStack backtrace:\n" + error.backtrace;
  }
  text += '\n';
  return text;
}

int execute(Plan plan, const Entries& entries, FdWriter& out, FdWriter& err) {
  const Path& path = plan.path;
  const RunConfig& config = plan.config;
  int status = 0;
  switch (plan.action) {
    case Action::Markers:
      status = print_listing(entries.list_markers(path, config), plan.json, out,
                             err);
      break;
    case Action::Fixtures:
      status = print_listing(entries.list_fixtures(path, config), plan.json,
                             out, err);
      break;
    case Action::FixturesPerTest:
      status = print_listing(entries.list_fixtures_per_test(path, config),
                             plan.json, out, err);
      break;
    case Action::TestListing:
      status = print_listing(entries.discover_tests(path, config), plan.json,
                             out, err);
      break;
    // Only the run takes ownership of the config, while listings borrow it; `path` stays valid
    // because it is a separate member.
    case Action::Run:
      status = print_run(entries.run_tests(path, std::move(plan.config)),
                         plan.json, out, err);
      break;
  }
  // A failed flush replaces the action's status with 1, even when the action itself succeeded.
  if (!out.flush()) {
    return fail(err, Error("failed to write to standard output: " +
                           os_error_text(out.error())));
  }
  return status;
}

int run_main(const std::vector<std::string>& args) {
  cli::ParseOutcome parsed = cli::parse(args);
  // Help, version and usage errors skip the writers entirely; colour is decided for the stream
  // that the message goes to.
  if (const cli::Exit* exit = std::get_if<cli::Exit>(&parsed)) {
    const int fd = exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO;
    // A screen or message that cannot be written changes nothing.
    (void)write_all(fd, exit->message.render(cli::colour_wanted_for(fd)));
    return exit->status;
  }
  Plan plan = make_plan(std::get<cli::Cli>(parsed), available_processors);
  FdWriter err(STDERR_FILENO);
  // Text output goes straight to standard output, where test code may also print.
  if (!plan.json) {
    return execute(std::move(plan), Entries::runner(), standard_output(), err);
  }
  // Set aside before the interpreter starts, so that nothing that tests,
  // hooks or their child processes print reaches the document's stream.
  // Test code can still close the copy; the document then goes nowhere
  // else, and the command ends with the failed write.
  FdWriter document = FdWriter::stowed(set_aside_standard_output());
  return execute(std::move(plan), Entries::runner(), document, err);
}

}  // namespace vellorand
