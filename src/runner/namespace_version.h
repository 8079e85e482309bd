// A number that tells whether a dictionary has changed: how the harness
// knows, in constant time, that a loaded module's namespace is as it was
// when the module was last registered as a plugin.
#pragma once

#include <cstdint>
#include <optional>

#include "runner/python.h"

namespace vellorand::py {

// The dictionary's version: an answer for `dict` differs from every earlier
// answer for it once the dictionary has changed since that earlier answer
// (an entry added, removed, or bound to another object). nullopt when this
// interpreter offers no such signal, or for what is no dictionary: the
// caller then compares the contents. Needs the interpreter lock.
std::optional<std::uint64_t> namespace_version(PyObject* dict);

}  // namespace vellorand::py
