/*
 * Builds the "error:" message a usage error prints, and tips that quote similar names, as styled
 * text: the message line, then any possible-values note, tips and usage, then the help hint.
 */
#include "usage_error.h"

#include <string>

#include "help.h"

namespace vellorand::cli {

Tip similar_tip(std::string_view kind,
                const std::vector<std::string_view>& names,
                std::string_view name_prefix, bool name_all) {
  Tip tip;
  tip.similar = true;
  const auto quoted = [&](std::string_view name) {
    tip.text.plain("'")
        .good(std::string(name_prefix) + std::string(name))
        .plain("'");
  };
  // With a single name, or without name_all, only the last name is quoted, which is the most
  // similar because callers order names from least to most similar.
  if (name_all && names.size() > 1) {
    tip.text.plain("some similar ").plain(kind).plain("s exist: ");
    bool first = true;
    for (const std::string_view name : names) {
      if (!first) tip.text.plain(", ");
      first = false;
      quoted(name);
    }
  } else {
    tip.text.plain("a similar ").plain(kind).plain(" exists: ");
    quoted(names.back());
  }
  return tip;
}

Styled render_usage_error(const UsageError& error) {
  Styled out;
  out.error("error:").plain(" ").append(error.message);
  if (error.possible_values) {
    out.plain("\n  ").append(possible_values_note(Style::Good));
  }
  bool first = true;
  for (const Tip& tip : error.tips) {
    // An empty line comes before the first tip and before every similar-name tip. For tips [other,
    // other], only the first gets one.
    if (tip.similar || first) out.plain("\n");
    first = false;
    out.plain("\n  ").good("tip:").plain(" ").append(tip.text);
  }
  if (error.usage) out.plain("\n\n").append(*error.usage);
  out.plain("\n\nFor more information, try '").literal("--help").plain("'.\n");
  return out;
}

}  // namespace vellorand::cli
