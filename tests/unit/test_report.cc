// The text report of a run.
#include <gtest/gtest.h>

#include <string>

#include "runner/types.h"
#include "test_support.h"

namespace vellorand {
namespace {

using support::CapturedWriter;
using support::result;
using support::summary_of;

// Runs print_summary into a CapturedWriter, which flushes and reads its temporary file back, so a
// whole report can be compared as one string.
std::string report(const TestSummary& summary) {
  CapturedWriter out;
  summary.print_summary(out.writer());
  return out.text();
}

// With no results only the summary line is printed, after one empty line, and both counts are
// zero.
TEST(TextReport, NoResults) {
  EXPECT_EQ(report(TestSummary{}), "\nSummary: 0 passed, 0 failed\n");
}

TEST(TextReport, PassesFailuresAndTheirOutput) {
  // summary_of counts each result by its passed flag, so these nine give four passes and five
  // failures, as the last expected line must show.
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
  // Each result gets an "ok" or "FAILED" line with file:name. Only failures show their output,
  // trimmed at the end, then a line end and an empty line. So an empty or all-blank output leaves
  // two empty lines. Output of passing results, such as the skip and xfail texts, is not shown.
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

// Only the file path is checked here; the name and the summary line are as in the other cases.
TEST(TextReport, PathThatIsNotUtf8IsShownWithReplacement) {
  const TestSummary summary =
      summary_of({result("t/caf\xe9.py", "test_x", true)});
  // The byte that is not UTF-8 becomes the replacement character's three UTF-8 bytes in the text,
  // while the rest of the path stays as it was.
  EXPECT_EQ(report(summary),
            "ok t/caf\xef\xbf\xbd.py:test_x\n\nSummary: 1 passed, 0 failed\n");
}

}  // namespace
}  // namespace vellorand
