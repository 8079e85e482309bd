// Usage errors as the command prints them on standard error.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "styled.h"

namespace vellorand::cli {

struct Tip {
  // Similar-name tips always stand after an empty line; other tips only
  // when they come first.
  bool similar = false;
  Styled text;  // what follows "tip: "
};

struct UsageError {
  Styled message;                // what follows "error: "
  bool possible_values = false;  // the capture values under the message
  std::vector<Tip> tips;
  std::optional<Styled> usage;
};

// "a similar {kind} exists: '{name}'" for the most similar of `names`
// (ordered from least to most similar), or, with `name_all` and several
// names, "some similar {kind}s exist: 'a', 'b'".
Tip similar_tip(std::string_view kind,
                const std::vector<std::string_view>& names,
                std::string_view name_prefix, bool name_all);

// The whole message, from "error:" to the closing newline.
Styled render_usage_error(const UsageError& error);

}  // namespace vellorand::cli
