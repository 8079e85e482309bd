#include "runner/utf8.h"

namespace vellorand::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the longest prefix of text[pos..] that could begin a
// well-formed sequence, at least 1. Such a prefix is one invalid subpart and
// becomes a single U+FFFD.
std::size_t invalid_subpart(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = at(pos);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need && pos + len < text.size(); ++i) {
    const unsigned char b = at(pos + len);
    if (b < lo || b > hi) break;
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t ignored = 0;
    if (next(text, pos, ignored)) {
      out.append(text.substr(start, pos - start));
    } else {
      out.append(kReplacement);
      pos += invalid_subpart(text, pos);
    }
  }
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    // Step back to the start of the last character: at most three
    // continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    char32_t c = 0;
    if (!next(text, pos, c) || pos != text.size() || !is_white_space(c)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace vellorand::utf8
