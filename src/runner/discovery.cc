#include "runner/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "runner/dictionaries.h"
#include "runner/glob.h"
#include "runner/ignore_paths.h"
#include "runner/os_error.h"
#include "runner/plugin.h"
#include "runner/python.h"
#include "runner/utf8.h"
#include "runner/walk.h"

namespace vellorand {
namespace {

constexpr std::string_view kIgnoreHookFailed =
    "Failed to run ignore_collect hook: ";
constexpr std::string_view kDiscoveryNotList =
    "Python discovery returned unexpected value: ";
constexpr std::string_view kDiscoveryItemNotDict =
    "Python discovery item was not a dict: ";
constexpr std::string_view kDiscoveryDict = "discovery dictionary";
constexpr std::string_view kKeywordFailed = "Failed to run keyword matcher: ";
constexpr std::string_view kMarkExprFailed =
    "Failed to run mark expression matcher: ";

// Installs the vellorand module if needed and empties its hook tables, so
// every collection starts without hooks from an earlier one.
Status reset_vellorand_module() {
  return py::run_entry([](py::Entry& entry) -> Status {
    auto ensured = entry.call(harness::kEnsureVellorandModule);
    if (!ensured) return std::move(ensured).error();
    auto reset = entry.call_vellorand(harness::kResetHooks);
    if (!reset) return std::move(reset).error();
    return ok_status();
  });
}

Error unreadable(const Path& path, int error) {
  return Error("Path cannot be read: " + display_path(path) + ": " +
               os_error_text(error));
}

Result<GlobSet> compile_ignore_globs(const std::vector<std::string>& globs) {
  std::vector<GlobPattern> patterns;
  patterns.reserve(globs.size());
  for (const std::string& glob : globs) {
    auto compiled = GlobPattern::compile(glob);
    if (!compiled) {
      return Error("Invalid ignore-glob pattern " + glob + ": " +
                   compiled.error().message);
    }
    patterns.push_back(std::move(compiled).value());
  }
  return GlobSet(std::move(patterns));
}

// A mistyped path must not pass for a suite without tests, and neither may
// one that cannot be read: a directory that cannot be listed, or a path
// below a directory that cannot be searched. What cannot be read below the
// path is left to the walk, which passes over it.
Status require_readable(const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return Error("Path does not exist: " + display_path(path));
    }
    return unreadable(path, error);
  }
  if (!S_ISDIR(info.st_mode)) return ok_status();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unreadable(path, errno);
  ::close(fd);
  return ok_status();
}

// A regular file whose name has the extension "py" and whose walked path is
// UTF-8 text. The extension is what follows the last "." of a name that has
// a "." other than its first character.
bool is_candidate(const WalkEntry& entry) {
  if (entry.kind != FileKind::Regular) return false;
  const std::string_view name = entry.name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (name.substr(dot + 1) != "py") return false;
  return utf8::valid(entry.path);
}

// Makes the call `call(entry)` of a harness function in one entry, and
// reads its answer as a flag. An error's message is put after `failed`.
template <class Call>
Result<bool> ask_harness(std::string_view failed, Call&& call) {
  Result<bool> answer = py::run_entry([&](py::Entry& entry) -> Result<bool> {
    Result<py::Ref> result = call(entry);
    if (!result) return std::move(result).error();
    return py::to_flag(result->get());
  });
  if (!answer) return std::move(answer).error().prefixed(failed);
  return answer;
}

// The walked path is UTF-8 (a candidate), so its plain text is its strict
// path text.
Result<bool> hook_ignores_path(std::string_view path, const RunConfig& config) {
  return ask_harness(kIgnoreHookFailed, [&](py::Entry& entry) {
    return entry.call(harness::kShouldIgnoreCollect, py::text(path),
                      py::ignore_hook_config_dict(config));
  });
}

Result<std::vector<TestItem>> discover_file(std::string_view path) {
  return py::run_entry([&](py::Entry& entry) -> Result<std::vector<TestItem>> {
    auto answer = entry.call(harness::kDiscoverWithHooks, py::text(path));
    if (!answer) return std::move(answer).error();
    auto dicts = py::to_dict_list(answer->get(), kDiscoveryNotList,
                                  kDiscoveryItemNotDict);
    if (!dicts) return std::move(dicts).error();
    std::vector<TestItem> items;
    items.reserve(dicts->size());
    const SharedPath file{std::string(path)};
    for (const py::Ref& dict : *dicts) {
      auto name = py::text_key(dict.get(), "name", kDiscoveryDict);
      if (!name) return std::move(name).error();
      auto marks = py::text_list_key(dict.get(), "marks", kDiscoveryDict);
      if (!marks) return std::move(marks).error();
      auto extra =
          py::text_list_key(dict.get(), "extra_keywords", kDiscoveryDict);
      if (!extra) return std::move(extra).error();
      TestItem item;
      item.file = file;
      item.full_name = *name;
      item.name = std::move(name).value();
      item.marks = std::move(marks).value();
      item.extra_keywords = std::move(extra).value();
      items.push_back(std::move(item));
    }
    return items;
  });
}

Result<bool> match_keyword(const std::string& expr, const TestItem& item) {
  return ask_harness(kKeywordFailed, [&](py::Entry& entry) {
    return entry.call(harness::kMatchKeyword, py::text(expr),
                      py::text(item.full_name),
                      py::text_list(item.extra_keywords));
  });
}

Result<bool> match_markexpr(const std::string& expr, const TestItem& item) {
  return ask_harness(kMarkExprFailed, [&](py::Entry& entry) {
    return entry.call(harness::kMatchMarkexpr, py::text(expr),
                      py::text_list(item.marks));
  });
}

// Keeps the items of one file that both expressions select, in order.
Status select_items(std::vector<TestItem>& found, const RunConfig& config,
                    std::vector<TestItem>& out) {
  for (TestItem& item : found) {
    if (config.k_expr) {
      auto keep = match_keyword(*config.k_expr, item);
      if (!keep) return std::move(keep).error();
      if (!*keep) continue;
    }
    if (config.m_expr) {
      auto keep = match_markexpr(*config.m_expr, item);
      if (!keep) return std::move(keep).error();
      if (!*keep) continue;
    }
    out.push_back(std::move(item));
  }
  return ok_status();
}

}  // namespace

Result<std::vector<TestItem>> discover_tests(const Path& path,
                                             const RunConfig& config) {
  plugins_configure(config);

  if (Status reset = reset_vellorand_module(); !reset) {
    return std::move(reset).error();
  }
  auto globs = compile_ignore_globs(config.ignore_glob);
  if (!globs) return std::move(globs).error();
  if (Status readable = require_readable(path); !readable) {
    return std::move(readable).error();
  }
  const IgnorePaths ignore(config.ignore);

  std::vector<TestItem> items;
  Walker walker(path.native());
  while (const WalkEntry* entry = walker.next()) {
    if (!is_candidate(*entry)) continue;
    if (!ignore.empty() && ignore.drops(entry->path, entry->relative)) continue;
    if (!globs->empty() && globs->matches(entry->path)) continue;

    auto ignored = hook_ignores_path(entry->path, config);
    if (!ignored) return std::move(ignored).error();
    if (*ignored) continue;

    auto found = discover_file(entry->path);
    if (!found) return std::move(found).error();
    if (Status kept = select_items(*found, config, items); !kept) {
      return std::move(kept).error();
    }
  }

  plugins_modify_items(items);
  std::stable_sort(items.begin(), items.end(),
                   [](const TestItem& a, const TestItem& b) {
                     return a.full_name < b.full_name;
                   });
  return items;
}

}  // namespace vellorand
