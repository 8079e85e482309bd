// The declared commands: their options in declaration order, positionals,
// subcommands, and how options are written in help rows and messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.h"
#include "styled.h"
#include "version.h"

namespace vellorand::cli {

inline constexpr std::string_view kProgram = "vellorand";
inline constexpr std::string_view kVersion = kProjectVersion;

// The command-line values of the capture mode, in the order they are shown.
inline constexpr std::array<std::string_view, 4> kCaptureValues = {
    "fd", "sys", "no", "tee-sys"};

enum class Kind : std::uint8_t {
  Value,     // one value, at most once
  Flag,      // no value, at most once
  Repeated,  // one value per occurrence, collected in order
  Counted,   // no value, each occurrence adds one
  Help,
  Version,
};

enum class ValueType : std::uint8_t { None, Text, Number, Capture };

// The targets of the help and version entries, which fill no field.
struct PrintHelp {};
struct PrintVersion {};

// The field of `Cli` that an option's occurrences fill. The field's type
// gives the option's kind and the type of its value.
using Target =
    std::variant<std::optional<std::string> Cli::*,    // a text, once
                 std::optional<std::uint64_t> Cli::*,  // a count, once
                 std::optional<CaptureMode> Cli::*,    // a capture mode, once
                 bool Cli::*,                          // a flag
                 std::vector<std::string> Cli::*,      // texts, repeated
                 std::uint8_t Cli::*,                  // a counted flag
                 PrintHelp, PrintVersion>;

struct OptionDef {
  char short_name = 0;  // 0 when there is none
  std::string_view long_name;
  std::string_view value_name = {};  // empty for options without a value
  Target target;
  std::string_view help;

  constexpr Kind kind() const {
    if (holds<bool Cli::*>()) return Kind::Flag;
    if (holds<std::vector<std::string> Cli::*>()) return Kind::Repeated;
    if (holds<std::uint8_t Cli::*>()) return Kind::Counted;
    if (holds<PrintHelp>()) return Kind::Help;
    if (holds<PrintVersion>()) return Kind::Version;
    return Kind::Value;
  }
  constexpr ValueType type() const {
    if (holds<std::optional<std::string> Cli::*>() ||
        holds<std::vector<std::string> Cli::*>()) {
      return ValueType::Text;
    }
    if (holds<std::optional<std::uint64_t> Cli::*>()) return ValueType::Number;
    if (holds<std::optional<CaptureMode> Cli::*>()) return ValueType::Capture;
    return ValueType::None;
  }
  constexpr bool takes_value() const { return type() != ValueType::None; }
  constexpr bool once_only() const {
    return kind() == Kind::Value || kind() == Kind::Flag;
  }

 private:
  template <class T>
  constexpr bool holds() const {
    return std::holds_alternative<T>(target);
  }
};

struct CommandDef {
  std::string_view name = {};  // empty for the top command
  std::string_view about;
  std::vector<OptionDef> options = {};  // declared ones, then help, version
  std::string_view positional;          // as help rows write it: "[PATH]"
  std::string_view positional_help = {};
  std::string_view positional_note = {};  // "[default: .]"
  std::vector<std::string_view> subcommands = {};
};

const CommandDef& top_command();
const CommandDef& list_command();
// The help subcommand, whose only entry is the list of command names.
const CommandDef& help_command();

// The subcommand of `parent` called `name`, or null.
const CommandDef* find_subcommand(const CommandDef& parent,
                                  std::string_view name);
const OptionDef* find_long(const CommandDef& command, std::string_view name);
const OptionDef* find_short(const CommandDef& command, char32_t letter);

// "--keyword <KEYWORD>", "--json", "--quiet...": an option in messages and
// composed usage lines.
Styled option_in_message(const OptionDef& option);
// "-k, --keyword <KEYWORD>" or "    --strict": an option's help-row entry.
Styled option_entry(const OptionDef& option);
// "Usage: vellorand list": the start of every usage line of the command.
Styled usage_start(const CommandDef& command, std::string_view program);
// The command's own usage line, starting with "Usage:".
Styled usage_line(const CommandDef& command, std::string_view program);

}  // namespace vellorand::cli
