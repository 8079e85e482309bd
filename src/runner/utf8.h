// UTF-8 text: strict decoding for paths and patterns (no overlong forms, no
// surrogates, nothing above U+10FFFF), encoding of code points, and the
// lossy and trimmed forms in which texts are shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellorand::utf8 {

// Decodes the character that starts at `pos` and advances `pos` past it.
// Returns false, leaving `pos` unchanged, when the bytes there are not a
// well-formed UTF-8 sequence.
inline bool next(std::string_view text, std::size_t& pos, char32_t& out) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const std::size_t n = text.size();
  if (pos >= n) return false;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    pos += 1;
    return true;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (n - pos < len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  out = cp;
  pos += len;
  return true;
}

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool valid(std::string_view text) {
  std::size_t pos = 0;
  char32_t ignored = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case for paths.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next(text, pos, ignored)) return false;
  }
  return true;
}

// `text` read as UTF-8, every sequence that is not valid UTF-8 shown as
// U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view text);

// `text` without its trailing characters of the Unicode White_Space
// property; a trailing sequence that is not valid UTF-8 stays.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace vellorand::utf8
