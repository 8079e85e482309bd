#include "runner/marker_sources.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runner/namespace_version.h"
#include "runner/python.h"

namespace vellorand::py {
namespace {

constexpr const char kCapsuleName[] = "vellorand.marker_sources";

using Version = std::optional<std::uint64_t>;

// The attribute names that registration reads, made once; they live as long
// as the interpreter, which is never shut down.
struct Names {
  PyObject* spec;
  PyObject* impl;
  PyObject* module_getattr;
};

const Names* names() {
  static const Names made = {
      PyUnicode_InternFromString("__vellorand_hookspec__"),
      PyUnicode_InternFromString("__vellorand_hookimpl__"),
      PyUnicode_InternFromString("__getattr__"),
  };
  if (!made.spec || !made.impl || !made.module_getattr) return nullptr;
  return &made;
}

// A marker as registration takes it: only a dictionary counts, and what it
// holds may change in place.
struct Seen {
  Ref dict;  // null: no marker, or a value that registration passes over
  Version version;
};

// Whether registration may take `marker`, no dictionary, for one: it asks
// isinstance, which asks the `__class__` of what is no dictionary, and a
// class of the user's (or a proxy) may answer with a dictionary's class at
// any time.
bool may_pass_for_dict(PyObject* marker) {
  return (Py_TYPE(marker)->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
         PyWeakref_CheckProxy(marker);
}

// False for a dictionary of a subclass, whose methods may answer otherwise
// at any time, and for what may pass for a dictionary.
bool take_seen(PyObject* marker, Seen& seen) {
  if (!marker) return true;
  if (!PyDict_Check(marker)) return !may_pass_for_dict(marker);
  if (!PyDict_CheckExact(marker)) return false;
  seen.version = namespace_version(marker);
  if (!seen.version) return false;
  seen.dict = Ref::borrow(marker);
  return true;
}

bool marker_dict_unchanged(const Seen& seen) {
  return !seen.dict || namespace_version(seen.dict.get()) == seen.version;
}

// Whether `marker`, read now, is what `seen` took.
bool still(const Seen& seen, PyObject* marker) {
  if (marker && !PyDict_Check(marker) && may_pass_for_dict(marker)) {
    return false;
  }
  if (!marker || !PyDict_Check(marker)) return !seen.dict;
  return marker == seen.dict.get() && marker_dict_unchanged(seen);
}

// A function with an attribute dictionary, or a module of the module type
// itself: its markers are what its dictionary binds to their names (a
// module without a `__getattr__` of its own). A module's class can be
// swapped for a subclass that answers the names otherwise, without any
// change to its dictionary.
struct Holder {
  Ref owner;
  Ref dict;
  Version version;
  Seen spec;
  Seen impl;
  bool is_module = false;
};

// A class of the metatype `type` that no class of its method resolution
// order gives either name: the lookups find nothing for as long as its
// version tag stands, for any change to it or to a class above it clears
// the tag.
struct Class {
  Ref type;
  unsigned int tag;
};

// Any other value: its markers are read again at every check.
struct Reread {
  Ref value;
  Seen spec;
  Seen impl;
};

struct Sources {
  std::vector<Ref> bare_functions;  // no attribute dictionary: no markers
  std::vector<Holder> holders;
  std::vector<Class> classes;
  std::vector<Reread> rereads;
};

PyObject* function_attributes(PyObject* function) {
  return reinterpret_cast<PyFunctionObject*>(function)->func_dict;
}

// The dictionary of a class's own attributes.
Ref own_attributes(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyType_GetDict(type));
#else
  return Ref::borrow(type->tp_dict);
#endif
}

// The attribute as getattr(value, name, None) reads it: 1 with a new
// reference in *found, 0 when there is none, -1 with an exception set.
int read_attribute(PyObject* value, PyObject* name, PyObject** found) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(value, name, found);
#else
  return _PyObject_LookupAttr(value, name, found);
#endif
}

// Instances of a type built into the interpreter without an attribute
// dictionary of their own and with the generic lookup: such types cannot
// be given attributes, so the lookups never find a marker.
bool never_marked(PyObject* value) {
  const PyTypeObject* type = Py_TYPE(value);
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
#ifdef Py_TPFLAGS_MANAGED_DICT
  if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
  return type->tp_dictoffset == 0 &&
         type->tp_getattro == PyObject_GenericGetAttr;
}

enum class Taken { kRecorded, kNotRecorded, kUntrackable, kFailed };

// The value under `name` in `dict`, held: a lookup compares keys, which
// runs the `__eq__` of a key of the same hash, and that may drop what an
// earlier lookup found. Null with or without an exception set.
Ref bound_in(PyObject* dict, PyObject* name) {
  return Ref::borrow(PyDict_GetItemWithError(dict, name));
}

// What `dict` binds to the marker names, each held before the next lookup
// runs: false with an exception set when a lookup fails.
bool read_bound_markers(PyObject* dict, const Names& n, Ref& spec, Ref& impl) {
  spec = bound_in(dict, n.spec);
  if (!spec && PyErr_Occurred()) return false;
  impl = bound_in(dict, n.impl);
  return impl || !PyErr_Occurred();
}

Taken take_holder(PyObject* value, PyObject* dict, bool is_module,
                  Sources& sources, const Names& n) {
  if (!dict) return Taken::kNotRecorded;
  Holder holder{Ref::borrow(value), Ref::borrow(dict),
                namespace_version(dict), {}, {}, is_module};
  if (is_module) {
    if (bound_in(dict, n.module_getattr)) return Taken::kNotRecorded;
    if (PyErr_Occurred()) return Taken::kFailed;
  }
  Ref spec;
  Ref impl;
  if (!read_bound_markers(dict, n, spec, impl)) return Taken::kFailed;
  if (!take_seen(spec.get(), holder.spec) ||
      !take_seen(impl.get(), holder.impl)) {
    return Taken::kUntrackable;
  }
  sources.holders.push_back(std::move(holder));
  return Taken::kRecorded;
}

Taken take_class(PyObject* value, Sources& sources, const Names& n) {
  if (Py_TYPE(value) != &PyType_Type) return Taken::kNotRecorded;
  auto* type = reinterpret_cast<PyTypeObject*>(value);
  // A class gets its tag at its first cached lookup; this is one.
  if (type->tp_version_tag == 0) {
    PyObject* found = nullptr;
    const int has = read_attribute(value, n.spec, &found);
    Ref spec = Ref::steal(found);
    if (has < 0) return Taken::kFailed;
    if (has) return Taken::kNotRecorded;
  }
  const unsigned int tag = type->tp_version_tag;
  if (tag == 0) return Taken::kNotRecorded;
  // Held: a key's `__eq__`, run by a look below, may give the class other
  // bases, which drops the tuple.
  Ref mro = Ref::borrow(type->tp_mro);
  if (!mro || !PyTuple_Check(mro.get())) return Taken::kNotRecorded;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
    if (!PyType_Check(base)) return Taken::kNotRecorded;
    Ref attributes = own_attributes(reinterpret_cast<PyTypeObject*>(base));
    if (!attributes || !PyDict_Check(attributes.get())) {
      return clear_failure() ? Taken::kNotRecorded : Taken::kFailed;
    }
    for (PyObject* name : {n.spec, n.impl}) {
      const int holds = PyDict_Contains(attributes.get(), name);
      if (holds < 0) return Taken::kFailed;
      if (holds) return Taken::kNotRecorded;
    }
  }
  // Any change to the class or above it while the looks ran cleared the
  // tag: what they found then need not hold.
  if (type->tp_version_tag != tag) return Taken::kNotRecorded;
  sources.classes.push_back({Ref::borrow(value), tag});
  return Taken::kRecorded;
}

Taken take_reread(PyObject* value, Sources& sources, const Names& n) {
  Reread reread{Ref::borrow(value), {}, {}};
  PyObject* found = nullptr;
  if (read_attribute(value, n.spec, &found) < 0) return Taken::kFailed;
  Ref spec = Ref::steal(found);
  found = nullptr;
  if (read_attribute(value, n.impl, &found) < 0) return Taken::kFailed;
  Ref impl = Ref::steal(found);
  if (!take_seen(spec.get(), reread.spec) ||
      !take_seen(impl.get(), reread.impl)) {
    return Taken::kUntrackable;
  }
  sources.rereads.push_back(std::move(reread));
  return Taken::kRecorded;
}

Taken take_value(PyObject* value, Sources& sources, const Names& n) {
  if (PyFunction_Check(value)) {
    PyObject* dict = function_attributes(value);
    if (!dict) {
      sources.bare_functions.push_back(Ref::borrow(value));
      return Taken::kRecorded;
    }
    const Taken taken = take_holder(value, dict, false, sources, n);
    if (taken != Taken::kNotRecorded) return taken;
  } else if (PyModule_CheckExact(value)) {
    const Taken taken =
        take_holder(value, PyModule_GetDict(value), true, sources, n);
    if (taken != Taken::kNotRecorded) return taken;
  } else if (PyType_Check(value)) {
    const Taken taken = take_class(value, sources, n);
    if (taken != Taken::kNotRecorded) return taken;
  } else if (never_marked(value)) {
    return Taken::kRecorded;
  }
  return take_reread(value, sources, n);
}

bool holder_unchanged(Holder& holder, const Names& n) {
  if (holder.is_module && Py_TYPE(holder.owner.get()) != &PyModule_Type) {
    return false;
  }
  PyObject* dict = holder.is_module ? PyModule_GetDict(holder.owner.get())
                                    : function_attributes(holder.owner.get());
  if (dict != holder.dict.get()) return false;
  const Version now = namespace_version(dict);
  if (now && now == holder.version) {
    return marker_dict_unchanged(holder.spec) &&
           marker_dict_unchanged(holder.impl);
  }
  // Something in it changed: only what the marker names are bound to
  // counts (a function's other attributes may change at every call).
  if (holder.is_module && bound_in(dict, n.module_getattr)) return false;
  if (PyErr_Occurred()) return false;
  Ref spec;
  Ref impl;
  if (!read_bound_markers(dict, n, spec, impl)) return false;
  if (!still(holder.spec, spec.get()) || !still(holder.impl, impl.get())) {
    return false;
  }
  holder.version = now;
  return true;
}

bool reread_unchanged(const Reread& reread, const Names& n) {
  PyObject* found = nullptr;
  if (read_attribute(reread.value.get(), n.spec, &found) < 0) return false;
  Ref spec = Ref::steal(found);
  if (!still(reread.spec, spec.get())) return false;
  found = nullptr;
  if (read_attribute(reread.value.get(), n.impl, &found) < 0) return false;
  Ref impl = Ref::steal(found);
  return still(reread.impl, impl.get());
}

bool unchanged(Sources& sources, const Names& n) {
  for (const Ref& function : sources.bare_functions) {
    if (function_attributes(function.get())) return false;
  }
  for (const Class& known : sources.classes) {
    const unsigned int tag =
        reinterpret_cast<PyTypeObject*>(known.type.get())->tp_version_tag;
    if (tag == 0 || tag != known.tag) return false;
  }
  for (Holder& holder : sources.holders) {
    if (!holder_unchanged(holder, n)) return false;
  }
  // Reading runs the attribute hooks of these values, which may do
  // anything: they come last, and the vector is only read meanwhile.
  for (const Reread& reread : sources.rereads) {
    if (!reread_unchanged(reread, n)) return false;
  }
  return true;
}

void free_sources(PyObject* capsule) {
  std::unique_ptr<Sources> owned(
      static_cast<Sources*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
  if (!owned) PyErr_Clear();
}

}  // namespace

PyObject* take_marker_sources(PyObject* values) {
  if (!PyList_Check(values)) {
    PyErr_SetString(PyExc_TypeError, "marker_sources takes a list");
    return nullptr;
  }
  const Names* n = names();
  if (!n) return clear_failure() ? Py_NewRef(Py_None) : nullptr;
  auto sources = std::make_unique<Sources>();
  // The length is read again at every step: an attribute hook may run.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    Ref value = Ref::borrow(PyList_GET_ITEM(values, i));
    const Taken taken = take_value(value.get(), *sources, *n);
    if (taken == Taken::kRecorded) continue;
    if (!clear_failure()) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject* capsule = PyCapsule_New(sources.get(), kCapsuleName, free_sources);
  if (!capsule) return nullptr;
  sources.release();
  return capsule;
}

int marker_sources_unchanged(PyObject* capsule) {
  const Names* n = names();
  // Held for the check: an attribute hook that runs may drop the caller's
  // reference.
  Ref held = Ref::borrow(capsule);
  auto* sources =
      static_cast<Sources*>(PyCapsule_GetPointer(held.get(), kCapsuleName));
  if (!n || !sources) return clear_failure() ? 0 : -1;
  const bool same = unchanged(*sources, *n);
  if (!clear_failure()) return -1;
  return same ? 1 : 0;
}

}  // namespace vellorand::py
