/*
 * Builds the three listings. Mark names come from a normal test discovery, while fixtures and
 * fixtures per test come from the harness, through one entry call each that is given the file
 * path. In both fixture listings, names beginning with "_" are removed unless the configured
 * verbose level is nonzero; only the flat fixture list is sorted afterwards.
 */
#include "runner/listings.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/dictionaries.h"
#include "runner/discovery.h"
#include "runner/python.h"

namespace vellorand {
namespace {

constexpr std::string_view kPerTestNotList =
    "Python fixtures_per_test returned unexpected value: ";
constexpr std::string_view kPerTestEntryNotDict =
    "Python fixtures_per_test entry was not a dict: ";
constexpr std::string_view kPerTestDict = "fixtures-per-test dictionary";

// Names that begin with "_" are private fixtures, shown only when the user
// asked for more detail.
void drop_private_fixtures(std::vector<std::string>& names,
                           std::uint8_t verbose) {
  // Any nonzero verbose keeps every name. At zero, {"_tmp", "db"} becomes {"db"}, and an empty
  // name is kept.
  if (verbose != 0) return;
  std::erase_if(names, [](const std::string& name) {
    return !name.empty() && name.front() == '_';
  });
}

}  // namespace

Result<std::vector<std::string>> list_markers(const Path& path,
                                              const RunConfig& config) {
  auto items = discover_tests(path, config);
  if (!items) return std::move(items).error();
  // The set drops marks repeated across items and orders them by byte comparison; the marks can be
  // moved out because items is a local copy.
  std::set<std::string> marks;
  for (TestItem& item : *items) {
    for (std::string& mark : item.marks) marks.insert(std::move(mark));
  }
  return std::vector<std::string>(marks.begin(), marks.end());
}

Result<std::vector<std::string>> list_fixtures(const Path& path,
                                               const RunConfig& config) {
  auto names =
      py::run_entry([&](py::Entry& entry) -> Result<std::vector<std::string>> {
        auto answer =
            entry.call(harness::kListFixtures, py::strict_path(path));
        if (!answer) return std::move(answer).error();
        return py::to_text_list(answer->get());
      });
  // A failed entry call or conversion is returned as it came.
  if (!names) return names;
  drop_private_fixtures(*names, config.verbose);
  // Sorted but not deduplicated: a name the harness returns twice is listed twice.
  std::stable_sort(names->begin(), names->end());
  return names;
}

Result<std::vector<FixtureUsage>> list_fixtures_per_test(
    const Path& path, const RunConfig& config) {
  return py::run_entry(
      [&](py::Entry& entry) -> Result<std::vector<FixtureUsage>> {
        auto answer =
            entry.call(harness::kFixturesPerTest, py::strict_path(path));
        if (!answer) return std::move(answer).error();
        auto dicts = py::to_dict_list(answer->get(), kPerTestNotList,
                                      kPerTestEntryNotDict);
        if (!dicts) return std::move(dicts).error();
        std::vector<FixtureUsage> usages;
        usages.reserve(dicts->size());
        // Entries keep the harness's order. Any entry without a text "name" or a text-list
        // "fixtures" fails the whole listing, and each entry's fixture names are filtered but not
        // sorted.
        for (const py::Ref& dict : *dicts) {
          auto test = py::text_key(dict.get(), "name", kPerTestDict);
          if (!test) return std::move(test).error();
          auto names = py::text_list_key(dict.get(), "fixtures", kPerTestDict);
          if (!names) return std::move(names).error();
          drop_private_fixtures(*names, config.verbose);
          usages.push_back({std::move(test).value(), std::move(names).value()});
        }
        return usages;
      });
}

}  // namespace vellorand
