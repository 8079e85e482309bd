// Finding names similar to a mistyped word, for the tips of usage errors.
#pragma once

#include <string_view>
#include <vector>

namespace vellorand::cli {

// Jaro similarity of two texts, compared character by character: 1 for
// equal texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

// The candidates whose similarity to `typed` is above 0.7, from the least
// to the most similar; candidates of equal score keep their given order.
std::vector<std::string_view> similar_names(
    std::string_view typed, const std::vector<std::string_view>& candidates);

}  // namespace vellorand::cli
