// The per-test payload reader: what it accepts, and the exact message and
// position of every kind of refusal.
#include <gtest/gtest.h>

#include <string>

#include "runner/payload.h"

namespace vellorand {
namespace {

struct Accepted {
  const char* payload;
  bool passed;
  const char* output;
};

TEST(Payload, AcceptsBothFormsAndSkipsUnknownMembers) {
  const Accepted cases[] = {
      // What the harness writes.
      {R"({"passed": true, "output": ""})", true, ""},
      {R"({"passed": false, "output": "Traceback\n  boom\n"})", false,
       "Traceback\n  boom\n"},
      // Members in either order, white space anywhere between tokens.
      {R"({"output": "skipped: slow", "passed": true})", true,
       "skipped: slow"},
      {" \n\t\r{ \"passed\" :true ,\"output\":\"x\" } \n", true, "x"},
      // The array form.
      {R"([true, ""])", true, ""},
      {R"([false,"out"])", false, "out"},
      // Other members are skipped whatever they hold, even text that would
      // be refused as "output" (a lone surrogate) and deep nesting.
      {R"({"meta": {"a": [1, -2.5e3, null, true, "\ud800"], "b": {}},)"
       R"( "passed": true, "output": "o"})",
       true, "o"},
      {R"({"n": [[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]], "passed": false,)"
       R"( "output": ""})",
       false, ""},
      // Escapes, a pair of surrogate escapes, and raw UTF-8.
      {R"({"passed": false, "output": "q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 é"})",
       false, "q\" b\\ s/ \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80 \xC3\xA9"},
      // A key written with escapes is the same key.
      {R"({"p\u0061ssed": true, "output": ""})", true, ""},
  };
  for (const Accepted& c : cases) {
    Result<MarshaledTestResult> r = parse_payload(c.payload);
    ASSERT_TRUE(r.ok()) << c.payload << "\n" << r.error().message;
    EXPECT_EQ(r->passed, c.passed) << c.payload;
    EXPECT_EQ(r->output, c.output) << c.payload;
  }
}

struct Refused {
  std::string payload;
  const char* message;
};

TEST(Payload, RefusalsNameTheProblemAndWhereItWasFound) {
  const Refused cases[] = {
      // Nothing there.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      // Fields missing or given twice; reported after the closing brace, or
      // after the repeated key.
      {R"({"passed": true})", "missing field `output` at line 1 column 16"},
      {R"({"output": ""})", "missing field `passed` at line 1 column 14"},
      {"{\n  \"passed\": true\n}",
       "missing field `output` at line 3 column 1"},
      {R"({"passed": true, "passed": false, "output": ""})",
       "duplicate field `passed` at line 1 column 25"},
      {R"({"output": "", "output": "", "passed": true})",
       "duplicate field `output` at line 1 column 23"},
      // Members of the wrong type, described by what was found.
      {R"({"passed": 1, "output": ""})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"passed": -3, "output": ""})",
       "invalid type: integer `-3`, expected a boolean at line 1 column 13"},
      {R"({"passed": 1.5, "output": ""})",
       "invalid type: floating point `1.5`, expected a boolean at line 1 "
       "column 14"},
      {R"({"passed": 1e2, "output": ""})",
       "invalid type: floating point `100.0`, expected a boolean at line 1 "
       "column 14"},
      {R"({"passed": "yes", "output": ""})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"passed": null, "output": ""})",
       "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"passed": true, "output": null})",
       "invalid type: null, expected a string at line 1 column 31"},
      {R"({"passed": true, "output": false})",
       "invalid type: boolean `false`, expected a string at line 1 column 32"},
      {R"({"passed": true, "output": ["x"]})",
       "invalid type: sequence, expected a string at line 1 column 27"},
      {R"({"passed": true, "output": {}})",
       "invalid type: map, expected a string at line 1 column 27"},
      // The whole value neither object nor array.
      {R"("text")",
       "invalid type: string \"text\", expected struct MarshaledTestResult at "
       "line 1 column 6"},
      {"7",
       "invalid type: integer `7`, expected struct MarshaledTestResult at "
       "line 1 column 1"},
      {"null",
       "invalid type: null, expected struct MarshaledTestResult at line 1 "
       "column 4"},
      // Arrays of the wrong length.
      {"[]",
       "invalid length 0, expected struct MarshaledTestResult with 2 elements "
       "at line 1 column 2"},
      {"[true]",
       "invalid length 1, expected struct MarshaledTestResult with 2 elements "
       "at line 1 column 6"},
      {R"([true, "", 1])", "trailing characters at line 1 column 12"},
      {R"([true, "", ])", "trailing comma at line 1 column 12"},
      {R"(["x", ""])",
       "invalid type: string \"x\", expected a boolean at line 1 column 4"},
      // Anything after the value.
      {R"({"passed": true, "output": ""} x)",
       "trailing characters at line 1 column 32"},
      {R"([true, ""][])", "trailing characters at line 1 column 11"},
      // Escapes of lone surrogates, and broken escapes.
      {R"({"passed": true, "output": "\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 34"},
      {R"({"passed": true, "output": "\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 40"},
      {R"({"passed": true, "output": "\ud800\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 40"},
      {R"({"passed": true, "output": "\ud800x"})",
       "unexpected end of hex escape at line 1 column 35"},
      {R"({"passed": true, "output": "\ud800\n"})",
       "unexpected end of hex escape at line 1 column 36"},
      {R"({"passed": true, "output": "\ud800)",
       "EOF while parsing a string at line 1 column 34"},
      {R"({"passed": true, "output": "\u00zz"})",
       "invalid escape at line 1 column 33"},
      {R"({"passed": true, "output": "\q"})",
       "invalid escape at line 1 column 30"},
      {std::string(R"({"passed": true, "output": "a)") + "\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 30"},
      // Other syntax errors.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"([true, "")", "EOF while parsing a list at line 1 column 9"},
      {R"({"passed": true "output": ""})",
       "expected `,` or `}` at line 1 column 17"},
      {R"({"passed": true, "output": "",})",
       "trailing comma at line 1 column 31"},
      {R"({"passed" true})", "expected `:` at line 1 column 11"},
      {R"({"passed": tru})", "expected ident at line 1 column 15"},
      {R"({"passed": maybe})", "expected value at line 1 column 12"},
      {R"({1: 2})", "key must be a string at line 1 column 2"},
      {R"({"other": [1, 2,], "passed": true, "output": ""})",
       "expected value at line 1 column 17"},
      {R"({"other": 01, "passed": true, "output": ""})",
       "invalid number at line 1 column 12"},
  };
  for (const Refused& c : cases) {
    Result<MarshaledTestResult> r = parse_payload(c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().message, c.message) << c.payload;
  }
}

// Kept and skipped values go through the same scanners, so a value that
// breaks the syntax is refused alike whether it is the "passed" or the
// "output" member or one that is skipped. The three member names are of one
// length, so the positions agree too.
TEST(Payload, KeptAndSkippedValuesAreRefusedAlike) {
  const struct {
    std::string value;
    const char* message;
  } cases[] = {
      // Numbers cut short by the end of the input, and broken ones.
      {"1.", "EOF while parsing a value at line 1 column 13"},
      {"1e", "EOF while parsing a value at line 1 column 13"},
      {"1E+", "EOF while parsing a value at line 1 column 14"},
      {"-", "EOF while parsing a value at line 1 column 12"},
      {"1.x}", "invalid number at line 1 column 14"},
      {"1e-x}", "invalid number at line 1 column 15"},
      {"-x}", "invalid number at line 1 column 13"},
      {"01}", "invalid number at line 1 column 13"},
      // Strings cut short, and broken ones.
      {R"("ab)", "EOF while parsing a string at line 1 column 14"},
      {R"("a\)", "EOF while parsing a string at line 1 column 14"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 16"},
      {std::string("\"a\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 14"},
      {R"("a\q"})", "invalid escape at line 1 column 15"},
      {R"("\u00zz"})", "invalid escape at line 1 column 17"},
  };
  for (const auto& c : cases) {
    for (const char* member : {"passed", "output", "zzzzzz"}) {
      const std::string payload =
          std::string("{\"") + member + "\": " + c.value;
      Result<MarshaledTestResult> r = parse_payload(payload);
      ASSERT_FALSE(r.ok()) << payload;
      EXPECT_EQ(r.error().message, c.message) << payload;
    }
  }
}

}  // namespace
}  // namespace vellorand
