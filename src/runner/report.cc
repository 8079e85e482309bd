// The text report of a run.
#include <string>

#include "runner/fd_writer.h"
#include "runner/types.h"
#include "runner/utf8.h"

namespace vellorand {

void TestSummary::print_summary() const {
  FdWriter& out = standard_output();
  print_summary(out);
  // Flushed here; the overload that takes a writer leaves flushing to its caller.
  out.flush();
}

void TestSummary::print_summary(FdWriter& out) const {
  for (const TestResult& result : results) {
    out << (result.passed ? "ok " : "FAILED ") << display_path(result.file)
        << ':' << result.full_name << '\n';
    if (!result.passed) {
      // Trailing white space is trimmed, so each failure's output is followed by exactly one blank
      // line.
      out << utf8::trim_end_white_space(result.output) << "\n\n";
    }
  }
  // The totals come from the passed and failed fields, not from counting the results.
  out << "\nSummary: " << std::to_string(passed) << " passed, "
      << std::to_string(failed) << " failed\n";
}

}  // namespace vellorand
