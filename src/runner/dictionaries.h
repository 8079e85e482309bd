// The dictionaries that cross between the driver and the harness: the
// configuration, item and summary dictionaries built from the records, and
// the keys of returned dictionaries read back into records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runner/python.h"
#include "runner/types.h"

namespace vellorand::py {

// The run's configuration dictionary (fourteen keys).
Ref config_dict(const RunConfig& config);
// The ignore hook's configuration dictionary (twelve keys).
Ref ignore_hook_config_dict(const RunConfig& config);
// A new list of item dictionaries, in item order.
Ref item_dicts(std::span<const TestItem> items);
// The summary dictionary with its result dictionaries.
Ref summary_dict(const TestSummary& summary);

// A key read from the dictionary's own storage; a missing key is an error
// "missing key 'name' in <what>".
Result<PyObject*> dict_key(PyObject* dict, const char* key,
                           std::string_view what);

// The key's value as text, or as a list of text.
inline Result<std::string> text_key(PyObject* dict, const char* key,
                                    std::string_view what) {
  auto value = dict_key(dict, key, what);
  if (!value) return std::move(value).error();
  return to_text(*value);
}

inline Result<std::vector<std::string>> text_list_key(PyObject* dict,
                                                      const char* key,
                                                      std::string_view what) {
  auto value = dict_key(dict, key, what);
  if (!value) return std::move(value).error();
  return to_text_list(*value);
}

// The paths of items read back one after another: one path per file text,
// shared by every item of that file, whether the items come file by file or
// interleaved (tests of the same name in many files, in name order).
class FilePaths {
 public:
  SharedPath shared(std::string text);

 private:
  std::unordered_map<std::string, SharedPath> paths_;
  SharedPath last_;
};

// Reads an item dictionary back ("file", "name", "full_name", then "marks"
// and "extra_keywords"), its path shared through `paths`.
Result<TestItem> to_item(PyObject* dict, FilePaths& paths);

}  // namespace vellorand::py
