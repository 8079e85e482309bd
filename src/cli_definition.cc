#include "cli_definition.h"

#include <string>

namespace vellorand::cli {
namespace {

constexpr std::string_view kKeywordHelp =
    "Only run tests which match the given substring expression";
constexpr std::string_view kMarkexprHelp =
    "Only run tests matching given mark expression";
constexpr std::string_view kIgnoreHelp = "Ignore path during collection";
constexpr std::string_view kIgnoreGlobHelp =
    "Ignore path pattern during collection";

constexpr OptionDef kKeyword{Field::Keyword, 'k',         "keyword",
                             "KEYWORD",      Kind::Value, ValueType::Text,
                             kKeywordHelp};
constexpr OptionDef kMarkexpr{Field::Markexpr, 'm',         "markexpr",
                              "MARKEXPR",      Kind::Value, ValueType::Text,
                              kMarkexprHelp};
constexpr OptionDef kMarkers{
    Field::Markers,          0, "markers", "", Kind::Flag, ValueType::None,
    "Show available markers"};
constexpr OptionDef kFixtures{
    Field::Fixtures,          0, "fixtures", "", Kind::Flag, ValueType::None,
    "Show available fixtures"};
constexpr OptionDef kFixturesPerTest{Field::FixturesPerTest,
                                     0,
                                     "fixtures-per-test",
                                     "",
                                     Kind::Flag,
                                     ValueType::None,
                                     "Show fixtures used by each test"};
constexpr OptionDef kIgnore{
    Field::Ignore,   0,          "ignore", "PATH", Kind::Repeated,
    ValueType::Text, kIgnoreHelp};
constexpr OptionDef kIgnoreGlob{Field::IgnoreGlob, 0,
                                "ignore-glob",     "PATTERN",
                                Kind::Repeated,    ValueType::Text,
                                kIgnoreGlobHelp};
constexpr OptionDef kHelp{Field::Help,     'h',         "help", "", Kind::Help,
                          ValueType::None, "Print help"};
constexpr OptionDef kVersionOption{
    Field::Version, 'V', "version", "", Kind::Version, ValueType::None,
    "Print version"};

constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace

const CommandDef& top_command() {
  static const CommandDef def{
      "",
      "Run Python test suites",
      {
          kKeyword,
          kMarkexpr,
          {Field::Jobs, 'j', "jobs", "JOBS", Kind::Value, ValueType::Number,
           "Number of workers for parallel execution"},
          {Field::Exitfirst, 'x', "exitfirst", "", Kind::Flag, ValueType::None,
           "Exit instantly on first error or failed test"},
          {Field::Maxfail, 0, "maxfail", "MAXFAIL", Kind::Value,
           ValueType::Number, "Exit after first num failures or errors"},
          {Field::Strict, 0, "strict", "", Kind::Flag, ValueType::None,
           "Enabled strict option"},
          {Field::StrictMarkers, 0, "strict-markers", "", Kind::Flag,
           ValueType::None, "Enabled strict-markers option"},
          {Field::StrictConfig, 0, "strict-config", "", Kind::Flag,
           ValueType::None, "Enabled strict-config option"},
          {Field::Capture, 0, "capture", "CAPTURE", Kind::Value,
           ValueType::Capture, "Per-test capturing method: fd|sys|no|tee-sys"},
          {Field::CaptureNo, 's', "capture-no", "", Kind::Flag, ValueType::None,
           "Shortcut for --capture=no"},
          {Field::CollectOnly, 0, "collect-only", "", Kind::Flag,
           ValueType::None, "Only collect tests, don't execute them"},
          kMarkers,
          kFixtures,
          kFixturesPerTest,
          {Field::Json, 0, "json", "", Kind::Flag, ValueType::None,
           "Output run results as JSON"},
          kIgnore,
          kIgnoreGlob,
          {Field::Quiet, 'q', "quiet", "", Kind::Counted, ValueType::None,
           "Decrease verbosity"},
          {Field::Verbose, 'v', "verbose", "", Kind::Counted, ValueType::None,
           "Increase verbosity"},
          kHelp,
          kVersionOption,
      },
      "[PATH]",
      "",
      "[default: .]",
      {"list", "help"},
  };
  return def;
}

const CommandDef& list_command() {
  static const CommandDef def{
      "list",
      "List discovered Python tests",
      {
          kKeyword,
          kMarkexpr,
          kMarkers,
          kFixtures,
          kFixturesPerTest,
          {Field::Json, 0, "json", "", Kind::Flag, ValueType::None,
           "Output discovered tests as JSON"},
          kIgnore,
          kIgnoreGlob,
          kHelp,
      },
      "[PATH]",
      "",
      "[default: .]",
      {},
  };
  return def;
}

const CommandDef& help_command() {
  static const CommandDef def{
      "help",
      kHelpAbout,
      {},
      "[COMMAND]...",
      "Print help for the subcommand(s)",
      "",
      {},
  };
  return def;
}

const CommandDef* find_subcommand(const CommandDef& parent,
                                  std::string_view name) {
  for (const std::string_view sub : parent.subcommands) {
    if (sub != name) continue;
    if (sub == list_command().name) return &list_command();
    if (sub == help_command().name) return &help_command();
  }
  return nullptr;
}

const OptionDef* find_long(const CommandDef& command, std::string_view name) {
  for (const OptionDef& option : command.options) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

const OptionDef* find_short(const CommandDef& command, char32_t letter) {
  for (const OptionDef& option : command.options) {
    if (option.short_name != 0 &&
        static_cast<char32_t>(option.short_name) == letter) {
      return &option;
    }
  }
  return nullptr;
}

Styled option_in_message(const OptionDef& option) {
  Styled out;
  out.literal("--").literal(option.long_name);
  if (option.takes_value()) {
    out.plain(" <").plain(option.value_name).plain(">");
  }
  if (option.kind == Kind::Counted) out.literal("...");
  return out;
}

Styled option_entry(const OptionDef& option) {
  Styled out;
  if (option.short_name != 0) {
    out.literal(std::string{'-', option.short_name}).plain(", ");
  } else {
    out.plain("    ");
  }
  return out.append(option_in_message(option));
}

Styled usage_start(const CommandDef& command, std::string_view program) {
  std::string name(program);
  if (!command.name.empty()) name.append(" ").append(command.name);
  Styled out;
  out.header("Usage:").plain(" ").literal(name);
  return out;
}

Styled usage_line(const CommandDef& command, std::string_view program) {
  Styled out = usage_start(command, program);
  if (!command.options.empty()) out.plain(" [OPTIONS]");
  out.plain(" ").plain(command.positional);
  if (!command.subcommands.empty()) out.plain(" [COMMAND]");
  return out;
}

}  // namespace vellorand::cli
