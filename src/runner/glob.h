// Ignore globs: patterns matched against a whole walked path.
//
//   *        any run of characters, "/" included
//   ?        any one character, "/" included
//   **       as a whole path component before a "/" (at the start, or after
//            a "/"), any run of leading directories, none included;
//            elsewhere the same as *
//   [...]    one character of the set, which may hold ranges (a-z); "!" or
//            "^" first negates it, and a "]" right after the opening (or the
//            negation) is a member
//   {a,b}    any one of the comma-separated alternatives, which may nest
//   \c       the character c itself
//
// Matching is case-sensitive, character by character, and takes time linear
// in the path's length whatever the pattern. Neither compiling nor matching
// recurses, so braces may nest to any depth.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/error.h"

namespace vellorand {

class GlobPattern {
 public:
  // Compiles `pattern`, or fails with "error parsing glob '<pattern>': " and
  // the reason.
  static Result<GlobPattern> compile(std::string_view pattern);

  // True when the pattern matches the whole of `path`.
  bool matches(std::string_view path) const;

  // One step of the compiled matcher (exposed for the compiler only).
  struct Inst {
    enum Op : std::uint8_t { Char, Any, Class, Split, Jump, Match };
    Op op;
    char32_t ch;
    std::uint32_t x;  // Class: set index; Split, Jump: target
    std::uint32_t y;  // Split: second target
  };
  struct CharSet {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

 private:
  GlobPattern() = default;
  std::vector<Inst> program_;
  std::vector<CharSet> sets_;
};

// Compiled patterns combined: matches a path when any pattern does. An empty
// set matches nothing.
class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(std::vector<GlobPattern> patterns)
      : patterns_(std::move(patterns)) {}

  bool empty() const { return patterns_.empty(); }
  bool matches(std::string_view path) const;

 private:
  std::vector<GlobPattern> patterns_;
};

}  // namespace vellorand
