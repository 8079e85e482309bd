// Text with styled spans for help screens and usage errors, and the rules
// that decide whether a stream gets colour.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorand::cli {

enum class Style : std::uint8_t {
  Plain,
  Header,   // "Usage:" and section headings: bold, underlined
  Literal,  // names the user can type: bold
  Error,    // "error:": bold, red
  Good,     // "tip:", suggestions, listed values: green
  Invalid,  // the offending word or value: yellow
};

class Styled {
 public:
  Styled& add(Style style, std::string_view text);
  Styled& plain(std::string_view text) { return add(Style::Plain, text); }
  Styled& header(std::string_view text) { return add(Style::Header, text); }
  Styled& literal(std::string_view text) { return add(Style::Literal, text); }
  Styled& error(std::string_view text) { return add(Style::Error, text); }
  Styled& good(std::string_view text) { return add(Style::Good, text); }
  Styled& invalid(std::string_view text) { return add(Style::Invalid, text); }
  Styled& append(const Styled& other);

  // Drops trailing spaces, tabs and line ends.
  void trim_end();
  // Without colour: the bare text. With colour: every styled span wrapped
  // in its SGR sequences, effects before the colour, and a reset.
  std::string render(bool colour) const;
  std::string text() const { return render(false); }
  // Width in characters of the bare text (all of it is ASCII or UTF-8).
  std::size_t width() const;

 private:
  struct Span {
    Style style;
    std::string text;
  };
  std::vector<Span> spans_;
};

// Looks an environment variable up; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Whether a message written now to a stream should carry colour.
bool colour_wanted(const EnvLookup& env, bool is_terminal);
// The same for a file descriptor of this process, with its real environment.
bool colour_wanted_for(int fd);

}  // namespace vellorand::cli
