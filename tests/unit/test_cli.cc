// The command-line parser: what each command line gives, and every usage
// error as the command prints it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "cli_definition.h"
#include "help.h"

namespace vellorand::cli {
namespace {

using Words = std::vector<std::string>;

// What the version screen prints, with the version the build defines.
const std::string kVersionScreen =
    "vellorand " + std::string(kProjectVersion) + "\n";

// Every parse gets a program word first, as argv[0] would be. Its last component is what the usage
// lines name, so every usage line here reads "vellorand".
Words command_line(const Words& words) {
  Words args{"/usr/local/bin/vellorand"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

// Brackets and commas with no spaces: {"x","z"} gives "[x,z]". It is only called for non-empty
// lists.
std::string joined(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += (i ? "," : "") + texts[i];
  }
  return out + "]";
}

// The fields that differ from their defaults, in declaration order.
std::string describe(const Cli& cli) {
  // Entries join in the order they are added: the subcommand's block first, then the top-level
  // fields. A Cli with every field at its default describes as "".
  std::vector<std::string> parts;
  const auto add = [&](bool present, const std::string& text) {
    if (present) parts.push_back(text);
  };
  // std::get throws bad_variant_access if the command holds another alternative. The test then
  // fails instead of describing the wrong thing.
  if (cli.command) {
    const List& list = std::get<List>(*cli.command);
    std::vector<std::string> inner;
    const auto add_inner = [&](bool present, const std::string& text) {
      if (present) inner.push_back(text);
    };
    // Only a path other than the default "." is shown, so an explicit "." is indistinguishable
    // from none.
    add_inner(list.path != ".", "path=" + list.path);
    // Presence, not emptiness, decides. "--keyword=" gives "keyword=" while no -k gives nothing.
    add_inner(list.keyword.has_value(), "keyword=" + list.keyword.value_or(""));
    add_inner(list.markexpr.has_value(),
              "markexpr=" + list.markexpr.value_or(""));
    add_inner(list.markers, "markers");
    add_inner(list.fixtures, "fixtures");
    add_inner(list.fixtures_per_test, "fixtures_per_test");
    add_inner(list.json, "json");
    add_inner(!list.ignore.empty(), "ignore=" + joined(list.ignore));
    add_inner(!list.ignore_glob.empty(),
              "ignore_glob=" + joined(list.ignore_glob));
    std::string text = "list{";
    for (std::size_t i = 0; i < inner.size(); ++i) {
      text += (i ? " " : "") + inner[i];
    }
    parts.push_back(text + "}");
  }
  add(cli.path != ".", "path=" + cli.path);
  add(cli.keyword.has_value(), "keyword=" + cli.keyword.value_or(""));
  add(cli.markexpr.has_value(), "markexpr=" + cli.markexpr.value_or(""));
  // The case "18446744073709551615" expects that text back unchanged through std::to_string.
  add(cli.jobs.has_value(), "jobs=" + std::to_string(cli.jobs.value_or(0)));
  add(cli.exitfirst, "exitfirst");
  add(cli.maxfail.has_value(),
      "maxfail=" + std::to_string(cli.maxfail.value_or(0)));
  add(cli.strict, "strict");
  add(cli.strict_markers, "strict_markers");
  add(cli.strict_config, "strict_config");
  // The name printed is the enumerator's, e.g. "tee-sys" gives TeeSys. The No fallback never
  // shows, because add drops absent values.
  add(cli.capture.has_value(),
      "capture=" + std::string(capture_mode_name(
                       cli.capture.value_or(CaptureMode::No))));
  add(cli.capture_no, "capture_no");
  add(cli.collect_only, "collect_only");
  add(cli.markers, "markers");
  add(cli.fixtures, "fixtures");
  add(cli.fixtures_per_test, "fixtures_per_test");
  add(cli.json, "json");
  add(!cli.ignore.empty(), "ignore=" + joined(cli.ignore));
  add(!cli.ignore_glob.empty(), "ignore_glob=" + joined(cli.ignore_glob));
  // quiet and verbose are counts. The 300 "-v" case expects 255.
  add(cli.quiet != 0, "quiet=" + std::to_string(cli.quiet));
  add(cli.verbose != 0, "verbose=" + std::to_string(cli.verbose));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += (i ? " " : "") + parts[i];
  }
  return text;
}

struct ParseCase {
  Words words;
  std::string expected;
};

// Options before "list" stay on the top-level Cli, and those after it go into the List. "-k a -v
// list -k b --json" keeps keyword=a and verbose=1 above and puts keyword=b and json inside.
TEST(CliParse, ValuesOfEachCommandLine) {
  // 300 repetitions, far past 255, to show where the count stops.
  Words many_v(300, "-v");
  // A word is read as a subcommand only in a path position and not after "--". "tests list" takes
  // a path and then the subcommand. "list help" takes "help" as list's path.
  const std::vector<ParseCase> cases = {
      {{}, ""},
      // Subcommands, and words that only look like one.
      {{"list"}, "list{}"},
      {{"tests", "list"}, "list{} path=tests"},
      {{"list", "tests"}, "list{path=tests}"},
      {{"--", "list"}, "path=list"},
      {{"./list"}, "path=./list"},
      {{"list", "help"}, "list{path=help}"},
      {{"-k", "list"}, "keyword=list"},
      {{"lst"}, "path=lst"},
      {{"-"}, "path=-"},
      {{"--", "-x"}, "path=-x"},
      {{"list", "--", "list"}, "list{path=list}"},
      {{"-k", "a", "-v", "list", "-k", "b", "--json"},
       "list{keyword=b json} keyword=a verbose=1"},
      {{"list", "-k", "a", "-m", "b", "--markers", "--fixtures",
        "--fixtures-per-test", "--json", "--ignore", "x", "--ignore-glob", "y",
        "--ignore=z", "p"},
       "list{path=p keyword=a markexpr=b markers fixtures fixtures_per_test "
       "json ignore=[x,z] ignore_glob=[y]}"},
      // Counted flags.
      {{"-vvv"}, "verbose=3"},
      {{"-v", "-v", "--verbose"}, "verbose=3"},
      {many_v, "verbose=255"},
      {{"-qv"}, "quiet=1 verbose=1"},
      // Numbers.
      {{"--jobs", "0"}, "jobs=0"},
      {{"--jobs", "+8"}, "jobs=8"},
      {{"-j=4"}, "jobs=4"},
      {{"-j4"}, "jobs=4"},
      {{"--jobs", "18446744073709551615"}, "jobs=18446744073709551615"},
      {{"--maxfail=007"}, "maxfail=7"},
      // Capture values, and -s beside them (the plan resolves the two).
      {{"--capture", "sys"}, "capture=Sys"},
      {{"--capture=tee-sys"}, "capture=TeeSys"},
      {{"-s", "--capture", "fd"}, "capture=Fd capture_no"},
      // Every way of giving a value.
      {{"-kEXPR"}, "keyword=EXPR"},
      {{"-k=EXPR"}, "keyword=EXPR"},
      {{"-k", "EXPR"}, "keyword=EXPR"},
      {{"--keyword", "EXPR"}, "keyword=EXPR"},
      {{"--keyword=EXPR"}, "keyword=EXPR"},
      {{"-xkEXPR"}, "keyword=EXPR exitfirst"},
      {{"-kx=y"}, "keyword=x=y"},
      {{"--keyword=-x"}, "keyword=-x"},
      {{"--keyword="}, "keyword="},
      {{"-k", ""}, "keyword="},
      {{"-k", "-"}, "keyword=-"},
      {{"-m", "slow and not fast"}, "markexpr=slow and not fast"},
      {{"--ignore", "a", "b"}, "path=b ignore=[a]"},
      {{"--ignore", "a", "--ignore", "b"}, "ignore=[a,b]"},
      {{"-k", "caf\xc3\xa9"}, "keyword=caf\xc3\xa9"},
      // The remaining flags.
      {{"--maxfail", "3", "--strict", "--strict-markers", "--strict-config",
        "--collect-only", "--markers", "--fixtures", "--fixtures-per-test",
        "--json", "--ignore-glob", "*.py", "-x", "-s", "-q"},
       "exitfirst maxfail=3 strict strict_markers strict_config capture_no "
       "collect_only markers fixtures fixtures_per_test json "
       "ignore_glob=[*.py] quiet=1"},
  };
  for (const ParseCase& c : cases) {
    // Each case is parsed as a full command line.
    const ParseOutcome outcome = parse(command_line(c.words));
    const Cli* cli = std::get_if<Cli>(&outcome);
    // An Exit where a Cli was expected records its message and moves on, so one bad case does not
    // hide the rest.
    if (cli == nullptr) {
      ADD_FAILURE() << "no Cli for " << ::testing::PrintToString(c.words)
                    << ":\n"
                    << std::get<Exit>(outcome).message.text();
      continue;
    }
    EXPECT_EQ(describe(*cli), c.expected) << ::testing::PrintToString(c.words);
  }
}

// A usage line ends every message that shows one. Where options given so far would help, the
// expected usage line lists them instead, with their placeholders.
const std::string kTopUsage = "Usage: vellorand [OPTIONS] [PATH] [COMMAND]";
const std::string kListUsage = "Usage: vellorand list [OPTIONS] [PATH]";
// Every usage error here ends with this hint.
const std::string kMore = "\n\nFor more information, try '--help'.\n";
// Capture errors list the accepted values, for a bad value and for a missing one alike.
const std::string kValues = "\n  [possible values: fd, sys, no, tee-sys]";

// For unexpected('--bogus', tip, kTopUsage): the error line, a blank line, the indented tip, a
// blank line, the usage line, then kMore.
std::string unexpected(const std::string& word, const std::string& tip,
                       const std::string& usage) {
  return "error: unexpected argument '" + word + "' found\n\n  tip: " + tip +
         "\n\n" + usage + kMore;
}

// Used when no similar option exists: pass_tip("-z") gives "to pass '-z' as a value, use '-- -z'".
std::string pass_tip(const std::string& word) {
  return "to pass '" + word + "' as a value, use '-- " + word + "'";
}

struct ErrorCase {
  Words words;
  std::string expected;
};

// In a cluster, the first unknown letter is named: "-xzq" names "-z". In "-x=1", the '=' after x
// is taken as a letter, so "-=" is named. After --jobs, "-1" reads as an option and not a value.
TEST(CliParse, UsageErrors) {
  // A value starting with "-", or "--" itself, is not taken as a value, so "-k -x" reports a
  // missing value. Capture values match case-sensitively: "Sys" gets a tip and "SYS" none. In
  // "99999999999999999999x", overflow is reported before the trailing letter.
  const std::vector<ErrorCase> cases = {
      // Unrecognised long options: a similar option, or the "--" tip; the
      // usage line shows the options given so far when it can help.
      {{"--jsn"},
       unexpected("--jsn", "a similar argument exists: '--json'",
                  "Usage: vellorand --json [PATH]")},
      {{"--verbos"},
       unexpected("--verbos", "a similar argument exists: '--verbose'",
                  "Usage: vellorand --verbose... [PATH]")},
      {{"tests", "-x", "--jsn"},
       unexpected("--jsn", "a similar argument exists: '--json'",
                  "Usage: vellorand --exitfirst --json <PATH>")},
      {{"--json", "--jsn"},
       unexpected("--jsn", "a similar argument exists: '--json'",
                  "Usage: vellorand --json [PATH]")},
      {{"--jsn=1"},
       unexpected("--jsn=1", "a similar argument exists: '--json'",
                  "Usage: vellorand --json [PATH]")},
      {{"--bogus"}, unexpected("--bogus", pass_tip("--bogus"), kTopUsage)},
      {{"tests", "--bogus"},
       unexpected("--bogus", pass_tip("--bogus"), "Usage: vellorand <PATH>")},
      {{"-x", "-k", "a", "--ignore", "b", "--ignore", "c", "--bogus"},
       unexpected("--bogus", pass_tip("--bogus"),
                  "Usage: vellorand --exitfirst --keyword <KEYWORD> "
                  "--ignore <PATH> [PATH]")},
      {{"-k", "--bogus"},
       unexpected("--bogus", pass_tip("--bogus"),
                  "Usage: vellorand --keyword <KEYWORD> [PATH]")},
      {{"list", "--jsn"},
       unexpected("--jsn", "a similar argument exists: '--json'",
                  "Usage: vellorand list --json [PATH]")},
      {{"-x", "list", "--version"},
       unexpected("--version", pass_tip("--version"), kListUsage)},
      {{"--hepl"},
       unexpected("--hepl", "a similar argument exists: '--help'",
                  "Usage: vellorand --help [PATH]")},
      // Unrecognised short options: the first unknown letter of a cluster.
      {{"-z"}, unexpected("-z", pass_tip("-z"), kTopUsage)},
      {{"-xzq"}, unexpected("-z", pass_tip("-z"), kTopUsage)},
      {{"--jobs", "-1"}, unexpected("-1", pass_tip("-1"), kTopUsage)},
      {{"list", "-V"}, unexpected("-V", pass_tip("-V"), kListUsage)},
      {{"-x=1"}, unexpected("-=", pass_tip("-="), kTopUsage)},
      // Further words.
      {{"tests", "lst"},
       "error: unrecognized subcommand 'lst'\n\n"
       "  tip: a similar subcommand exists: 'list'\n\n" +
           kTopUsage + kMore},
      {{"--", "tests", "hlep"},
       "error: unrecognized subcommand 'hlep'\n\n"
       "  tip: a similar subcommand exists: 'help'\n\n" +
           kTopUsage + kMore},
      {{"tests", "more"},
       "error: unexpected argument 'more' found\n\n" + kTopUsage + kMore},
      {{"list", "a", "lst"},
       "error: unexpected argument 'lst' found\n\n" + kListUsage + kMore},
      {{"tests", "--", "list"},
       unexpected("list",
                  "subcommand 'list' exists; to use it, remove the '--' "
                  "before it",
                  kTopUsage)},
      {{"--", "tests", "help"},
       unexpected("help",
                  "subcommand 'help' exists; to use it, remove the '--' "
                  "before it",
                  kTopUsage)},
      {{"list", "a", "--", "list"},
       "error: unexpected argument 'list' found\n\n" + kListUsage + kMore},
      // The help subcommand with a name that is no subcommand.
      {{"help", "nope"},
       "error: unrecognized subcommand 'nope'\n\n" + kTopUsage + kMore},
      {{"help", "list", "x"},
       "error: unrecognized subcommand 'x'\n\n" + kListUsage + kMore},
      {{"help", "help", "list"},
       "error: unrecognized subcommand 'list'\n\n"
       "Usage: vellorand help [COMMAND]..." +
           kMore},
      // Capture values.
      {{"--capture", "Sys"},
       "error: invalid value 'Sys' for '--capture <CAPTURE>'" + kValues +
           "\n\n  tip: a similar value exists: 'sys'" + kMore},
      {{"--capture", "SYS"},
       "error: invalid value 'SYS' for '--capture <CAPTURE>'" + kValues +
           kMore},
      {{"--capture", "fds"},
       "error: invalid value 'fds' for '--capture <CAPTURE>'" + kValues +
           "\n\n  tip: a similar value exists: 'fd'" + kMore},
      {{"--capture", "n\xff"},
       "error: invalid value 'n\xef\xbf\xbd' for '--capture <CAPTURE>'" +
           kValues + kMore},
      // Missing values.
      {{"-k"},
       "error: a value is required for '--keyword <KEYWORD>' but none was "
       "supplied" +
           kMore},
      {{"--keyword", "-x"},
       "error: a value is required for '--keyword <KEYWORD>' but none was "
       "supplied" +
           kMore},
      {{"-k", "--"},
       "error: a value is required for '--keyword <KEYWORD>' but none was "
       "supplied" +
           kMore},
      {{"-k", "-h"},
       "error: a value is required for '--keyword <KEYWORD>' but none was "
       "supplied" +
           kMore},
      {{"list", "--ignore-glob"},
       "error: a value is required for '--ignore-glob <PATTERN>' but none "
       "was supplied" +
           kMore},
      {{"--capture"},
       "error: a value is required for '--capture <CAPTURE>' but none was "
       "supplied" +
           kValues + kMore},
      {{"--capture="},
       "error: a value is required for '--capture <CAPTURE>' but none was "
       "supplied" +
           kValues + kMore},
      // Numbers: the first problem met, left to right.
      {{"--jobs", "abc", "-h"},
       "error: invalid value 'abc' for '--jobs <JOBS>': invalid digit found "
       "in string" +
           kMore},
      {{"--jobs="},
       "error: invalid value '' for '--jobs <JOBS>': cannot parse integer "
       "from empty string" +
           kMore},
      {{"--jobs", "4x"},
       "error: invalid value '4x' for '--jobs <JOBS>': invalid digit found "
       "in string" +
           kMore},
      {{"--jobs=-1"},
       "error: invalid value '-1' for '--jobs <JOBS>': invalid digit found "
       "in string" +
           kMore},
      {{"-j", "+"},
       "error: invalid value '+' for '--jobs <JOBS>': invalid digit found "
       "in string" +
           kMore},
      {{"--maxfail", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--maxfail "
       "<MAXFAIL>': number too large to fit in target type" +
           kMore},
      {{"--maxfail", "99999999999999999999x"},
       "error: invalid value '99999999999999999999x' for '--maxfail "
       "<MAXFAIL>': number too large to fit in target type" +
           kMore},
      {{"--jobs", "x", "list"},
       "error: invalid value 'x' for '--jobs <JOBS>': invalid digit found "
       "in string" +
           kMore},
      // Given twice.
      {{"-k", "a", "-k", "b"},
       "error: the argument '--keyword <KEYWORD>' cannot be used multiple "
       "times\n\n" +
           kTopUsage + kMore},
      {{"-x", "-x"},
       "error: the argument '--exitfirst' cannot be used multiple times\n\n" +
           kTopUsage + kMore},
      {{"-xx"},
       "error: the argument '--exitfirst' cannot be used multiple times\n\n" +
           kTopUsage + kMore},
      {{"--capture", "fd", "--capture=no"},
       "error: the argument '--capture <CAPTURE>' cannot be used multiple "
       "times\n\n" +
           kTopUsage + kMore},
      {{"list", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times\n\n" +
           kListUsage + kMore},
      // Values attached to flags.
      {{"--json=1"},
       "error: unexpected value '1' for '--json' found; no more were "
       "expected\n\n" +
           kTopUsage + kMore},
      {{"--quiet=2"},
       "error: unexpected value '2' for '--quiet...' found; no more were "
       "expected\n\n" +
           kTopUsage + kMore},
      {{"list", "--help="},
       "error: unexpected value '' for '--help' found; no more were "
       "expected\n\n" +
           kListUsage + kMore},
      // Text that is not UTF-8.
      {{"\xff"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n" +
           kTopUsage + kMore},
      {{"-k", "a\xff"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n" +
           kTopUsage + kMore},
      {{"--jobs=\xff"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n" +
           kTopUsage + kMore},
      {{"list", "--ignore", "x\xc3"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n" +
           kListUsage + kMore},
      // The first error ends the parse.
      {{"--bogus", "-h"},
       unexpected("--bogus", pass_tip("--bogus"), kTopUsage)},
  };
  // Every case must end in an Exit. A Cli instead is reported through describe, and the loop
  // continues.
  for (const ErrorCase& c : cases) {
    const ParseOutcome outcome = parse(command_line(c.words));
    const Exit* exit = std::get_if<Exit>(&outcome);
    if (exit == nullptr) {
      ADD_FAILURE() << "no error for " << ::testing::PrintToString(c.words)
                    << ": " << describe(std::get<Cli>(outcome));
      continue;
    }
    // The whole message is compared, so tips, usage lines and blank lines must match exactly.
    EXPECT_EQ(exit->message.text(), c.expected)
        << ::testing::PrintToString(c.words);
    // Every usage error exits with status 2 and writes to stderr.
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->to_stderr);
  }
}

// Help and version win over any error that comes later ("-h --bogus"), but not over one met first
// ("--bogus -h" among the usage errors). They exit with status 0 on stdout.
TEST(CliParse, HelpAndVersionRequests) {
  // The screens are built by help_screen itself, so these cases check which screen is chosen, not
  // its wording.
  const std::string top = help_screen(top_command(), "vellorand").text();
  const std::string list = help_screen(list_command(), "vellorand").text();
  const struct {
    Words words;
    std::string expected;
  } cases[] = {
      {{"-h"}, top},
      {{"--help"}, top},
      {{"-h", "--bogus"}, top},
      {{"-xh"}, top},
      {{"tests", "help"}, top},
      {{"help"}, top},
      {{"help", "list"}, list},
      {{"list", "-h"}, list},
      {{"-k", "a", "list", "--help"}, list},
      {{"-V"}, kVersionScreen},
      {{"--version", "--bogus"}, kVersionScreen},
  };
  // ASSERT stops at the first case that gives no Exit, as there would be no message to compare.
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse(command_line(c.words));
    const Exit* exit = std::get_if<Exit>(&outcome);
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.words);
    EXPECT_EQ(exit->message.text(), c.expected)
        << ::testing::PrintToString(c.words);
    EXPECT_EQ(exit->status, 0);
    EXPECT_FALSE(exit->to_stderr);
  }
  // Only the first line of the top screen is pinned here.
  EXPECT_EQ(top.substr(0, top.find('\n')), "Run Python test suites");
}

TEST(CliParse, HelpOfTheHelpSubcommand) {
  const ParseOutcome outcome = parse(command_line({"help", "help"}));
  ASSERT_TRUE(std::holds_alternative<Exit>(outcome));
  // "help help" prints the help subcommand's own screen, not the top one.
  EXPECT_EQ(std::get<Exit>(outcome).message.text(),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: vellorand help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// The name is the last path component, with a trailing slash ignored. Invalid UTF-8 in a directory
// does not matter. In the last component, it falls back to "vellorand", as an empty or absent
// argv[0] does.
TEST(CliParse, ProgramNameInUsageLines) {
  const struct {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"/opt/tools/vr", "vr"},      {"vr", "vr"},
      {"./bin/vr/", "vr"},          {"/opt/\xff/vr", "vr"},
      {"/opt/v\xffr", "vellorand"}, {"", "vellorand"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_name({c.argv0}), c.name) << c.argv0;
  }
  EXPECT_EQ(program_name({}), "vellorand");

  // The derived name reaches the usage line of a list error.
  const ParseOutcome outcome = parse({"/opt/tools/vr", "list", "-z"});
  const std::string err = std::get<Exit>(outcome).message.text();
  EXPECT_NE(err.find("\nUsage: vr list [OPTIONS] [PATH]\n"), std::string::npos)
      << err;
  // The version screen says "vellorand" whatever argv[0] is.
  const ParseOutcome version = parse({"/opt/tools/vr", "-V"});
  EXPECT_EQ(std::get<Exit>(version).message.text(), kVersionScreen);
}

}  // namespace
}  // namespace vellorand::cli
