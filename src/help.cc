/*
 * Builds a command's help screen as styled text: the about line and the usage line, then the
 * sections Commands, Arguments and Options, each written by write_section with its help texts
 * aligned in one column. Option rows whose value type is Capture carry the possible-values note.
 * Trailing whitespace is trimmed before the one final newline.
 */
#include "help.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vellorand::cli {
namespace {

// One line of a section: the styled entry, its help text and an optional styled note placed after
// the help.
struct Row {
  Styled entry;
  std::string_view help;
  Styled note;
};

// A heading and its rows, the help texts aligned two columns after the
// widest entry of the section.
void write_section(Styled& out, std::string_view heading,
                   const std::vector<Row>& rows) {
  // A section with no rows prints nothing, not even its heading.
  if (rows.empty()) return;
  out.plain("\n").header(std::string(heading) + ":").plain("\n");
  std::size_t widest = 0;
  for (const Row& row : rows) widest = std::max(widest, row.entry.width());
  for (const Row& row : rows) {
    out.plain("  ").append(row.entry);
    // Pads to two columns past the widest entry: with widths 4 and 10, the shorter entry gets 8
    // spaces and the widest gets 2.
    out.plain(std::string(widest - row.entry.width() + 2, ' '));
    out.plain(row.help);
    if (!row.note.text().empty()) {
      // The separating space comes only when there is help text before the note.
      if (!row.help.empty()) out.plain(" ");
      out.append(row.note);
    }
    out.plain("\n");
  }
}

}  // namespace

// The values come from kCaptureValues in order, separated by commas; only the values take the
// given style, and the brackets stay plain.
Styled possible_values_note(Style values) {
  Styled note;
  note.plain("[possible values: ");
  bool first = true;
  for (const std::string_view value : kCaptureValues) {
    if (!first) note.plain(", ");
    first = false;
    note.add(values, value);
  }
  note.plain("]");
  return note;
}

Styled help_screen(const CommandDef& command, std::string_view program) {
  Styled out;
  out.plain(command.about).plain("\n\n");
  // A subcommand's row shows its name and the about text of its own definition.
  out.append(usage_line(command, program)).plain("\n");

  std::vector<Row> commands;
  for (const std::string_view name : command.subcommands) {
    Styled entry;
    entry.literal(name);
    commands.push_back({entry, find_subcommand(command, name)->about, {}});
  }
  write_section(out, "Commands", commands);

  Styled positional;
  positional.plain(command.positional);
  Styled positional_note;
  positional_note.plain(command.positional_note);
  // The positional argument always gets one row, with its note after the help.
  write_section(out, "Arguments",
                {{positional, command.positional_help, positional_note}});

  std::vector<Row> options;
  for (const OptionDef& option : command.options) {
    Styled note;
    if (option.type() == ValueType::Capture) {
      note = possible_values_note(Style::Plain);
    }
    options.push_back({option_entry(option), option.help, note});
  }
  write_section(out, "Options", options);

  // Removes trailing whitespace so that the screen ends in exactly one newline.
  out.trim_end();
  out.plain("\n");
  return out;
}

}  // namespace vellorand::cli
