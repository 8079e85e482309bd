#include "runner/glob.h"

#include <algorithm>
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

using CharSet = GlobPattern::CharSet;
using Inst = GlobPattern::Inst;

Inst inst(Inst::Op op, char32_t ch = 0, std::uint32_t x = 0) {
  return Inst{op, ch, x, 0};
}

// Reads the pattern once, left to right, and writes the matcher's program as
// it goes. Open alternate groups are kept on a stack of their own rather
// than on the call stack, so no nesting depth can exhaust it.
class Compiler {
 public:
  Compiler(std::vector<char32_t> chars, std::vector<Inst>& program,
           std::vector<CharSet>& sets)
      : chars_(std::move(chars)), program_(program), sets_(sets) {}

  // False with reason() set when the pattern does not parse.
  bool compile() {
    while (!at_end()) {
      if (!step()) return false;
    }
    if (!groups_.empty()) {
      return fail(
          "unclosed alternate group; missing '}' (maybe escape '{' with "
          "'[{]'?)");
    }
    emit(inst(Inst::Match));
    return true;
  }
  const std::string& reason() const { return reason_; }

 private:
  // An alternate group whose closing "}" is still to come.
  struct Group {
    std::uint32_t split;               // before the current alternative
    std::vector<std::uint32_t> exits;  // jumps past the group, to patch
    bool starts_component;             // whether each alternative does
    bool outer_starts_component;       // the enclosing sequence's flag
  };

  bool at_end() const { return pos_ >= chars_.size(); }

  bool fail(std::string why) {
    reason_ = std::move(why);
    return false;
  }

  std::uint32_t pc() const {
    return static_cast<std::uint32_t>(program_.size());
  }
  std::uint32_t emit(Inst step) {
    program_.push_back(step);
    return pc() - 1;
  }

  // Whether the next node would begin a path component: the sequence is
  // empty and begins one, or its last node is a literal "/".
  bool at_component_start() const {
    return seq_empty_ ? seq_starts_component_ : last_is_slash_;
  }

  // Notes that a node was added to the current sequence.
  void added(bool is_slash = false) {
    seq_empty_ = false;
    last_is_slash_ = is_slash;
  }

  void start_sequence(bool starts_component) {
    seq_empty_ = true;
    last_is_slash_ = false;
    seq_starts_component_ = starts_component;
  }

  // One node of the pattern, or one "{", "," or "}" of a group.
  bool step() {
    const char32_t c = chars_[pos_];
    const bool in_group = !groups_.empty();
    switch (c) {
      case U'\\':
        if (pos_ + 1 >= chars_.size()) return fail("dangling '\\'");
        literal(chars_[pos_ + 1]);
        pos_ += 2;
        return true;
      case U'?':
        emit(inst(Inst::Any));
        added();
        ++pos_;
        return true;
      case U'*':
        stars();
        return true;
      case U'[':
        return set();
      case U'{':
        open_group();
        return true;
      case U',':
        if (!in_group) break;
        next_alternative();
        return true;
      case U'}':
        if (!in_group) {
          return fail(
              "unopened alternate group; missing '{' (maybe escape '}' with "
              "'[}]'?)");
        }
        close_group();
        return true;
      default:
        break;
    }
    literal(c);
    ++pos_;
    return true;
  }

  void literal(char32_t c) {
    emit(inst(Inst::Char, c));
    added(c == U'/');
  }

  // Any run of characters: a loop over Any.
  void star() {
    const std::uint32_t split = emit(inst(Inst::Split));
    emit(inst(Inst::Any));
    emit(inst(Inst::Jump, 0, split));
    program_[split].x = split + 1;
    program_[split].y = pc();
  }

  // A run of "*": "**/" at the start of a component is any run of leading
  // directories, (.*/)?; anything else is one star.
  void stars() {
    std::size_t run = 0;
    while (pos_ + run < chars_.size() && chars_[pos_ + run] == U'*') ++run;
    const bool dirs = run == 2 && pos_ + 2 < chars_.size() &&
                      chars_[pos_ + 2] == U'/' && at_component_start();
    if (dirs) {
      const std::uint32_t split = emit(inst(Inst::Split));
      star();
      emit(inst(Inst::Char, U'/'));
      program_[split].x = split + 1;
      program_[split].y = pc();
      pos_ += 3;
    } else {
      star();
      pos_ += run;
    }
    added();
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

  bool set() {
    ++pos_;  // "["
    CharSet members;
    if (!at_end() && (chars_[pos_] == U'!' || chars_[pos_] == U'^')) {
      members.negated = true;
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
        members.ranges.emplace_back(lo, lo);
        continue;
      }
      ++pos_;  // "-"
      char32_t hi = 0;
      if (!set_char(hi)) return false;
      if (lo > hi) {
        return fail("invalid range; '" + encode(lo) + "' > '" + encode(hi) +
                    "'");
      }
      members.ranges.emplace_back(lo, hi);
    }
    emit(inst(Inst::Class, 0, static_cast<std::uint32_t>(sets_.size())));
    sets_.push_back(std::move(members));
    added();
    return true;
  }

  // Every alternative but the last is entered through a Split whose second
  // branch leads to the next alternative, and left by a Jump past the group.
  void open_group() {
    ++pos_;  // "{"
    const bool starts = at_component_start();
    groups_.push_back(Group{emit_alternative_split(), {}, starts,
                            seq_starts_component_});
    start_sequence(starts);
  }

  void next_alternative() {
    ++pos_;  // ","
    Group& group = groups_.back();
    group.exits.push_back(emit(inst(Inst::Jump)));
    program_[group.split].y = pc();
    group.split = emit_alternative_split();
    start_sequence(group.starts_component);
  }

  // The last alternative needs no choice: its Split becomes a plain step on.
  void close_group() {
    ++pos_;  // "}"
    Group& group = groups_.back();
    program_[group.split] = inst(Inst::Jump, 0, group.split + 1);
    for (std::uint32_t at : group.exits) program_[at].x = pc();
    const bool outer_starts = group.outer_starts_component;
    groups_.pop_back();
    seq_starts_component_ = outer_starts;
    added();
  }

  std::uint32_t emit_alternative_split() {
    const std::uint32_t split = emit(inst(Inst::Split));
    program_[split].x = split + 1;
    return split;
  }

  std::vector<char32_t> chars_;
  std::vector<Inst>& program_;
  std::vector<CharSet>& sets_;
  std::vector<Group> groups_;
  std::size_t pos_ = 0;
  bool seq_empty_ = true;
  bool last_is_slash_ = false;
  bool seq_starts_component_ = true;
  std::string reason_;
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
  Compiler compiler(decode(pattern), compiled.program_, compiled.sets_);
  if (!compiler.compile()) {
    return Error("error parsing glob '" + std::string(pattern) +
                 "': " + compiler.reason());
  }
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
