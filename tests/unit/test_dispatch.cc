// From a command line to the configuration, the action, the printed result
// and the exit status, with stand-in runner entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "dispatch.h"
#include "runner/json_writer.h"
#include "test_support.h"

namespace vellorand {
namespace {

// Puts the program name first, as a real command line has it; std::get throws if the parse gave
// anything other than a Cli.
cli::Cli parsed(std::vector<std::string> words) {
  words.insert(words.begin(), "vellorand");
  cli::ParseOutcome outcome = cli::parse(words);
  return std::get<cli::Cli>(std::move(outcome));
}

// cpus is what the count function returns: 6 unless a test passes another value.
Plan plan_for(std::vector<std::string> words,
              std::optional<std::uint64_t> cpus = 6) {
  return make_plan(parsed(std::move(words)), [cpus] { return cpus; });
}

// Precedence runs markers, fixtures, fixtures per test, then collect-only. Flags before "list"
// belong to the top command and are dropped, so "--markers list" is a plain listing.
TEST(Plan, ActionFollowsTheFirstFlagThatApplies) {
  const struct {
    std::vector<std::string> words;
    Action action;
  } cases[] = {
      {{}, Action::Run},
      {{"--markers", "--fixtures", "--collect-only"}, Action::Markers},
      {{"--fixtures-per-test", "--fixtures"}, Action::Fixtures},
      {{"--fixtures-per-test", "--collect-only"}, Action::FixturesPerTest},
      {{"--collect-only"}, Action::TestListing},
      {{"list"}, Action::TestListing},
      {{"--markers", "list"}, Action::TestListing},
      {{"list", "--fixtures", "--markers"}, Action::Markers},
      {{"list", "--fixtures-per-test"}, Action::FixturesPerTest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_for(c.words).action, c.action)
        << ::testing::PrintToString(c.words);
  }
}

TEST(Plan, RunConfigurationFromTheTopCommand) {
  // Both -qq and -vvv are kept: quiet is set and verbose counts three, while jobs comes from the
  // CPU count of 6.
  const Plan plan = plan_for({"tests",
                              "-k",
                              "a or b",
                              "-m",
                              "slow",
                              "-x",
                              "--maxfail",
                              "3",
                              "--ignore",
                              "t/x",
                              "--ignore",
                              "y",
                              "--ignore-glob",
                              "*_old.py",
                              "--capture",
                              "tee-sys",
                              "-qq",
                              "-vvv",
                              "--strict",
                              "--strict-markers",
                              "--strict-config",
                              "--json"});
  EXPECT_EQ(plan.path, Path("tests"));
  EXPECT_TRUE(plan.json);
  const RunConfig& c = plan.config;
  EXPECT_EQ(c.k_expr, "a or b");
  EXPECT_EQ(c.m_expr, "slow");
  EXPECT_TRUE(c.exitfirst);
  EXPECT_EQ(c.maxfail, 3u);
  EXPECT_EQ(c.jobs, 6u);
  EXPECT_EQ(c.ignore, (std::vector<Path>{"t/x", "y"}));
  EXPECT_EQ(c.ignore_glob, std::vector<std::string>{"*_old.py"});
  EXPECT_EQ(c.capture, CaptureMode::TeeSys);
  EXPECT_FALSE(c.collect_only);
  EXPECT_TRUE(c.quiet);
  EXPECT_EQ(c.verbose, 3);
  EXPECT_TRUE(c.strict && c.strict_markers && c.strict_config);

  // With no words, the path is the current directory and nothing optional is set.
  const Plan bare = plan_for({});
  EXPECT_EQ(bare.path, Path("."));
  EXPECT_FALSE(bare.json);
  EXPECT_FALSE(bare.config.k_expr || bare.config.m_expr || bare.config.maxfail);
  EXPECT_FALSE(bare.config.quiet);
  EXPECT_EQ(bare.config.capture, CaptureMode::No);
}

TEST(Plan, WorkerCount) {
  // Without -j the CPU count is used, or 1 if it is unknown; -j 0 and large values pass unchanged.
  EXPECT_EQ(plan_for({}, 6).config.jobs, 6u);
  EXPECT_EQ(plan_for({}, std::nullopt).config.jobs, 1u);
  EXPECT_EQ(plan_for({"-j", "0"}, 6).config.jobs, 0u);
  EXPECT_EQ(plan_for({"--jobs=100000"}, 6).config.jobs, 100000u);
  // An explicit -j, or the list command, must not ask for the CPU count.
  bool asked = false;
  const auto count = [&] {
    asked = true;
    return std::optional<std::uint64_t>(4);
  };
  (void)make_plan(parsed({"-j", "2"}), count);
  (void)make_plan(parsed({"list"}), count);
  EXPECT_FALSE(asked);
}

TEST(Plan, CaptureNoWinsInEitherOrder) {
  // -s gives no capture whether it comes before or after --capture.
  EXPECT_EQ(plan_for({"-s", "--capture", "fd"}).config.capture,
            CaptureMode::No);
  EXPECT_EQ(plan_for({"--capture", "fd", "-s"}).config.capture,
            CaptureMode::No);
  EXPECT_EQ(plan_for({"--capture=sys"}).config.capture, CaptureMode::Sys);
  EXPECT_EQ(plan_for({"--capture=fd"}).config.capture, CaptureMode::Fd);
}

TEST(Plan, ListUsesOnlyItsOwnValues) {
  // Everything before "list" is dropped: its path, -k, -x, -vv, -j, --json and --ignore. Only sub,
  // -m and the options after them count, and listing means collect-only with one job.
  const Plan plan =
      plan_for({"top", "-k", "ignored", "-x", "-vv", "-j", "5", "--json",
                "--ignore", "top_only", "list", "sub", "-m", "fast",
                "--ignore-glob", "g*", "--ignore", "i"});
  EXPECT_EQ(plan.path, Path("sub"));
  EXPECT_FALSE(plan.json);
  const RunConfig& c = plan.config;
  EXPECT_FALSE(c.k_expr);
  EXPECT_EQ(c.m_expr, "fast");
  EXPECT_FALSE(c.exitfirst);
  EXPECT_FALSE(c.maxfail);
  EXPECT_EQ(c.jobs, 1u);
  EXPECT_EQ(c.ignore, std::vector<Path>{"i"});
  EXPECT_EQ(c.ignore_glob, std::vector<std::string>{"g*"});
  EXPECT_EQ(c.capture, CaptureMode::No);
  EXPECT_TRUE(c.collect_only);
  EXPECT_FALSE(c.quiet);
  EXPECT_EQ(c.verbose, 0);

  // The path before "list" is dropped too, giving "."; --json and -k after it are kept.
  const Plan listed = plan_for({"tests", "list", "--json", "-k", "x"});
  EXPECT_EQ(listed.path, Path("."));
  EXPECT_TRUE(listed.json);
  EXPECT_EQ(listed.config.k_expr, "x");
}

using support::CapturedWriter;

// What one execute call leaves: its status and the text of both streams.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the plan for words against entries, capturing both streams.
Ran execute_with(const std::vector<std::string>& words,
                 const Entries& entries) {
  CapturedWriter out;
  CapturedWriter err;
  const int status =
      execute(plan_for(words), entries, out.writer(), err.writer());
  return {status, out.text(), err.text()};
}

template <class T>
auto answer(T value) {
  // An entry that ignores its arguments and always answers value.
  return [value](const Path&, const RunConfig&) -> Result<T> { return value; };
}

// Two tests in one file; the second fails with a two-line traceback when second_passes is false,
// and it carries the mark slow either way.
TestSummary summary_with(bool second_passes) {
  return support::summary_of(
      {support::result("t/test_a.py", "test_one", true),
       support::result("t/test_a.py", "test_two", second_passes,
                       second_passes ? "" : "Traceback\nAssertionError\n",
                       {"slow"})});
}

Entries with_run(Result<TestSummary> result) {
  Entries e;
  // Only run_tests is set, and it answers result on every call.
  e.run_tests = [result](const Path&, RunConfig) { return result; };
  return e;
}

TEST(Execute, ListingsAsText) {
  Entries e;
  e.list_markers = answer(std::vector<std::string>{"db", "slow"});
  e.list_fixtures = answer(std::vector<std::string>{});
  e.list_fixtures_per_test = answer(std::vector<FixtureUsage>{
      {"test_a", {"tmp_path", "capsys"}}, {"TestK.test_b", {}}});
  e.discover_tests = answer(std::vector<TestItem>{
      {"t/test_a.py", "test_a", "test_a", {}, {}},
      {"t/caf\xe9.py", "test_b[0]", "test_b[0]", {}, {}}});
  // An empty fixture list prints nothing, and a test with no fixtures keeps its "name: " line. The
  // byte 0xE9, which is not valid UTF-8 on its own, is printed as the replacement character.
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"--markers"}, "db\nslow\n"},
      {{"--fixtures"}, ""},
      {{"list", "--fixtures-per-test", "t/test_a.py"},
       "test_a: tmp_path, capsys\nTestK.test_b: \n"},
      {{"--collect-only"},
       "t/test_a.py:test_a\nt/caf\xef\xbf\xbd.py:test_b[0]\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = execute_with(c.words, e);
    EXPECT_EQ(ran.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
  }
}

TEST(Execute, ListingsAsJson) {
  Entries e;
  e.list_fixtures = answer(std::vector<std::string>{});
  e.list_markers = answer(std::vector<std::string>{"slow"});
  e.discover_tests = answer(
      std::vector<TestItem>{{"t/caf\xe9.py", "test_b", "test_b", {}, {}}});
  Ran ran = execute_with({"list", "--fixtures", "--json"}, e);
  // JSON lists are indented by two spaces and end with a newline; an empty one is "[]".
  EXPECT_EQ(ran.out, "[]\n");
  EXPECT_EQ(ran.status, 0);
  ran = execute_with({"list", "--markers", "--json"}, e);
  EXPECT_EQ(ran.out, "[\n  \"slow\"\n]\n");
  // A path that JSON cannot carry: nothing on standard output.
  ran = execute_with({"list", "--json"}, e);
  // The path that the text listing printed is refused as JSON, with status 1.
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: path contains invalid UTF-8 characters\n");
  EXPECT_EQ(ran.status, 1);
}

TEST(Execute, EntryGetsThePathAndConfiguration) {
  Entries e;
  Path seen_path;
  RunConfig seen_config;
  // Captures what the entry receives, which must be the plan's path and values.
  e.run_tests = [&](const Path& path, RunConfig config) -> Result<TestSummary> {
    seen_path = path;
    seen_config = std::move(config);
    return TestSummary{};
  };
  const Ran ran = execute_with({"some/dir", "-k", "x", "-j", "3"}, e);
  EXPECT_EQ(seen_path, Path("some/dir"));
  EXPECT_EQ(seen_config.k_expr, "x");
  EXPECT_EQ(seen_config.jobs, 3u);
  // An empty summary prints only a blank line and the counts.
  EXPECT_EQ(ran.out, "\nSummary: 0 passed, 0 failed\n");
  EXPECT_EQ(ran.status, 0);
}

TEST(Execute, RunStatusFollowsFailedTests) {
  Ran ran = execute_with({}, with_run(summary_with(true)));
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "ok t/test_a.py:test_one\nok t/test_a.py:test_two\n\n"
            "Summary: 2 passed, 0 failed\n");

  // A failed test: the whole report, no error line, status 1.
  ran = execute_with({}, with_run(summary_with(false)));
  // The traceback is printed as given under the FAILED line, and one more blank line follows it
  // before the usual blank line and the summary.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out,
            "ok t/test_a.py:test_one\nFAILED t/test_a.py:test_two\n"
            "Traceback\nAssertionError\n\n\nSummary: 1 passed, 1 failed\n");

  ran = execute_with({"--json"}, with_run(summary_with(false)));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "");
  // With --json the output is exactly to_json of the summary plus a newline, with the same status.
  EXPECT_EQ(ran.out, *to_json(summary_with(false)) + "\n");

  // The status is 1 only when some test failed, and an empty run gives 0.
  EXPECT_EQ(run_exit_status(TestSummary{}), 0);
  EXPECT_EQ(run_exit_status(summary_with(true)), 0);
  EXPECT_EQ(run_exit_status(summary_with(false)), 1);
}

TEST(Execute, EntryErrorWithItsCausesAndBacktrace) {
  // An error whose cause has a cause of its own; the repeated message is printed at each level.
  const Error pool(
      "Resource temporarily unavailable (os error 11)",
      Error("Resource temporarily unavailable (os error 11)", Error("deeper")));
  Error raised("ModuleNotFoundError: No module named 'x'");
  raised.backtrace =
      "Traceback (most recent call last):\n"
      "  File \"t/test_a.py\", line 1, in <module>\n"
      "    import x\n"
      "ModuleNotFoundError: No module named 'x'";
  Error both = pool;
  both.backtrace = "  File \"t/conftest.py\", line 2, in <module>";
  // Causes are listed in order, each indented four spaces under "Caused by:", and a backtrace goes
  // under "Stack backtrace:" with a newline added at its end.
  const struct {
    Error error;
    std::string err;
  } cases[] = {
      {Error("ModuleNotFoundError: No module named 'x'"),
       "Error: ModuleNotFoundError: No module named 'x'\n"},
      {pool,
       "Error: Resource temporarily unavailable (os error 11)\n"
       "\n"
       "Caused by:\n"
       "    Resource temporarily unavailable (os error 11)\n"
       "    deeper\n"},
      {raised,
       "Error: ModuleNotFoundError: No module named 'x'\n"
       "\n"
       "Stack backtrace:\n"
       "Traceback (most recent call last):\n"
       "  File \"t/test_a.py\", line 1, in <module>\n"
       "    import x\n"
       "ModuleNotFoundError: No module named 'x'\n"},
      // Where the error came from follows its causes.
      {both,
       "Error: Resource temporarily unavailable (os error 11)\n"
       "\n"
       "Caused by:\n"
       "    Resource temporarily unavailable (os error 11)\n"
       "    deeper\n"
       "\n"
       "Stack backtrace:\n"
       "  File \"t/conftest.py\", line 2, in <module>\n"},
  };
  // Every entry error leaves standard output empty and gives status 1.
  for (const auto& c : cases) {
    const Ran ran = execute_with({}, with_run(c.error));
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status, 1);
  }
}

TEST(Execute, ClosedStandardOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, every write to fds[1] fails with a broken pipe.
  close(fds[0]);
  CapturedWriter err;
  int status = 0;
  {
    // Scoped so that the writer is gone before the write end is closed.
    FdWriter out(fds[1]);
    status = execute(
        plan_for({"--collect-only"}),
        [] {
          Entries e;
          e.discover_tests = answer(std::vector<TestItem>{
              {"t/test_a.py", "test_a", "test_a", {}, {}}});
          return e;
        }(),
        out, err.writer());
    // Nothing more goes out once a write has failed.
    EXPECT_TRUE(out.failed());
    out << "more";
    EXPECT_FALSE(out.flush());
  }
  close(fds[1]);
  // A failed write of the listing makes the status 1 and is reported on the error stream.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.text(),
            "Error: failed to write to standard output: Broken pipe "
            "(os error 32)\n");
  // The signal that the write raised was not left pending.
  sigset_t pending;
  // sigpending shows signals raised but not yet delivered, and SIGPIPE must not be among them.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace vellorand
