// When help screens and usage errors carry colour, and how they look then.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli.h"
#include "cli_definition.h"
#include "help.h"
#include "styled.h"

namespace vellorand::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Turns the map into the name-to-string lookup that colour_wanted takes. An unset name gives
// nullptr, so a variable set to the empty string differs from one not set, which several cases
// rely on.
bool wanted(const Env& env, bool terminal) {
  return colour_wanted(
      [&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      terminal);
}

// Without a terminal, only a non-empty CLICOLOR_FORCE gives colour. On a terminal, a TERM other
// than "dumb", or CLICOLOR or CI set even to empty, turns colour on, while CLICOLOR of "0" turns
// it off unless forced.
TEST(Colour, DecisionRules) {
  const struct {
    Env env;
    bool terminal;
    bool colour;
  } cases[] = {
      {{}, false, false},
      {{}, true, false},
      {{{"TERM", "xterm"}}, true, true},
      {{{"TERM", "xterm"}}, false, false},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "dumb"}, {"CLICOLOR", ""}}, true, true},
      {{{"CLICOLOR", "1"}}, true, true},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CI", ""}}, true, true},
      {{{"CI", "1"}}, false, false},
      // NO_COLOR counts only when not empty, and then beats everything.
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm"}},
       true,
       false},
      {{{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}, false, true},
      // Any non-empty CLICOLOR_FORCE forces, "0" included.
      {{{"CLICOLOR_FORCE", "0"}}, false, true},
      {{{"CLICOLOR_FORCE", ""}}, false, false},
      {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
  };
  // The cases have no names, so a failure prints the environment and whether it was a terminal.
  for (const auto& c : cases) {
    std::string env_text;
    for (const auto& [name, value] : c.env)
      env_text += name + "=" + value + " ";
    EXPECT_EQ(wanted(c.env, c.terminal), c.colour)
        << env_text << (c.terminal ? "(terminal)" : "(not a terminal)");
  }
}

// Each helper below wraps its text in escapes and ends with a reset, so a styled piece never
// carries its style into the next one.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string bold(std::string_view text) {
  return std::string(kBold) + std::string(text) + std::string(kReset);
}
// A header is bold and then underlined before its text, with a single reset after.
std::string header(std::string_view text) {
  return "\x1b[1m\x1b[4m" + std::string(text) + std::string(kReset);
}
std::string green(std::string_view text) {
  return "\x1b[32m" + std::string(text) + std::string(kReset);
}
std::string yellow(std::string_view text) {
  return "\x1b[33m" + std::string(text) + std::string(kReset);
}

// std::get throws if parse did not give an Exit, which fails the test. render(true) asks for the
// coloured form of the message.
std::string coloured_error(const std::vector<std::string>& words) {
  const ParseOutcome outcome = parse(words);
  return std::get<Exit>(outcome).message.render(true);
}

// The "error:" label is bold red, the word at fault is yellow, tips and accepted values are green,
// and flags and command names are bold.
TEST(Colour, UsageErrorStyles) {
  const std::string red_error = "\x1b[1m\x1b[31merror:" + std::string(kReset);
  const std::string more =
      "\n\nFor more information, try '" + bold("--help") + "'.\n";
  // The misspelt flag draws a tip with the close name. The usage line then names the given flags
  // in full instead of [OPTIONS].
  EXPECT_EQ(coloured_error({"vellorand", "-x", "--jsn"}),
            red_error + " unexpected argument '" + yellow("--jsn") +
                "' found\n\n  " + green("tip:") +
                " a similar argument exists: '" + green("--json") + "'\n\n" +
                header("Usage:") + " " + bold("vellorand") + " " +
                bold("--exitfirst") + " " + bold("--json") + " [PATH]" + more);
  EXPECT_EQ(coloured_error({"vellorand", "--capture", "fds"}),
            red_error + " invalid value '" + yellow("fds") + "' for '" +
                bold("--capture") + " <CAPTURE>'\n  [possible values: " +
                green("fd") + ", " + green("sys") + ", " + green("no") + ", " +
                green("tee-sys") + "]\n\n  " + green("tip:") +
                " a similar value exists: '" + green("fd") + "'" + more);
  // After the list command, a word starting with a dash draws a tip to pass it after "--".
  EXPECT_EQ(coloured_error({"vellorand", "list", "-v"}),
            red_error + " unexpected argument '" + yellow("-v") +
                "' found\n\n  " + green("tip:") + " to pass '" + yellow("-v") +
                "' as a value, use '" + bold("-- -v") + "'\n\n" +
                header("Usage:") + " " + bold("vellorand list") +
                " [OPTIONS] [PATH]" + more);
  // A counting flag, shown with "...", takes no value, so an attached "=1" is refused.
  EXPECT_EQ(coloured_error({"vellorand", "-vv", "--quiet=1"}),
            red_error + " unexpected value '" + yellow("1") + "' for '" +
                bold("--quiet...") + "' found; no more were expected\n\n" +
                header("Usage:") + " " + bold("vellorand") +
                " [OPTIONS] [PATH] [COMMAND]" + more);
}

// The help screen is checked in two ways: chosen lines must appear in the coloured text, and the
// text with its escapes removed must equal the plain screen.
TEST(Colour, HelpScreenStyles) {
  const std::string screen =
      help_screen(top_command(), "vellorand").render(true);
  const std::string expected_lines[] = {
      header("Usage:") + " " + bold("vellorand") +
          " [OPTIONS] [PATH] [COMMAND]\n",
      "\n" + header("Commands:") + "\n  " + bold("list") +
          "  List discovered Python tests\n",
      "\n" + header("Arguments:") + "\n  [PATH]  [default: .]\n",
      "\n  " + bold("-k") + ", " + bold("--keyword") +
          " <KEYWORD>      Only run tests which match",
      "\n      " + bold("--capture") +
          " <CAPTURE>      Per-test capturing method: fd|sys|no|tee-sys "
          "[possible values: fd, sys, no, tee-sys]\n",
      "\n  " + bold("-q") + ", " + bold("--quiet...") +
          "               Decrease verbosity\n",
      "\n  " + bold("-V") + ", " + bold("--version") +
          "                Print version\n",
  };
  // find is used rather than full equality, so the rest of the screen's layout is not pinned by
  // this test.
  for (const std::string& line : expected_lines) {
    EXPECT_NE(screen.find(line), std::string::npos) << line;
  }
  // Stripped of its escapes, the screen is the plain one.
  std::string stripped;
  // Every escape here starts with ESC and ends at its first 'm'. Jumping to that 'm' and letting
  // ++i step past it drops the whole escape.
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\x1b') {
      i = screen.find('m', i);
      continue;
    }
    stripped += screen[i];
  }
  // Matching the plain text shows that colour only adds escapes and changes no visible character
  // or spacing.
  EXPECT_EQ(stripped, help_screen(top_command(), "vellorand").text());
}

}  // namespace
}  // namespace vellorand::cli
