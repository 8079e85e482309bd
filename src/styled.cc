/*
 * Builds text from styled spans and renders it with or without ANSI escape sequences. It also
 * decides from the environment, and from whether a descriptor is a terminal, if colour is wanted.
 */
#include "styled.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vellorand::cli {
namespace {

std::string_view opening(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Header:
      return "\x1b[1m\x1b[4m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Error:
      return "\x1b[1m\x1b[31m";
    case Style::Good:
      return "\x1b[32m";
    case Style::Invalid:
      return "\x1b[33m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Styled& Styled::add(Style style, std::string_view text) {
  // Empty text adds nothing, and text in the last span's style is appended to that span, so render
  // opens and resets once per run of one style.
  if (text.empty()) return *this;
  if (!spans_.empty() && spans_.back().style == style) {
    spans_.back().text.append(text);
  } else {
    spans_.push_back({style, std::string(text)});
  }
  return *this;
}

Styled& Styled::append(const Styled& other) {
  for (const Span& span : other.spans_) add(span.style, span.text);
  return *this;
}

void Styled::trim_end() {
  while (!spans_.empty()) {
    std::string& text = spans_.back().text;
    while (!text.empty() && is_blank(text.back())) text.pop_back();
    if (!text.empty()) return;
    spans_.pop_back();
  }
}

std::string Styled::render(bool colour) const {
  std::string out;
  for (const Span& span : spans_) {
    if (!colour || span.style == Style::Plain) {
      out += span.text;
      continue;
    }
    out += opening(span.style);
    out += span.text;
    out += kReset;
  }
  return out;
}

std::size_t Styled::width() const {
  std::size_t n = 0;
  for (const Span& span : spans_) {
    for (const char c : span.text) {
      // Counts the bytes that are not UTF-8 continuation bytes, one per code point: "é", two
      // bytes, counts 1. Escapes are added only in render, so they never count.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
  }
  return n;
}

bool colour_wanted(const EnvLookup& env, bool is_terminal) {
  const auto set = [&](const char* name) { return env(name) != nullptr; };
  const auto non_empty = [&](const char* name) {
    const char* value = env(name);
    return value != nullptr && value[0] != '\0';
  };
  const auto equals = [&](const char* name, const char* expected) {
    const char* value = env(name);
    return value != nullptr && std::strcmp(value, expected) == 0;
  };
  // The order settles conflicts. A non-empty NO_COLOR beats everything, a non-empty CLICOLOR_FORCE
  // colours even output that is not a terminal, and CLICOLOR=0 turns colour off. Only then does a
  // terminal get colour, when TERM is set and is not "dumb", or when CLICOLOR or CI is set.
  if (non_empty("NO_COLOR")) return false;
  if (non_empty("CLICOLOR_FORCE")) return true;
  if (equals("CLICOLOR", "0")) return false;
  if (!is_terminal) return false;
  if (set("TERM") && !equals("TERM", "dumb")) return true;
  if (set("CLICOLOR")) return true;
  return set("CI");
}

bool colour_wanted_for(int fd) {
  return colour_wanted([](const char* name) { return std::getenv(name); },
                       ::isatty(fd) == 1);
}

}  // namespace vellorand::cli
