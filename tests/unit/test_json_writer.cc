// The records' JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/json_writer.h"
#include "test_support.h"

namespace vellorand {
namespace {

using support::result;
using support::summary_of;

// Pins the exact layout: two spaces per level, keys in a fixed order, and the passed and failed
// counts after the results array.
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

// Empty arrays are written inline as '[]', both alone and as the summary's results field.
TEST(Json, EmptyForms) {
  EXPECT_EQ(*to_json(TestSummary{}),
            "{\n  \"results\": [],\n  \"passed\": 0,\n  \"failed\": 0\n}");
  EXPECT_EQ(*to_json(std::vector<TestItem>{}), "[]");
  EXPECT_EQ(*to_json(std::vector<FixtureUsage>{}), "[]");
  EXPECT_EQ(*to_json(std::vector<std::string>{}), "[]");
}

TEST(Json, ItemsUsagesAndTexts) {
  // Each item is written with file, name, full_name, marks and extra_keywords in that order,
  // whatever the values.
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

// One path that is not valid UTF-8 turns the whole call into an error, even when an item before it
// is fine; the same holds for a summary's results.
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

}  // namespace
}  // namespace vellorand
