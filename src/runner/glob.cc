#include "runner/glob.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "runner/utf8.h"

namespace vellorand {
namespace {

// Bytes that are not UTF-8 become lone surrogates of their own, so they match
// only themselves (and ?, *), never a real character.
constexpr char32_t kRawByteBase = 0xDC00;

// The character at `pos` (a raw byte's stand-in where the text is not
// UTF-8), moving `pos` past it.
char32_t next_char(std::string_view text, std::size_t& pos) {
  char32_t c = 0;
  if (!utf8::next(text, pos, c)) {
    c = kRawByteBase + static_cast<unsigned char>(text[pos]);
    ++pos;
  }
  return c;
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_char(text, pos));
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  if (c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF) {
    out.push_back(static_cast<char>(c - kRawByteBase));
  } else {
    utf8::append(out, c);
  }
  return out;
}

struct Node;
using Seq = std::vector<Node>;

struct Node {
  enum Kind { Literal, AnyChar, Star, AnyDirs, Set, Alternatives };
  Kind kind = Literal;
  char32_t ch = 0;
  std::uint32_t set = 0;
  std::vector<Seq> alternatives;
};

Node node(Node::Kind kind, char32_t ch = 0, std::uint32_t set = 0) {
  Node made;
  made.kind = kind;
  made.ch = ch;
  made.set = set;
  return made;
}

using CharSet = GlobPattern::CharSet;

class Parser {
 public:
  Parser(std::vector<char32_t> chars, std::vector<CharSet>& sets)
      : chars_(std::move(chars)), sets_(sets) {}

  // The parsed pattern, or nullopt with reason() set.
  std::optional<Seq> parse() {
    Seq top;
    if (!parse_seq(top, false, true)) return std::nullopt;
    return top;
  }
  const std::string& reason() const { return reason_; }

 private:
  bool at_end() const { return pos_ >= chars_.size(); }

  bool fail(std::string why) {
    reason_ = std::move(why);
    return false;
  }

  // Whether the next node would begin a path component.
  static bool at_component_start(const Seq& seq, bool seq_starts_component) {
    if (seq.empty()) return seq_starts_component;
    return seq.back().kind == Node::Literal && seq.back().ch == U'/';
  }

  // Reads nodes into `out` up to the end of the pattern or, inside an
  // alternative, up to the "," or "}" that ends it (left unread).
  bool parse_seq(Seq& out, bool in_alternative, bool starts_component) {
    while (!at_end()) {
      const char32_t c = chars_[pos_];
      if (in_alternative && (c == U',' || c == U'}')) return true;
      switch (c) {
        case U'\\':
          if (pos_ + 1 >= chars_.size()) return fail("dangling '\\'");
          out.push_back(node(Node::Literal, chars_[pos_ + 1]));
          pos_ += 2;
          break;
        case U'?':
          out.push_back(node(Node::AnyChar));
          ++pos_;
          break;
        case U'*': {
          std::size_t run = 0;
          while (pos_ + run < chars_.size() && chars_[pos_ + run] == U'*') {
            ++run;
          }
          const bool dirs = run == 2 && pos_ + 2 < chars_.size() &&
                            chars_[pos_ + 2] == U'/' &&
                            at_component_start(out, starts_component);
          if (dirs) {
            out.push_back(node(Node::AnyDirs));
            pos_ += 3;
          } else {
            out.push_back(node(Node::Star));
            pos_ += run;
          }
          break;
        }
        case U'[':
          if (!parse_set(out)) return false;
          break;
        case U'{':
          if (!parse_alternatives(out,
                                  at_component_start(out, starts_component))) {
            return false;
          }
          break;
        case U'}':
          return fail(
              "unopened alternate group; missing '{' (maybe escape '}' with "
              "'[}]'?)");
        default:
          out.push_back(node(Node::Literal, c));
          ++pos_;
          break;
      }
    }
    return true;
  }

  // One member of a set: a character, or an escaped one.
  bool set_char(char32_t& out) {
    if (chars_[pos_] == U'\\') {
      if (pos_ + 1 >= chars_.size()) return fail("dangling '\\'");
      ++pos_;
    }
    out = chars_[pos_++];
    return true;
  }

  bool parse_set(Seq& out) {
    ++pos_;  // "["
    CharSet set;
    if (!at_end() && (chars_[pos_] == U'!' || chars_[pos_] == U'^')) {
      set.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (at_end()) return fail("unclosed character class; missing ']'");
      if (chars_[pos_] == U']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      char32_t lo = 0;
      if (!set_char(lo)) return false;
      const bool range = pos_ + 1 < chars_.size() && chars_[pos_] == U'-' &&
                         chars_[pos_ + 1] != U']';
      if (!range) {
        set.ranges.emplace_back(lo, lo);
        continue;
      }
      ++pos_;  // "-"
      char32_t hi = 0;
      if (!set_char(hi)) return false;
      if (lo > hi) {
        return fail("invalid range; '" + encode(lo) + "' > '" + encode(hi) +
                    "'");
      }
      set.ranges.emplace_back(lo, hi);
    }
    out.push_back(node(Node::Set, 0, static_cast<std::uint32_t>(sets_.size())));
    sets_.push_back(std::move(set));
    return true;
  }

  bool parse_alternatives(Seq& out, bool starts_component) {
    ++pos_;  // "{"
    Node group = node(Node::Alternatives);
    for (;;) {
      Seq alternative;
      if (!parse_seq(alternative, true, starts_component)) return false;
      if (at_end()) {
        return fail(
            "unclosed alternate group; missing '}' (maybe escape '{' with "
            "'[{]'?)");
      }
      group.alternatives.push_back(std::move(alternative));
      if (chars_[pos_++] == U'}') break;
    }
    out.push_back(std::move(group));
    return true;
  }

  std::vector<char32_t> chars_;
  std::vector<CharSet>& sets_;
  std::size_t pos_ = 0;
  std::string reason_;
};

using Inst = GlobPattern::Inst;

Inst inst(Inst::Op op, char32_t ch = 0, std::uint32_t x = 0) {
  return Inst{op, ch, x, 0};
}

class Compiler {
 public:
  explicit Compiler(std::vector<Inst>& program) : program_(program) {}

  void seq(const Seq& nodes) {
    for (const Node& node : nodes) one(node);
  }
  void finish() { emit(inst(Inst::Match)); }

 private:
  std::uint32_t pc() const {
    return static_cast<std::uint32_t>(program_.size());
  }
  std::uint32_t emit(Inst step) {
    program_.push_back(step);
    return pc() - 1;
  }

  void star() {
    const std::uint32_t split = emit(inst(Inst::Split));
    emit(inst(Inst::Any));
    emit(inst(Inst::Jump, 0, split));
    program_[split].x = split + 1;
    program_[split].y = pc();
  }

  void one(const Node& node) {
    switch (node.kind) {
      case Node::Literal:
        emit(inst(Inst::Char, node.ch));
        break;
      case Node::AnyChar:
        emit(inst(Inst::Any));
        break;
      case Node::Star:
        star();
        break;
      case Node::AnyDirs: {  // (.*/)?
        const std::uint32_t split = emit(inst(Inst::Split));
        star();
        emit(inst(Inst::Char, U'/'));
        program_[split].x = split + 1;
        program_[split].y = pc();
        break;
      }
      case Node::Set:
        emit(inst(Inst::Class, 0, node.set));
        break;
      case Node::Alternatives: {
        std::vector<std::uint32_t> exits;
        const std::size_t n = node.alternatives.size();
        for (std::size_t i = 0; i < n; ++i) {
          if (i + 1 == n) {
            seq(node.alternatives[i]);
            break;
          }
          const std::uint32_t split = emit(inst(Inst::Split));
          program_[split].x = split + 1;
          seq(node.alternatives[i]);
          exits.push_back(emit(inst(Inst::Jump)));
          program_[split].y = pc();
        }
        for (std::uint32_t at : exits) program_[at].x = pc();
        break;
      }
    }
  }

  std::vector<Inst>& program_;
};

// The states the matcher is in, each once, in the order first reached.
class StateList {
 public:
  explicit StateList(std::size_t size) : seen_(size, 0) {}

  void clear() {
    states_.clear();
    ++generation_;
  }
  // Adds `pc` and every state reachable from it without reading a character.
  void add(const std::vector<Inst>& program, std::uint32_t pc,
           std::vector<std::uint32_t>& stack) {
    stack.push_back(pc);
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      if (seen_[at] == generation_) continue;
      seen_[at] = generation_;
      const Inst& inst = program[at];
      if (inst.op == Inst::Jump) {
        stack.push_back(inst.x);
      } else if (inst.op == Inst::Split) {
        stack.push_back(inst.y);
        stack.push_back(inst.x);
      } else {
        states_.push_back(at);
      }
    }
  }
  const std::vector<std::uint32_t>& states() const { return states_; }

 private:
  std::vector<std::uint32_t> states_;
  std::vector<std::uint32_t> seen_;
  std::uint32_t generation_ = 1;
};

}  // namespace

bool GlobPattern::CharSet::contains(char32_t c) const {
  const bool in = std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
    return r.first <= c && c <= r.second;
  });
  return in != negated;
}

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern compiled;
  Parser parser(decode(pattern), compiled.sets_);
  std::optional<Seq> tree = parser.parse();
  if (!tree) {
    return Error("error parsing glob '" + std::string(pattern) +
                 "': " + parser.reason());
  }
  Compiler compiler(compiled.program_);
  compiler.seq(*tree);
  compiler.finish();
  return compiled;
}

bool GlobPattern::matches(std::string_view path) const {
  const std::size_t size = program_.size();
  StateList current(size);
  StateList next(size);
  std::vector<std::uint32_t> stack;
  current.add(program_, 0, stack);
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (current.states().empty()) return false;
    const char32_t c = next_char(path, pos);
    next.clear();
    for (std::uint32_t at : current.states()) {
      const Inst& inst = program_[at];
      bool step = false;
      switch (inst.op) {
        case Inst::Char:
          step = inst.ch == c;
          break;
        case Inst::Any:
          step = true;
          break;
        case Inst::Class:
          step = sets_[inst.x].contains(c);
          break;
        default:
          break;
      }
      if (step) next.add(program_, at + 1, stack);
    }
    std::swap(current, next);
  }
  for (std::uint32_t at : current.states()) {
    if (program_[at].op == Inst::Match) return true;
  }
  return false;
}

bool GlobSet::matches(std::string_view path) const {
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const GlobPattern& p) { return p.matches(path); });
}

}  // namespace vellorand
