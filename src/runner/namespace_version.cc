#include "runner/namespace_version.h"

#include <new>
#include <unordered_map>

namespace vellorand::py {

#if PY_VERSION_HEX < 0x030C0000

// Up to 3.11 every dictionary carries a version tag, drawn from one counter
// of the interpreter at each change (not when a key is bound again to the
// object it holds): an unchanged tag means an unchanged dictionary.
std::optional<std::uint64_t> namespace_version(PyObject* dict) {
  if (!PyDict_Check(dict)) return std::nullopt;
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

#elif !defined(Py_GIL_DISABLED)

// From 3.12 on the tag is deprecated (and later gone); a dictionary watcher
// hears of every change instead, and each dictionary asked about gets a
// version of its own here, drawn anew from one counter at each change.
namespace {

struct Versions {
  std::unordered_map<PyObject*, std::uint64_t> of;
  std::uint64_t last = 0;
  int watcher = -1;
  bool unavailable = false;
};

// Never destroyed: a dictionary may still change or go while the process
// exits, in a thread that Python code left running.
Versions& versions() {
  alignas(Versions) static unsigned char storage[sizeof(Versions)];
  static Versions* const instance = ::new (storage) Versions();
  return *instance;
}

// Called with the interpreter lock held, for the dictionaries watched here.
int on_dictionary_event(PyDict_WatchEvent event, PyObject* dict, PyObject*,
                        PyObject*) {
  Versions& v = versions();
  auto found = v.of.find(dict);
  if (found == v.of.end()) return 0;
  if (event == PyDict_EVENT_DEALLOCATED) {
    v.of.erase(found);
  } else {
    found->second = ++v.last;
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> namespace_version(PyObject* dict) {
  if (!PyDict_Check(dict)) return std::nullopt;
  Versions& v = versions();
  if (v.unavailable) return std::nullopt;
  if (v.watcher < 0) {
    // The interpreter has a few watcher places; others may have taken them.
    v.watcher = PyDict_AddWatcher(on_dictionary_event);
    if (v.watcher < 0) {
      PyErr_Clear();
      v.unavailable = true;
      return std::nullopt;
    }
  }
  if (auto found = v.of.find(dict); found != v.of.end()) return found->second;
  if (PyDict_Watch(v.watcher, dict) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  try {
    return v.of.emplace(dict, ++v.last).first->second;
  } catch (const std::bad_alloc&) {
    // Watched but not entered: its events pass unheard, and the next
    // question tries again.
    return std::nullopt;
  }
}

#else

// Without the interpreter lock, watchers may be called on several threads
// at once; the contents are compared instead.
std::optional<std::uint64_t> namespace_version(PyObject*) {
  return std::nullopt;
}

#endif

}  // namespace vellorand::py
