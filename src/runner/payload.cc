#include "runner/payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "runner/utf8.h"

namespace vellorand {
namespace {

constexpr std::string_view kRecord = "struct MarshaledTestResult";

// A problem found by the reader. `index` is the byte offset that the
// reported position stands for; shape errors (a missing or repeated field, a
// short array) have none of their own and take the reader's offset once the
// enclosing object or array has been closed.
struct Problem {
  std::string message;
  std::optional<std::size_t> index;
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// A text as it appears in an invalid-type message: quoted, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t control = 0x100;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
    }
    if (control == 0x100) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    if (control >= 0x10) out += kHex[control >> 4];
    out += kHex[control & 0xF];
    out += '}';
  }
  out += '"';
  return out;
}

// A float in plain decimal notation with the fewest digits that read back
// to the same value, always with a decimal point: 1.5, 100.0, 0.001.
std::string plain_decimal(double value) {
  char buf[64];
  auto done = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                            std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(done.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const long point = exponent + 1L;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  std::string out = std::signbit(value) ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Reads the payload. Problems are thrown as Problem and turned into the
// error value at the top; nothing escapes parse_payload.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  MarshaledTestResult read_document() {
    MarshaledTestResult result = read_record();
    skip_whitespace();
    if (!at_end()) throw peek_problem("trailing characters");
    return result;
  }

  // "at line L column C" for a byte offset.
  std::string position_text(std::size_t index) const {
    const std::string_view before = text_.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start =
        last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line =
        1 + std::count(before.begin(), before.begin() +
                                           static_cast<std::ptrdiff_t>(
                                               line_start),
                       '\n');
    return " at line " + std::to_string(line) + " column " +
           std::to_string(index - line_start);
  }

  std::size_t offset() const { return pos_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  unsigned char peek_or_null() const { return at_end() ? 0 : peek(); }

  // A problem placed at the reader's offset (after what it consumed) or at
  // the byte it is looking at.
  Problem problem(std::string message) const {
    return {std::move(message), pos_};
  }
  Problem peek_problem(std::string message) const {
    return {std::move(message), std::min(text_.size(), pos_ + 1)};
  }
  static Problem shape_problem(std::string message) {
    return {std::move(message), std::nullopt};
  }

  void skip_whitespace() {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  MarshaledTestResult read_record() {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing a value");
    const unsigned char open = peek();
    if (open != '[' && open != '{') throw invalid_type(kRecord);
    ++pos_;
    std::optional<Problem> failure;
    MarshaledTestResult result;
    try {
      result = open == '[' ? read_array_members() : read_object_members();
    } catch (Problem& p) {
      failure = std::move(p);
    }
    // The closing bracket is looked for even after a failure: a shape error
    // is reported after it.
    try {
      open == '[' ? close_array() : close_object();
    } catch (Problem& p) {
      if (!failure) failure = std::move(p);
    }
    if (failure) {
      if (!failure->index) failure->index = pos_;
      throw std::move(*failure);
    }
    return result;
  }

  MarshaledTestResult read_array_members() {
    bool first = true;
    if (!next_element(first)) {
      throw shape_problem("invalid length 0, expected " + std::string(kRecord) +
                          " with 2 elements");
    }
    const bool passed = read_bool();
    if (!next_element(first)) {
      throw shape_problem("invalid length 1, expected " + std::string(kRecord) +
                          " with 2 elements");
    }
    return {passed, read_string()};
  }

  bool next_element(bool& first) {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing a list");
    const unsigned char c = peek();
    if (c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (c != ',') throw peek_problem("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing a value");
    if (peek() == ']') throw peek_problem("trailing comma");
    return true;
  }

  void close_array() {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing a list");
    const unsigned char c = peek();
    if (c == ']') {
      ++pos_;
      return;
    }
    if (c != ',') throw peek_problem("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (!at_end() && peek() == ']') throw peek_problem("trailing comma");
    throw peek_problem("trailing characters");
  }

  MarshaledTestResult read_object_members() {
    std::optional<bool> passed;
    std::optional<std::string> output;
    bool first = true;
    std::string key;
    while (next_key(first, key)) {
      if (key == "passed") {
        if (passed) throw shape_problem("duplicate field `passed`");
        expect_colon();
        passed = read_bool();
      } else if (key == "output") {
        if (output) throw shape_problem("duplicate field `output`");
        expect_colon();
        output = read_string();
      } else {
        expect_colon();
        skip_value();
      }
    }
    if (!passed) throw shape_problem("missing field `passed`");
    if (!output) throw shape_problem("missing field `output`");
    return {*passed, std::move(*output)};
  }

  // Reads the next member's key into `key`; false at the closing brace,
  // which is left for close_object.
  bool next_key(bool& first, std::string& key) {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing an object");
    unsigned char c = peek();
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++pos_;
      skip_whitespace();
      if (at_end()) throw peek_problem("EOF while parsing a value");
      c = peek();
    } else if (first) {
      first = false;
    } else {
      throw peek_problem("expected `,` or `}`");
    }
    if (c == '"') {
      ++pos_;
      key = read_string_body();
      return true;
    }
    if (c == '}') throw peek_problem("trailing comma");
    throw peek_problem("key must be a string");
  }

  void close_object() {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing an object");
    const unsigned char c = peek();
    if (c == '}') {
      ++pos_;
      return;
    }
    throw peek_problem(c == ',' ? "trailing comma" : "trailing characters");
  }

  void expect_colon() {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing an object");
    if (peek() != ':') throw peek_problem("expected `:`");
    ++pos_;
  }

  bool read_bool() {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing a value");
    const unsigned char c = peek();
    if (c == 't' || c == 'f') {
      ++pos_;
      expect_ident(c == 't' ? "rue" : "alse");
      return c == 't';
    }
    throw invalid_type("a boolean");
  }

  std::string read_string() {
    skip_whitespace();
    if (at_end()) throw peek_problem("EOF while parsing a value");
    if (peek() != '"') throw invalid_type("a string");
    ++pos_;
    return read_string_body();
  }

  void expect_ident(std::string_view rest) {
    for (char want : rest) {
      if (at_end()) throw problem("EOF while parsing a value");
      if (text_[pos_++] != want) throw problem("expected ident");
    }
  }

  // The value at the reader is of the wrong type for `expected`: reads it to
  // describe it. Syntax errors inside the value win over the type error.
  Problem invalid_type(std::string_view expected) {
    std::string found;
    switch (peek_or_null()) {
      case 'n':
        ++pos_;
        expect_ident("ull");
        found = "null";
        break;
      case 't':
        ++pos_;
        expect_ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        ++pos_;
        expect_ident("alse");
        found = "boolean `false`";
        break;
      case '-':
        ++pos_;
        found = read_number(false);
        break;
      case '"':
        ++pos_;
        found = "string " + quoted(read_string_body());
        break;
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (!is_digit(peek_or_null())) return peek_problem("expected value");
        found = read_number(true);
        break;
    }
    return problem("invalid type: " + found + ", expected " +
                   std::string(expected));
  }

  // Reads a number (after its sign) and describes it.
  std::string read_number(bool positive) {
    const std::size_t start = pos_;
    const bool fractional = scan_number();
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (!fractional) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(),
                                       digits.data() + digits.size(), n);
      if (ec == std::errc()) {
        if (positive) return "integer `" + std::string(digits) + "`";
        // -0 and magnitudes beyond the signed range are read as floats.
        if (n != 0 && n <= (std::uint64_t{1} << 63)) {
          return "integer `-" + std::string(digits) + "`";
        }
      }
    }
    double value = std::strtod(std::string(digits).c_str(), nullptr);
    if (!std::isfinite(value)) throw problem("number out of range");
    if (!positive) value = -value;
    return "floating point `" + plain_decimal(value) + "`";
  }

  // The syntax of a number, after its sign, whether it is kept or skipped.
  // Returns whether it has a fraction or an exponent. Input that ends where
  // a digit must come is a value cut short; any other byte there makes an
  // invalid number.
  bool scan_number() {
    if (at_end()) throw problem("EOF while parsing a value");
    const unsigned char first = text_[pos_++];
    if (first == '0') {
      if (is_digit(peek_or_null())) throw peek_problem("invalid number");
    } else if (is_digit(first)) {
      skip_digits();
    } else {
      throw problem("invalid number");
    }
    bool fractional = false;
    if (peek_or_null() == '.') {
      ++pos_;
      expect_digits();
      fractional = true;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      ++pos_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++pos_;
      expect_digits();
      fractional = true;
    }
    return fractional;
  }

  // One digit or more.
  void expect_digits() {
    if (at_end()) throw problem("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) throw problem("invalid number");
    skip_digits();
  }

  void skip_digits() {
    while (is_digit(peek_or_null())) ++pos_;
  }

  // A string after its opening quote, escapes decoded.
  std::string read_string_body() {
    std::string out;
    scan_string(&out);
    return out;
  }

  // The syntax of a string after its opening quote, whether it is kept or
  // skipped. A kept string is decoded into `out`, and the escape of a lone
  // surrogate is refused there, since the text must stay valid UTF-8; a
  // skipped one (`out` null) may hold any escape of four hex digits.
  void scan_string(std::string* out) {
    std::size_t start = pos_;
    for (;;) {
      skip_plain_characters();
      if (at_end()) throw problem("EOF while parsing a string");
      const unsigned char c = peek();
      if (out != nullptr) out->append(text_, start, pos_ - start);
      ++pos_;
      if (c == '"') return;
      if (c != '\\') {
        throw problem(
            "control character (\\u0000-\\u001F) found while parsing a "
            "string");
      }
      read_escape(out);
      start = pos_;
    }
  }

  void skip_plain_characters() {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++pos_;
    }
  }

  // The escape after a backslash, decoded into `out` unless it is null.
  void read_escape(std::string* out) {
    if (at_end()) throw problem("EOF while parsing a string");
    char decoded = 0;
    switch (text_[pos_++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u':
        if (out != nullptr) {
          read_unicode_escape(*out);
        } else {
          read_hex4();
        }
        return;
      default: throw problem("invalid escape");
    }
    if (out != nullptr) *out += decoded;
  }

  // The four hex digits of a \u escape.
  std::uint32_t read_hex4() {
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      throw problem("EOF while parsing a string");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(static_cast<unsigned char>(text_[pos_++]));
      if (digit < 0) throw problem("invalid escape");
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // After "\u": a character of the basic plane, or a surrogate pair written
  // as two escapes. A surrogate on its own is refused, since the text must
  // stay valid UTF-8.
  void read_unicode_escape(std::string& out) {
    const std::uint32_t lead = read_hex4();
    if (lead >= 0xDC00 && lead <= 0xDFFF) {
      throw problem("lone leading surrogate in hex escape");
    }
    if (lead < 0xD800 || lead > 0xDBFF) {
      utf8::append(out, lead);
      return;
    }
    for (char want : {'\\', 'u'}) {
      if (at_end()) throw problem("EOF while parsing a string");
      if (text_[pos_++] != want) throw problem("unexpected end of hex escape");
    }
    const std::uint32_t trail = read_hex4();
    if (trail < 0xDC00 || trail > 0xDFFF) {
      throw problem("lone leading surrogate in hex escape");
    }
    utf8::append(out, 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00));
  }

  // Skips one JSON value of any kind without keeping it. Nesting is tracked
  // on a stack of open brackets rather than by recursion, so no depth of
  // nesting exhausts the thread's stack.
  void skip_value() {
    std::string open;  // enclosing brackets, outermost first
    std::optional<char> enclosing;
    for (;;) {
      skip_whitespace();
      if (at_end()) throw peek_problem("EOF while parsing a value");
      std::optional<char> opened;
      switch (peek()) {
        case 'n': ++pos_; expect_ident("ull"); break;
        case 't': ++pos_; expect_ident("rue"); break;
        case 'f': ++pos_; expect_ident("alse"); break;
        case '-': ++pos_; scan_number(); break;
        case '"': ++pos_; scan_string(nullptr); break;
        case '[':
        case '{':
          if (enclosing) open += *enclosing;
          enclosing.reset();
          opened = static_cast<char>(peek());
          ++pos_;
          break;
        default:
          if (!is_digit(peek())) throw peek_problem("expected value");
          scan_number();
          break;
      }

      bool after_value = true;
      char frame = 0;
      if (opened) {
        after_value = false;
        frame = *opened;
      } else if (enclosing) {
        frame = *std::exchange(enclosing, std::nullopt);
      } else if (!open.empty()) {
        frame = open.back();
        open.pop_back();
      } else {
        return;
      }

      for (;;) {
        skip_whitespace();
        if (at_end()) {
          throw peek_problem(frame == '[' ? "EOF while parsing a list"
                                          : "EOF while parsing an object");
        }
        const unsigned char c = peek();
        if (c == ',' && after_value) {
          ++pos_;
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          ++pos_;
          if (open.empty()) return;
          frame = open.back();
          open.pop_back();
          after_value = true;
          continue;
        }
        if (after_value) {
          throw peek_problem(frame == '[' ? "expected `,` or `]`"
                                          : "expected `,` or `}`");
        }
        break;
      }

      if (frame == '{') {
        skip_whitespace();
        if (at_end()) throw peek_problem("EOF while parsing an object");
        if (peek() != '"') throw peek_problem("key must be a string");
        ++pos_;
        scan_string(nullptr);
        expect_colon();
      }
      enclosing = frame;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<MarshaledTestResult> parse_payload(std::string_view json) {
  Reader reader(json);
  try {
    return reader.read_document();
  } catch (const Problem& p) {
    return Error(p.message + reader.position_text(p.index.value_or(reader.offset())));
  }
}

}  // namespace vellorand
