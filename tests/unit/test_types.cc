// The records' JSON forms and the text report of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/types.h"
#include "test_support.h"

namespace vellorand {
namespace {

using support::CapturedWriter;

std::string report(const TestSummary& summary) {
  CapturedWriter out;
  summary.print_summary(out.writer());
  return out.text();
}

TestResult result(std::string file, std::string name, bool passed,
                  std::string output = "",
                  std::vector<std::string> marks = {}) {
  return TestResult{Path(std::move(file)), std::move(name), passed,
                    std::move(output), std::move(marks)};
}

TestSummary summary_of(std::vector<TestResult> results) {
  TestSummary summary;
  for (const TestResult& r : results)
    (r.passed ? summary.passed : summary.failed)++;
  summary.results = std::move(results);
  return summary;
}

TEST(Json, SummaryWithOnePassingResult) {
  const TestSummary summary =
      summary_of({result("t/test_a.py", "test_one", true)});
  EXPECT_EQ(*to_json(summary),
            "{\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"file\": \"t/test_a.py\",\n"
            "      \"full_name\": \"test_one\",\n"
            "      \"passed\": true,\n"
            "      \"output\": \"\",\n"
            "      \"marks\": []\n"
            "    }\n"
            "  ],\n"
            "  \"passed\": 1,\n"
            "  \"failed\": 0\n"
            "}");
}

TEST(Json, EmptyForms) {
  EXPECT_EQ(*to_json(TestSummary{}),
            "{\n  \"results\": [],\n  \"passed\": 0,\n  \"failed\": 0\n}");
  EXPECT_EQ(*to_json(std::vector<TestItem>{}), "[]");
  EXPECT_EQ(*to_json(std::vector<FixtureUsage>{}), "[]");
  EXPECT_EQ(*to_json(std::vector<std::string>{}), "[]");
}

TEST(Json, ItemsUsagesAndTexts) {
  const std::vector<TestItem> items = {
      {"a/test_x.py",
       "TestK.test_m[0]",
       "TestK.test_m[0]",
       {"slow", "db"},
       {"TestK"}},
      {"a/test_x.py", "test_plain", "test_plain", {}, {}},
  };
  EXPECT_EQ(*to_json(items),
            "[\n"
            "  {\n"
            "    \"file\": \"a/test_x.py\",\n"
            "    \"name\": \"TestK.test_m[0]\",\n"
            "    \"full_name\": \"TestK.test_m[0]\",\n"
            "    \"marks\": [\n"
            "      \"slow\",\n"
            "      \"db\"\n"
            "    ],\n"
            "    \"extra_keywords\": [\n"
            "      \"TestK\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"a/test_x.py\",\n"
            "    \"name\": \"test_plain\",\n"
            "    \"full_name\": \"test_plain\",\n"
            "    \"marks\": [],\n"
            "    \"extra_keywords\": []\n"
            "  }\n"
            "]");
  const std::vector<FixtureUsage> usages = {{"test_a", {"tmp_path", "capsys"}},
                                            {"test_b", {}}};
  EXPECT_EQ(*to_json(usages),
            "[\n"
            "  {\n"
            "    \"test\": \"test_a\",\n"
            "    \"fixtures\": [\n"
            "      \"tmp_path\",\n"
            "      \"capsys\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"test\": \"test_b\",\n"
            "    \"fixtures\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(*to_json(std::vector<std::string>{"slow", "db"}),
            "[\n  \"slow\",\n  \"db\"\n]");
}

TEST(Json, TextEscapes) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"a\tb\nc\"d\\e", R"("a\tb\nc\"d\\e")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b \x7f caf\xc3\xa9 \xe2\x82\xac",
       "\"a/b \x7f caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*to_json(std::vector<std::string>{c.text}),
              "[\n  " + c.written + "\n]");
  }
}

TEST(Json, PathThatIsNotUtf8FailsTheWholeDocument) {
  const std::string bad = "t/caf\xe9.py";
  const Result<std::string> items = to_json(std::vector<TestItem>{
      {"t/ok.py", "a", "a", {}, {}}, {bad, "b", "b", {}, {}}});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, "path contains invalid UTF-8 characters");
  const Result<std::string> summary =
      to_json(summary_of({result(bad, "test_x", false, "boom")}));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "path contains invalid UTF-8 characters");
}

TEST(TextReport, NoResults) {
  EXPECT_EQ(report(TestSummary{}), "\nSummary: 0 passed, 0 failed\n");
}

TEST(TextReport, PassesFailuresAndTheirOutput) {
  const TestSummary summary = summary_of({
      result("t/test_a.py", "test_ok", true),
      result("t/test_a.py", "test_skip", true, "skipped: later"),
      result("t/test_a.py", "test_xfail", true, "xfail: known"),
      // Trailing line end and blanks go; leading blanks and inner carriage
      // returns stay.
      result("t/test_a.py", "test_bad", false, "  first\r\nsecond\n   \n"),
      result("t/test_a.py", "test_empty", false, ""),
      result("t/test_a.py", "test_blank", false, " \t\n"),
      result("t/test_a.py", "test_ok2", true),
      // Unicode White_Space at the end goes too; other characters stay.
      result("t/test_b.py", "test_unicode", false,
             "x\xe2\x80\x8b\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85\x0b"),
      result("t/test_b.py", "TestK.test_m[1]", false, "last"),
  });
  EXPECT_EQ(report(summary),
            "ok t/test_a.py:test_ok\n"
            "ok t/test_a.py:test_skip\n"
            "ok t/test_a.py:test_xfail\n"
            "FAILED t/test_a.py:test_bad\n"
            "  first\r\nsecond\n"
            "\n"
            "FAILED t/test_a.py:test_empty\n"
            "\n"
            "\n"
            "FAILED t/test_a.py:test_blank\n"
            "\n"
            "\n"
            "ok t/test_a.py:test_ok2\n"
            "FAILED t/test_b.py:test_unicode\n"
            "x\xe2\x80\x8b\n"  // U+200B is not White_Space
            "\n"
            "FAILED t/test_b.py:TestK.test_m[1]\n"
            "last\n"
            "\n"
            "\n"
            "Summary: 4 passed, 5 failed\n");
}

TEST(TextReport, PathThatIsNotUtf8IsShownWithReplacement) {
  const TestSummary summary =
      summary_of({result("t/caf\xe9.py", "test_x", true)});
  EXPECT_EQ(report(summary),
            "ok t/caf\xef\xbf\xbd.py:test_x\n\nSummary: 1 passed, 0 failed\n");
}

TEST(TextForms, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", r},
      {"a\xe2\x82z", "a" + r + "z"},        // truncated sequence: one
      {"\xf0\x9f\x98", r},                  // truncated at the end: one
      {"\xe0\x80\x80", r + r + r},          // overlong: lead and each byte
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xc3(", r + "("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.shown);
  }
}

TEST(TextForms, CaptureModeNames) {
  EXPECT_EQ(capture_mode_name(CaptureMode::Fd), "Fd");
  EXPECT_EQ(capture_mode_name(CaptureMode::Sys), "Sys");
  EXPECT_EQ(capture_mode_name(CaptureMode::No), "No");
  EXPECT_EQ(capture_mode_name(CaptureMode::TeeSys), "TeeSys");
}

}  // namespace
}  // namespace vellorand
