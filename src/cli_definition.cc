/*
 * Declares the top command, the list command and the help subcommand as function-local statics,
 * built once and then shared by address, along with the lookups and usage fragments that the
 * parser and help screens use. Options that both commands declare are constants copied into each
 * command's list, so both fill the same `Cli` fields. The order of `options` matters: the lookups
 * return the first match, and suggestions follow that order.
 */
#include "cli_definition.h"

#include <string>

namespace vellorand::cli {
namespace {

// The entries that both commands declare.
constexpr OptionDef kKeyword{
    .short_name = 'k',
    .long_name = "keyword",
    .value_name = "KEYWORD",
    .target = &Cli::keyword,
    .help = "Only run tests which match the given substring expression"};
constexpr OptionDef kMarkexpr{
    .short_name = 'm',
    .long_name = "markexpr",
    .value_name = "MARKEXPR",
    .target = &Cli::markexpr,
    .help = "Only run tests matching given mark expression"};
constexpr OptionDef kMarkers{.long_name = "markers",
                             .target = &Cli::markers,
                             .help = "Show available markers"};
constexpr OptionDef kFixtures{.long_name = "fixtures",
                              .target = &Cli::fixtures,
                              .help = "Show available fixtures"};
constexpr OptionDef kFixturesPerTest{.long_name = "fixtures-per-test",
                                     .target = &Cli::fixtures_per_test,
                                     .help = "Show fixtures used by each test"};
constexpr OptionDef kIgnore{.long_name = "ignore",
                            .value_name = "PATH",
                            .target = &Cli::ignore,
                            .help = "Ignore path during collection"};
constexpr OptionDef kIgnoreGlob{
    .long_name = "ignore-glob",
    .value_name = "PATTERN",
    .target = &Cli::ignore_glob,
    .help = "Ignore path pattern during collection"};
// Its target fills no field, so `act` ends the parse with a help screen instead of storing
// anything.
constexpr OptionDef kHelp{.short_name = 'h',
                          .long_name = "help",
                          .target = PrintHelp{},
                          .help = "Print help"};

}  // namespace

// The two subcommand names listed here are the only ones `find_subcommand` resolves from the top
// command.
const CommandDef& top_command() {
  static const CommandDef def{
      .about = "Run Python test suites",
      .options =
          {
              kKeyword,
              kMarkexpr,
              {.short_name = 'j',
               .long_name = "jobs",
               .value_name = "JOBS",
               .target = &Cli::jobs,
               .help = "Number of workers for parallel execution"},
              {.short_name = 'x',
               .long_name = "exitfirst",
               .target = &Cli::exitfirst,
               .help = "Exit instantly on first error or failed test"},
              {.long_name = "maxfail",
               .value_name = "MAXFAIL",
               .target = &Cli::maxfail,
               .help = "Exit after first num failures or errors"},
              {.long_name = "strict",
               .target = &Cli::strict,
               .help = "Enabled strict option"},
              {.long_name = "strict-markers",
               .target = &Cli::strict_markers,
               .help = "Enabled strict-markers option"},
              {.long_name = "strict-config",
               .target = &Cli::strict_config,
               .help = "Enabled strict-config option"},
              {.long_name = "capture",
               .value_name = "CAPTURE",
               .target = &Cli::capture,
               .help = "Per-test capturing method: fd|sys|no|tee-sys"},
              {.short_name = 's',
               .long_name = "capture-no",
               .target = &Cli::capture_no,
               .help = "Shortcut for --capture=no"},
              {.long_name = "collect-only",
               .target = &Cli::collect_only,
               .help = "Only collect tests, don't execute them"},
              kMarkers,
              kFixtures,
              kFixturesPerTest,
              {.long_name = "json",
               .target = &Cli::json,
               .help = "Output run results as JSON"},
              kIgnore,
              kIgnoreGlob,
              {.short_name = 'q',
               .long_name = "quiet",
               .target = &Cli::quiet,
               .help = "Decrease verbosity"},
              {.short_name = 'v',
               .long_name = "verbose",
               .target = &Cli::verbose,
               .help = "Increase verbosity"},
              kHelp,
              {.short_name = 'V',
               .long_name = "version",
               .target = PrintVersion{},
               .help = "Print version"},
          },
      .positional = "[PATH]",
      .positional_note = "[default: .]",
      .subcommands = {"list", "help"},
  };
  // A reference to a static, so the parser's address comparisons and its stored option pointers
  // stay valid for the whole process.
  return def;
}

// The listing subset of options, with no subcommands; its `json` entry fills the same field as the
// top one and differs only in help text.
const CommandDef& list_command() {
  static const CommandDef def{
      .name = "list",
      .about = "List discovered Python tests",
      .options =
          {
              kKeyword,
              kMarkexpr,
              kMarkers,
              kFixtures,
              kFixturesPerTest,
              {.long_name = "json",
               .target = &Cli::json,
               .help = "Output discovered tests as JSON"},
              kIgnore,
              kIgnoreGlob,
              kHelp,
          },
      .positional = "[PATH]",
      .positional_note = "[default: .]",
  };
  return def;
}

// Has no options, so its usage line lacks "[OPTIONS]"; the parser never reads its words as options
// but walks them as subcommand names.
const CommandDef& help_command() {
  static const CommandDef def{
      .name = "help",
      .about = "Print this message or the help of the given subcommand(s)",
      .positional = "[COMMAND]...",
      .positional_help = "Print help for the subcommand(s)",
  };
  return def;
}

// Only names listed in `parent.subcommands` match, so "help" is not found inside `list`. A match
// is then turned into its definition by comparing it with each known command's name.
const CommandDef* find_subcommand(const CommandDef& parent,
                                  std::string_view name) {
  for (const std::string_view sub : parent.subcommands) {
    if (sub != name) continue;
    if (sub == list_command().name) return &list_command();
    if (sub == help_command().name) return &help_command();
  }
  return nullptr;
}

// Linear search by exact name; every declared option has a long name, so an empty name matches
// none.
const OptionDef* find_long(const CommandDef& command, std::string_view name) {
  for (const OptionDef& option : command.options) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

// A `short_name` of 0 means there is no short form, so it is skipped and cannot match a decoded
// NUL.
const OptionDef* find_short(const CommandDef& command, char32_t letter) {
  for (const OptionDef& option : command.options) {
    if (option.short_name != 0 &&
        static_cast<char32_t>(option.short_name) == letter) {
      return &option;
    }
  }
  return nullptr;
}

// Repeated options such as "--ignore <PATH>" get no "..."; only counted ones do, as in
// "--verbose...".
Styled option_in_message(const OptionDef& option) {
  Styled out;
  out.literal("--").literal(option.long_name);
  if (option.takes_value()) {
    out.plain(" <").plain(option.value_name).plain(">");
  }
  if (option.kind() == Kind::Counted) out.literal("...");
  return out;
}

Styled option_entry(const OptionDef& option) {
  Styled out;
  // Four spaces take the width of "-k, ", so long names line up in help rows: "-s, --capture-no"
  // above "    --strict".
  if (option.short_name != 0) {
    out.literal(std::string{'-', option.short_name}).plain(", ");
  } else {
    out.plain("    ");
  }
  return out.append(option_in_message(option));
}

// The top command has no name, so only the program appears: "Usage: vellorand" against "Usage:
// vellorand list".
Styled usage_start(const CommandDef& command, std::string_view program) {
  std::string name(program);
  if (!command.name.empty()) name.append(" ").append(command.name);
  Styled out;
  out.header("Usage:").plain(" ").literal(name);
  return out;
}

// With program "vellorand": the top command gives "Usage: vellorand [OPTIONS] [PATH] [COMMAND]",
// list gives "Usage: vellorand list [OPTIONS] [PATH]", and help gives "Usage: vellorand help
// [COMMAND]...".
Styled usage_line(const CommandDef& command, std::string_view program) {
  Styled out = usage_start(command, program);
  if (!command.options.empty()) out.plain(" [OPTIONS]");
  out.plain(" ").plain(command.positional);
  if (!command.subcommands.empty()) out.plain(" [COMMAND]");
  return out;
}

}  // namespace vellorand::cli
