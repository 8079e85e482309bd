/*
 * Turns the process's argument words into a filled `Cli`, or into an `Exit` that ends the process
 * with a help screen, the version line or a usage error. `parse` builds one `Parser`, which walks
 * the words left to right with a single cursor, `next_`. Each command being read gets its own
 * `CommandState`, and meeting a subcommand hands every remaining word to a nested `read_words` for
 * that command. Each recognised option goes through `act`, which sets a flag, stores an attached
 * value through `take_value`, or leaves the option pending so that the next word becomes its
 * value. Every error is rendered into an `Exit` with status 2 and passed straight back up through
 * each caller.
 */
#include "cli.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "cli_definition.h"
#include "help.h"
#include "runner/utf8.h"
#include "similar.h"
#include "usage_error.h"

namespace vellorand::cli {
namespace {

using Stop = std::optional<Exit>;

// A count in decimal with an optional "+", or the reason it is not one.
std::variant<std::uint64_t, std::string_view> parse_count(
    std::string_view text) {
  // Leading zeros are accepted, and a lone "+" falls through to the digit error below. No minus
  // sign is accepted, so "--jobs=-3" reports an invalid digit.
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = UINT64_MAX;
  for (const char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (kMax - digit) / 10 rounded down, so the test
    // itself cannot overflow. For "18446744073709551615" the last step has value
    // 1844674407370955161 and digit 5, and the bound is 1844674407370955161, so it is accepted;
    // with a final 6 the bound drops to 1844674407370955160 and the text is rejected.
    if (value > (kMax - digit) / 10) {
      return "number too large to fit in target type";
    }
    value = value * 10 + digit;
  }
  return value;
}

// Exact, case-sensitive match against the four spellings; anything else, the empty text included,
// gives no mode.
std::optional<CaptureMode> capture_mode(std::string_view text) {
  if (text == "fd") return CaptureMode::Fd;
  if (text == "sys") return CaptureMode::Sys;
  if (text == "no") return CaptureMode::No;
  if (text == "tee-sys") return CaptureMode::TeeSys;
  return std::nullopt;
}

// The long names in declaration order, used as the candidates for suggestions after an unknown
// long option.
std::vector<std::string_view> long_names(const CommandDef& command) {
  std::vector<std::string_view> names;
  for (const OptionDef& option : command.options) {
    names.push_back(option.long_name);
  }
  return names;
}

// The words of one command as they are read, and what they gave.
struct CommandState {
  CommandState(const CommandDef& s, std::size_t first)
      : def(&s), first_word(first) {}

  // Points into a function-local static, so its address and its options' addresses stay fixed, and
  // option pointers can be compared by address.
  const CommandDef* def;
  std::size_t first_word;  // index of the command's first word
  // Filled through `Cli` member pointers even for the list command, and copied into a `List`
  // afterwards.
  Cli values;
  // Kept apart from `values.path`, which starts as "." and so cannot show whether a path was
  // written.
  bool path_given = false;
  // Once set, every later word of this command is a positional, even one that starts with '-'.
  bool after_double_dash = false;
  // Set by `act` when a value-taking option came without an attached value; the next word that is
  // not option-like clears it and becomes the value.
  const OptionDef* pending = nullptr;   // waits for its value
  std::vector<const OptionDef*> given;  // first occurrences, in order

  bool was_given(const OptionDef& option) const {
    return std::find(given.begin(), given.end(), &option) != given.end();
  }
  void note_given(const OptionDef& option) {
    if (!was_given(option)) given.push_back(&option);
  }
};

class Parser {
 public:
  // `args_` is held by reference, so the vector must outlive the parser; `parse` keeps both within
  // one call. The program name is worked out once for every usage line.
  explicit Parser(const std::vector<std::string>& args)
      : args_(args), program_(program_name(args)) {}

  // The top command starts at word 1. When `list` was met, its values land in `list_`, and the
  // top-level values read before it stay in the returned `Cli` alongside the command.
  ParseOutcome run() {
    CommandState top(top_command(), next_);
    if (Stop stop = read_words(top)) return std::move(*stop);
    Cli cli = std::move(top.values);
    if (list_) cli.command = Commands{std::move(*list_)};
    return cli;
  }

 private:
  Stop read_words(CommandState& cmd) {
    while (next_ < args_.size()) {
      // The cursor moves on before any handler runs, so `enter` starts at the word after the
      // subcommand.
      const std::size_t index = next_++;
      const std::string& word = args_[index];
      // After "--" no word is taken as an option, a pending value or a subcommand.
      if (cmd.after_double_dash) {
        if (Stop stop = positional(cmd, word)) return stop;
        continue;
      }
      // A lone "-" and the empty word are not option-like, so they can serve as a value or as the
      // path.
      const bool option_like = word.size() > 1 && word[0] == '-';
      // A pending option takes the next word even when it names a subcommand: "-k list" sets the
      // keyword to "list". An option-like word falls through instead and reports the missing value
      // once it is recognised.
      if (cmd.pending != nullptr && !option_like) {
        const OptionDef& option = *std::exchange(cmd.pending, nullptr);
        if (Stop stop = take_value(cmd, option, word, false)) return stop;
        continue;
      }
      if (word == "--") {
        // "--" is never taken as a value.
        if (cmd.pending != nullptr) return missing_value(*cmd.pending);
        cmd.after_double_dash = true;
        continue;
      }
      if (word.starts_with("--")) {
        if (Stop stop = long_option(cmd, word, index)) return stop;
        continue;
      }
      if (option_like) {
        if (Stop stop = short_cluster(cmd, word)) return stop;
        continue;
      }
      // Subcommands are checked even after a path was given: "vellorand tests list" sets the top
      // path to "tests" and then reads the list command.
      if (const CommandDef* sub = find_subcommand(*cmd.def, word)) {
        // `enter` consumes every remaining word, so nothing is left for this loop.
        return enter(cmd, *sub);
      }
      if (Stop stop = positional(cmd, word)) return stop;
    }
    // The words ran out while an option waited for its value, as in "vellorand -k".
    if (cmd.pending != nullptr) return missing_value(*cmd.pending);
    return std::nullopt;
  }

  // Every later word belongs to the subcommand.
  Stop enter(const CommandState& parent, const CommandDef& sub) {
    // Each remaining word must name a subcommand of the previous target, starting from the command
    // that holds `help`; option-like words count as names too. "help list" shows the list help,
    // while "help list x" fails because list has no subcommands.
    if (&sub == &help_command()) {
      const CommandDef* target = parent.def;
      while (next_ < args_.size()) {
        const std::string& name = args_[next_++];
        const CommandDef* found = find_subcommand(*target, name);
        if (found == nullptr) {
          UsageError error;
          error.message.plain("unrecognized subcommand '")
              .invalid(utf8::lossy(name))
              .plain("'");
          error.usage = usage_line(*target, program_);
          return usage_exit(error);
        }
        target = found;
      }
      return help_exit(*target);
    }
    // The nested state records its first word, so `unknown_long` can tell when an unknown option
    // came first after "list".
    CommandState list(sub, next_);
    if (Stop stop = read_words(list)) return stop;
    Cli& v = list.values;
    // Only the fields that the list command's options can fill are carried over; its path comes
    // from the nested state and stays "." when none was given.
    list_ = List{
        .path = std::move(v.path),
        .keyword = std::move(v.keyword),
        .markexpr = std::move(v.markexpr),
        .markers = v.markers,
        .fixtures = v.fixtures,
        .fixtures_per_test = v.fixtures_per_test,
        .json = v.json,
        .ignore = std::move(v.ignore),
        .ignore_glob = std::move(v.ignore_glob),
    };
    return std::nullopt;
  }

  Stop long_option(CommandState& cmd, std::string_view word,
                   std::size_t index) {
    // Splits at the first '=' only: "--keyword=a=b" gives the name "keyword" and the value "a=b",
    // and "--keyword=" gives an empty attached value.
    std::string_view body = word.substr(2);
    std::optional<std::string_view> attached;
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const OptionDef* option = find_long(*cmd.def, body);
    // An unknown name is reported before the missing value of a pending option.
    if (option == nullptr) return unknown_long(cmd, word, body, index);
    // A recognised option while another still waits for its value, as in "-k --json".
    if (cmd.pending != nullptr) return missing_value(*cmd.pending);
    return act(cmd, *option, attached);
  }

  Stop short_cluster(CommandState& cmd, std::string_view word) {
    // Letters are decoded as UTF-8, so an unknown multibyte letter is reported whole. A byte that
    // does not decode is stepped over alone and reported as that one byte.
    const std::string_view letters = word.substr(1);
    std::size_t pos = 0;
    while (pos < letters.size()) {
      const std::size_t start = pos;
      char32_t letter = 0;
      const OptionDef* option = nullptr;
      if (utf8::next(letters, pos, letter)) {
        option = find_short(*cmd.def, letter);
      } else {
        pos = start + 1;
      }
      if (option == nullptr) {
        return unknown_short(
            cmd, "-" + utf8::lossy(letters.substr(start, pos - start)));
      }
      if (cmd.pending != nullptr) return missing_value(*cmd.pending);
      // A value-taking letter takes the rest of the word as its value and ends the cluster:
      // "-xkfoo" sets exitfirst and then the keyword "foo", and "-k=foo" drops one leading '='.
      // When it is the last letter, `act` leaves it pending instead.
      if (option->takes_value() && pos < letters.size()) {
        std::string_view value = letters.substr(pos);
        if (value.front() == '=') value.remove_prefix(1);
        return act(cmd, *option, value);
      }
      if (Stop stop = act(cmd, *option, std::nullopt)) return stop;
    }
    return std::nullopt;
  }

  // One recognised occurrence of `option`, with its attached value if any.
  Stop act(CommandState& cmd, const OptionDef& option,
           std::optional<std::string_view> attached) {
    // Only a long option with "=" reaches this, because clusters attach values only to
    // value-taking letters: "--json=1" fails here.
    if (!option.takes_value() && attached) {
      UsageError error;
      error.message.plain("unexpected value '")
          .invalid(utf8::lossy(*attached))
          .plain("' for '")
          .append(option_in_message(option))
          .plain("' found; no more were expected");
      error.usage = usage_line(*cmd.def, program_);
      return usage_exit(error);
    }
    // Help and version end the parse before the repeat check, so "-h -h" still shows help. The
    // help shown is that of the command being read, so "list --help" gives the list help.
    if (option.kind() == Kind::Help) return help_exit(*cmd.def);
    if (option.kind() == Kind::Version) {
      Exit exit;
      exit.message.plain(kProgram).plain(" ").plain(kVersion).plain("\n");
      return exit;
    }
    // Flags and single-value options fail on a second occurrence, while repeated and counted ones
    // may recur.
    if (option.once_only() && cmd.was_given(option)) {
      UsageError error;
      error.message.plain("the argument '")
          .append(option_in_message(option))
          .plain("' cannot be used multiple times");
      error.usage = usage_line(*cmd.def, program_);
      return usage_exit(error);
    }
    // Only first occurrences are recorded, and their order shapes composed usage lines.
    cmd.note_given(option);
    if (option.takes_value()) {
      if (attached) return take_value(cmd, option, *attached, true);
      cmd.pending = &option;
      return std::nullopt;
    }
    set_flag(cmd.values, option);
    return std::nullopt;
  }

  // Stores the value of one occurrence of `option` in its field.
  Stop take_value(CommandState& cmd, const OptionDef& option,
                  std::string_view value, bool attached) {
    Cli& v = cmd.values;
    const Target& target = option.target;
    if (const auto* field =
            std::get_if<std::optional<CaptureMode> Cli::*>(&target)) {
      // An empty attached value ("--capture=") counts as missing, while an empty separate word
      // ("--capture ''") fails the lookup below as an invalid value.
      if (attached && value.empty()) return missing_value(option);
      const std::optional<CaptureMode> mode = capture_mode(value);
      if (!mode) return invalid_capture(option, value);
      v.*(*field) = mode;
      return std::nullopt;
    }
    // Capture values are matched against their fixed spellings before this, so invalid UTF-8 there
    // is reported as an invalid value rather than as invalid UTF-8.
    if (!utf8::valid(value)) return invalid_utf8(cmd);
    if (const auto* field =
            std::get_if<std::optional<std::uint64_t> Cli::*>(&target)) {
      const auto parsed = parse_count(value);
      if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
        return invalid_count(option, value, *reason);
      }
      v.*(*field) = std::get<std::uint64_t>(parsed);
    } else if (const auto* field =
                   std::get_if<std::optional<std::string> Cli::*>(&target)) {
      // Text options are once-only, so `act` stops a second occurrence before it can overwrite
      // this.
      v.*(*field) = std::string(value);
    } else if (const auto* field =
                   std::get_if<std::vector<std::string> Cli::*>(&target)) {
      (v.*(*field)).emplace_back(value);
    }
    return std::nullopt;
  }

  // Notes one occurrence of a flag or counted flag in its field.
  static void set_flag(Cli& v, const OptionDef& option) {
    if (const auto* field = std::get_if<bool Cli::*>(&option.target)) {
      v.*(*field) = true;
    } else if (const auto* field =
                   std::get_if<std::uint8_t Cli::*>(&option.target)) {
      std::uint8_t& count = v.*(*field);
      // Saturates at 255 instead of wrapping back to 0.
      if (count < UINT8_MAX) ++count;
    }
  }

  Stop positional(CommandState& cmd, const std::string& word) {
    // The first positional is the path; each later one is an error.
    if (!cmd.path_given) {
      if (!utf8::valid(word)) return invalid_utf8(cmd);
      cmd.values.path = word;
      cmd.path_given = true;
      return std::nullopt;
    }
    const std::string shown = utf8::lossy(word);
    UsageError error;
    error.usage = usage_line(*cmd.def, program_);
    // A subcommand name gets here only after "--", because before it `read_words` enters the
    // subcommand.
    if (cmd.after_double_dash && find_subcommand(*cmd.def, word)) {
      error.message.plain("unexpected argument '")
          .invalid(shown)
          .plain("' found");
      Tip tip;
      tip.text.plain("subcommand '")
          .literal(shown)
          .plain("' exists; to use it, remove the '")
          .literal("--")
          .plain("' before it");
      error.tips.push_back(std::move(tip));
      return usage_exit(error);
    }
    const std::vector<std::string_view> similar =
        similar_names(word, cmd.def->subcommands);
    // When no subcommand name is close, the word is reported as a plain unexpected argument below.
    if (!similar.empty()) {
      error.message.plain("unrecognized subcommand '")
          .invalid(shown)
          .plain("'");
      error.tips.push_back(similar_tip("subcommand", similar, "", true));
      return usage_exit(error);
    }
    error.message.plain("unexpected argument '")
        .invalid(shown)
        .plain("' found");
    return usage_exit(error);
  }

  Stop unknown_long(const CommandState& cmd, std::string_view word,
                    std::string_view name, std::size_t index) {
    const std::vector<std::string_view> similar =
        similar_names(name, long_names(*cmd.def));
    // The last similar name is the one added to the composed usage line.
    const OptionDef* suggested =
        similar.empty() ? nullptr : find_long(*cmd.def, similar.back());

    UsageError error;
    error.message.plain("unexpected argument '")
        .invalid(utf8::lossy(word))
        .plain("' found");
    if (suggested != nullptr) {
      error.tips.push_back(similar_tip("argument", similar, "--", false));
    } else {
      error.tips.push_back(pass_as_value_tip(utf8::lossy(word)));
    }
    // The plain usage line is used only when the unknown option is the command's first word and
    // nothing similar exists.
    if (index == cmd.first_word && suggested == nullptr) {
      error.usage = usage_line(*cmd.def, program_);
    } else {
      // What the user was most likely writing: the options so far, the
      // suggestion, and the path.
      Styled usage = usage_start(*cmd.def, program_);
      // For example, "vellorand -x --jsn" with `--json` suggested gives "Usage: vellorand
      // --exitfirst --json [PATH]".
      std::vector<const OptionDef*> shown = cmd.given;
      if (suggested != nullptr && !cmd.was_given(*suggested)) {
        shown.push_back(suggested);
      }
      for (const OptionDef* option : shown) {
        usage.plain(" ").append(option_in_message(*option));
      }
      usage.plain(cmd.path_given ? " <PATH>" : " [PATH]");
      error.usage = std::move(usage);
    }
    return usage_exit(error);
  }

  Stop unknown_short(const CommandState& cmd, const std::string& word) {
    UsageError error;
    error.message.plain("unexpected argument '").invalid(word).plain("' found");
    // Short options get no spelling suggestions, only the hint to put the word after "--".
    error.tips.push_back(pass_as_value_tip(word));
    error.usage = usage_line(*cmd.def, program_);
    return usage_exit(error);
  }

  static Tip pass_as_value_tip(const std::string& word) {
    Tip tip;
    tip.text.plain("to pass '")
        .invalid(word)
        .plain("' as a value, use '")
        .literal("-- " + word)
        .plain("'");
    return tip;
  }

  // Carries no usage line; `possible_values` is set only for capture-mode options.
  Stop missing_value(const OptionDef& option) {
    UsageError error;
    error.message.plain("a value is required for '")
        .append(option_in_message(option))
        .plain("' but none was supplied");
    error.possible_values = option.type() == ValueType::Capture;
    return usage_exit(error);
  }

  // `value` is shown unconverted because it already passed the UTF-8 check in `take_value`.
  Stop invalid_count(const OptionDef& option, std::string_view value,
                     std::string_view reason) {
    UsageError error;
    error.message.plain("invalid value '")
        .invalid(value)
        .plain("' for '")
        .append(option_in_message(option))
        .plain("': ")
        .plain(reason);
    return usage_exit(error);
  }

  Stop invalid_capture(const OptionDef& option, std::string_view value) {
    // Capture values reach here without a UTF-8 check, hence the lossy form.
    const std::string shown = utf8::lossy(value);
    UsageError error;
    error.message.plain("invalid value '")
        .invalid(shown)
        .plain("' for '")
        .append(option_in_message(option))
        .plain("'");
    error.possible_values = true;
    const std::vector<std::string_view> values(kCaptureValues.begin(),
                                               kCaptureValues.end());
    const std::vector<std::string_view> similar = similar_names(shown, values);
    if (!similar.empty()) {
      error.tips.push_back(similar_tip("value", similar, "", false));
    }
    return usage_exit(error);
  }

  Stop invalid_utf8(const CommandState& cmd) {
    UsageError error;
    error.message.plain("invalid UTF-8 was detected in one or more arguments");
    error.usage = usage_line(*cmd.def, program_);
    return usage_exit(error);
  }

  // Help screens use the `Exit` defaults: standard output and status 0.
  Stop help_exit(const CommandDef& command) {
    Exit exit;
    exit.message = help_screen(command, program_);
    return exit;
  }

  static Stop usage_exit(const UsageError& error) {
    Exit exit;
    exit.status = 2;
    exit.to_stderr = true;
    exit.message = render_usage_error(error);
    return exit;
  }

  const std::vector<std::string>& args_;
  const std::string program_;
  // Word 0 is the program path, so reading starts at 1.
  std::size_t next_ = 1;
  // Set by `enter` once the list subcommand has been read.
  std::optional<List> list_;
};

}  // namespace

// Trailing slashes are dropped before the last component is taken: "/opt/tools/vr/" gives "vr",
// while "/" and "dir/.." fall back to `kProgram`.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(kProgram);
  std::string_view path = args.front();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !utf8::valid(last)) {
    return std::string(kProgram);
  }
  return std::string(last);
}

// A fresh parser for each call, since one run consumes its cursor and list state.
ParseOutcome parse(const std::vector<std::string>& args) {
  return Parser(args).run();
}

}  // namespace vellorand::cli
