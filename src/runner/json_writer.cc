/*
 * Turns the runner's records into indented JSON in one string, two spaces per level. A JsonWriter
 * appends to out_ as its methods are called, keeping the depth in level_ and, for each open
 * object, whether a member has been written; list() and the object calls must nest properly. Only
 * a path that is not valid UTF-8 fails, and then the partly written text is dropped and the error
 * returned.
 */
#include "runner/json_writer.h"

#include <string>

#include "runner/utf8.h"

namespace vellorand {
namespace {

// The pretty JSON form, built in memory.
class JsonWriter {
 public:
  std::string take() && { return std::move(out_); }

  // Escapes only what JSON requires: the quote, the backslash and bytes below 0x20. Every other
  // byte, non-ASCII included, is copied unchanged, and nothing here checks that the text is valid
  // UTF-8.
  void text(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  Status path(const Path& value) {
    // Checked before anything is written, so a failing path adds nothing to out_ after its key.
    if (!utf8::valid(value.native())) {
      return Error("path contains invalid UTF-8 characters");
    }
    text(value.native());
    return ok_status();
  }

  void count(std::uint64_t value) { out_ += std::to_string(value); }
  void flag(bool value) { out_ += value ? "true" : "false"; }

  // Writes a list at nesting level `level`; `element(item)` writes one
  // element's value and may fail.
  template <class T, class F>
  Status list(const std::vector<T>& items, F&& element) {
    // An empty list stays on one line. Otherwise each element starts a new line one level deeper,
    // and the bracket closes at the outer level: two strings at level 0 give "[\n  "a",\n
    // "b"\n]".
    if (items.empty()) {
      out_ += "[]";
      return ok_status();
    }
    out_ += '[';
    ++level_;
    bool first = true;
    for (const T& item : items) {
      out_ += first ? "\n" : ",\n";
      first = false;
      indent();
      Status done = element(item);
      // An element's failure returns at once, leaving the brackets and level_ unfinished; every
      // caller then discards the writer's output.
      if (!done) return done;
    }
    --level_;
    out_ += '\n';
    indent();
    out_ += ']';
    return ok_status();
  }

  void texts(const std::vector<std::string>& items) {
    Status ignored = list(items, [&](const std::string& t) {
      text(t);
      return ok_status();
    });
    (void)ignored;
  }

  // Objects: open, then one key() before each member's value, then close.
  void open_object() {
    out_ += '{';
    ++level_;
    first_member_.push_back(true);
  }
  void key(std::string_view name) {
    // Members come after open_object has raised the level, so they sit one step past the brace. A
    // value that is a list opens on the key's line.
    out_ += first_member_.back() ? "\n" : ",\n";
    first_member_.back() = false;
    indent();
    text(name);
    out_ += ": ";
  }
  // Every record has members, so an object is never written empty.
  void close_object() {
    first_member_.pop_back();
    --level_;
    out_ += '\n';
    indent();
    out_ += '}';
  }

 private:
  void indent() { out_.append(2 * level_, ' '); }

  std::string out_;
  std::size_t level_ = 0;
  std::vector<bool> first_member_;  // one per open object
};

Status write_item(JsonWriter& json, const TestItem& item) {
  json.open_object();
  json.key("file");
  // The file is written first because it is the only member that can fail.
  if (Status ok = json.path(item.file); !ok) return ok;
  json.key("name");
  json.text(item.name);
  json.key("full_name");
  json.text(item.full_name);
  json.key("marks");
  json.texts(item.marks);
  json.key("extra_keywords");
  json.texts(item.extra_keywords);
  json.close_object();
  return ok_status();
}

Status write_usage(JsonWriter& json, const FixtureUsage& usage) {
  json.open_object();
  json.key("test");
  json.text(usage.test);
  json.key("fixtures");
  json.texts(usage.fixtures);
  json.close_object();
  return ok_status();
}

Status write_result(JsonWriter& json, const TestResult& result) {
  json.open_object();
  json.key("file");
  if (Status ok = json.path(result.file); !ok) return ok;
  json.key("full_name");
  json.text(result.full_name);
  json.key("passed");
  json.flag(result.passed);
  json.key("output");
  json.text(result.output);
  json.key("marks");
  json.texts(result.marks);
  json.close_object();
  return ok_status();
}

// Gives the list's error when the list failed, and the finished text otherwise.
Result<std::string> finish(JsonWriter&& json, Status status) {
  if (!status) return std::move(status).error();
  return std::move(json).take();
}

}  // namespace

Result<std::string> to_json(const std::vector<TestItem>& items) {
  JsonWriter json;
  Status status = json.list(
      items, [&](const TestItem& item) { return write_item(json, item); });
  return finish(std::move(json), std::move(status));
}

Result<std::string> to_json(const std::vector<FixtureUsage>& usages) {
  JsonWriter json;
  Status status = json.list(usages, [&](const FixtureUsage& usage) {
    return write_usage(json, usage);
  });
  return finish(std::move(json), std::move(status));
}

Result<std::string> to_json(const TestSummary& summary) {
  JsonWriter json;
  json.open_object();
  json.key("results");
  Status status = json.list(summary.results, [&](const TestResult& result) {
    return write_result(json, result);
  });
  if (!status) return std::move(status).error();
  json.key("passed");
  json.count(summary.passed);
  json.key("failed");
  json.count(summary.failed);
  json.close_object();
  return std::move(json).take();
}

Result<std::string> to_json(const std::vector<std::string>& texts) {
  JsonWriter json;
  json.texts(texts);
  // Plain strings cannot fail, so the text is returned without a check.
  return std::move(json).take();
}

}  // namespace vellorand
