// The dictionaries that cross between the driver and the harness: the
// configuration, item and summary dictionaries built from the records, and
// the keys of returned dictionaries read back into records.
#pragma once

#include <span>
#include <string>
#include <string_view>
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

// Reads an item dictionary back ("file", "name", "full_name", then "marks"
// and "extra_keywords"). Items come file by file: one whose "file" has the
// text of `previous` shares that path.
Result<TestItem> to_item(PyObject* dict, const SharedPath& previous = {});

}  // namespace vellorand::py
