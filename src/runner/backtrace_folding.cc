#include "runner/backtrace_folding.h"

#include <string_view>

namespace vellorand::py {
namespace {

constexpr std::string_view kFrameStart = "  File \"";
constexpr std::string_view kHarnessFrame = "  File \"vellorand_helper.py\"";
constexpr std::string_view kImportFrame = "  File \"<frozen importlib._bootstrap";
constexpr std::string_view kRepeatStart = "  [Previous line repeated ";
// Far more than any stack holds; a larger count is taken as this.
constexpr long long kMostRepeats = 1'000'000'000;

// Writes the elements given to `add` to `out`, each run of the runner's
// frames held back until the run ends.
class FrameFolder {
 public:
  explicit FrameFolder(std::string& out) : out_(out) {}

  void add(const std::string& element) {
    const std::string_view text = element;
    if (text.starts_with(kHarnessFrame) ||
        (folding_ && text.starts_with(kImportFrame))) {
      if (!innermost_.empty()) ++folded_;
      innermost_ = element;
      folding_ = true;
    } else if (folding_ && text.starts_with(kRepeatStart)) {
      folded_ += repeats(text);
    } else if (text.starts_with(kFrameStart) ||
               text.starts_with(kRepeatStart)) {
      fold(false);
      out_ += element;
      user_frames_ = true;
    } else {
      // A line between parts of the traceback, or the exception's own.
      finish_part();
      out_ += element;
    }
  }

  void finish_part() {
    fold(!user_frames_);
    user_frames_ = false;
  }

 private:
  // The count of "[Previous line repeated N more times]".
  static long long repeats(std::string_view text) {
    long long count = 0;
    for (char c : text.substr(kRepeatStart.size())) {
      if (c < '0' || c > '9' || count > kMostRepeats) break;
      count = count * 10 + (c - '0');
    }
    return count;
  }

  void fold(bool keep_innermost) {
    if (!folding_) return;
    const long long count = folded_ + (keep_innermost ? 0 : 1);
    if (count > 0) {
      out_ += "  (" + std::to_string(count) + " frame" +
              (count == 1 ? "" : "s") + " of vellorand)\n";
    }
    if (keep_innermost) out_ += innermost_;
    folding_ = false;
    folded_ = 0;
    innermost_.clear();
  }

  std::string& out_;
  bool folding_ = false;
  bool user_frames_ = false;
  long long folded_ = 0;    // the runner's frames before innermost_
  std::string innermost_;   // the last of the runner's frames met
};


}  // namespace

std::string fold_runner_frames(const std::vector<std::string>& elements) {
  std::string text;
  FrameFolder folder(text);
  for (const std::string& element : elements) folder.add(element);
  folder.finish_part();
  return text;
}

}  // namespace vellorand::py
