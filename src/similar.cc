/*
 * Scores texts by Jaro similarity over decoded characters and keeps the candidate names that score
 * above a threshold, ordered by score.
 */
#include "similar.h"

#include <algorithm>
#include <string>
#include <utility>

#include "runner/utf8.h"

namespace vellorand::cli {
namespace {

// The characters of `text`; a byte that starts no valid sequence counts as
// one character of its own.
std::u32string characters(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!utf8::next(text, pos, c)) {
      // Each byte that starts no valid sequence becomes U+FFFD, so any two such bytes compare
      // equal.
      c = 0xFFFD;
      ++pos;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = characters(a_text);
  const std::u32string b = characters(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  const std::size_t longest = std::max(a.size(), b.size());
  // Half the longer length less one, and 0 for a longest length of one: for "martha" and "marhta"
  // it is 2.
  const std::size_t window = longest / 2 > 0 ? longest / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      // Greedy: each character of a takes the first unmatched equal character of b within the
      // window.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  std::size_t out_of_order = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(out_of_order) / 2.0;
  // For "martha" and "marhta": 6 matches, with t and h out of order twice, so t = 1, giving (6/6 +
  // 6/6 + 5/6) / 3 ≈ 0.944.
  return (m / static_cast<double>(a.size()) +
          m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::vector<std::string_view> similar_names(
    std::string_view typed, const std::vector<std::string_view>& candidates) {
  std::vector<std::pair<double, std::string_view>> kept;
  for (const std::string_view candidate : candidates) {
    const double score = jaro(typed, candidate);
    if (score > 0.7) kept.emplace_back(score, candidate);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    return x.first < y.first;
  });
  std::vector<std::string_view> names;
  for (const auto& [score, name] : kept) names.push_back(name);
  return names;
}

}  // namespace vellorand::cli
