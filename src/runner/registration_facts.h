// The rest of what registering a module as a plugin depends on, besides its
// namespace's version and its values' markers, in a form that the harness
// compares at every load of the module at the cost of a pointer comparison
// per item: contents compared by identity, and the names by which hook
// implementations are put in calling order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vellorand::py {

// Whether `a` and `b` are two dictionaries that bind the very same keys to
// the very same values in the same order, or two tuples of the very same
// items. Equal but distinct values count as different: registration may
// read them otherwise. Runs no Python code.
bool identical_contents(PyObject* a, PyObject* b);

// The names that put the entries of a hook's implementation list (a list of
// dictionaries, each with the implementation under "func") in calling
// order: the `__name__` of each implementation, as a new tuple. None when
// one cannot be read without error; null, with the exception pending, when
// an exception that is no Exception (an interrupt) ends a read. Reading a
// name that is no function's may run code.
PyObject* take_order_names(PyObject* entries);

// Whether, in each (entries, names) pair of `noted` (a tuple; `names` an
// answer of take_order_names for `entries`), the implementations carry
// those names still: the very same objects, or texts of the same
// characters. 1 when so, 0 when not or when it cannot be told, -1 as
// take_order_names fails.
int order_names_unchanged(PyObject* noted);

}  // namespace vellorand::py
