// Reading keys of dictionaries that the harness returns: the key from the
// dictionary's own storage, then its value converted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/python.h"

namespace vellorand::py {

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

}  // namespace vellorand::py
