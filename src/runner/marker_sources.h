// What the hook markers of a module's values were read from when the module
// was last registered as a plugin, and whether any of it has changed since.
//
// Registration reads the attributes `__vellorand_hookspec__` and
// `__vellorand_hookimpl__` of every value that the module holds. The harness
// skips registering a module again when its namespace is unchanged; this is
// what tells it that the markers are unchanged too: a marker can be set on a
// function the module holds by assignment, or a marker dictionary changed in
// place, without the namespace changing at all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vellorand::py {

// Takes in the values of a module's namespace (a list). Answers a new
// object that records what their markers were read from, or None when a
// marker cannot be read without error (registration then reports that
// error); null, with the exception pending, when an exception that is no
// Exception (an interrupt) ends a read. Needs the interpreter lock; may
// run the attribute hooks of values that compute their attributes.
PyObject* take_marker_sources(PyObject* values);

// Whether every marker that `sources` (an answer of take_marker_sources)
// was taken from would still be read as it was then: 1 when so, 0 when
// something changed or cannot be told, -1 with the exception pending when
// one that is no Exception (an interrupt) ends a read. Leaves no other
// exception pending.
int marker_sources_unchanged(PyObject* sources);

}  // namespace vellorand::py
