#include "runner/registration_facts.h"

#include "runner/python.h"

namespace vellorand::py {
namespace {

bool identical_dicts(PyObject* a, PyObject* b) {
  if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
  Py_ssize_t at_a = 0;
  Py_ssize_t at_b = 0;
  PyObject* key_a = nullptr;
  PyObject* value_a = nullptr;
  PyObject* key_b = nullptr;
  PyObject* value_b = nullptr;
  while (PyDict_Next(a, &at_a, &key_a, &value_a)) {
    if (!PyDict_Next(b, &at_b, &key_b, &value_b)) return false;
    if (key_a != key_b || value_a != value_b) return false;
  }
  return true;
}

bool identical_tuples(PyObject* a, PyObject* b) {
  const Py_ssize_t size = PyTuple_GET_SIZE(a);
  if (size != PyTuple_GET_SIZE(b)) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) return false;
  }
  return true;
}

// The name the order key reads: a function's own, without running code;
// else the attribute, as `func.__name__` reads it. Null with an exception
// set when it cannot be read.
Ref order_name(PyObject* entry) {
  static PyObject* const func_key = PyUnicode_InternFromString("func");
  static PyObject* const name_key = PyUnicode_InternFromString("__name__");
  if (!func_key || !name_key) return Ref();
  if (!PyDict_CheckExact(entry)) {
    PyErr_SetString(PyExc_TypeError, "an implementation entry is a dict");
    return Ref();
  }
  Ref func = Ref::borrow(PyDict_GetItemWithError(entry, func_key));
  if (!func) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, func_key);
    return Ref();
  }
  if (PyFunction_Check(func.get())) {
    return Ref::borrow(
        reinterpret_cast<PyFunctionObject*>(func.get())->func_name);
  }
  return Ref::steal(PyObject_GetAttr(func.get(), name_key));
}

// Whether two names put entries in the same order wherever they stand.
bool same_name(PyObject* now, PyObject* taken) {
  if (now == taken) return true;
  return PyUnicode_CheckExact(now) && PyUnicode_CheckExact(taken) &&
         PyUnicode_Compare(now, taken) == 0;
}

// One pair of order_names_unchanged; the caller holds both.
int names_unchanged(PyObject* entries, PyObject* names) {
  if (!PyList_Check(entries) || !PyTuple_Check(names)) return 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    if (i >= PyTuple_GET_SIZE(names)) return 0;
    Ref entry = Ref::borrow(PyList_GET_ITEM(entries, i));
    Ref name = order_name(entry.get());
    if (!name) return clear_failure() ? 0 : -1;
    if (!same_name(name.get(), PyTuple_GET_ITEM(names, i))) return 0;
  }
  return PyList_GET_SIZE(entries) == PyTuple_GET_SIZE(names) ? 1 : 0;
}

}  // namespace

bool identical_contents(PyObject* a, PyObject* b) {
  if (PyDict_Check(a) && PyDict_Check(b)) return identical_dicts(a, b);
  if (PyTuple_Check(a) && PyTuple_Check(b)) return identical_tuples(a, b);
  return false;
}

PyObject* take_order_names(PyObject* entries) {
  if (!PyList_Check(entries)) {
    PyErr_SetString(PyExc_TypeError, "order_names takes a list");
    return nullptr;
  }
  // Held, and its length read again at every step: a name's reading may
  // run code.
  Ref list = Ref::borrow(entries);
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    Ref name = order_name(entry.get());
    if (!name || PyList_Append(names.get(), name.get()) != 0) {
      return clear_failure() ? Py_NewRef(Py_None) : nullptr;
    }
  }
  return PyList_AsTuple(names.get());
}

int order_names_unchanged(PyObject* noted) {
  if (!PyTuple_Check(noted)) return 0;
  // Held: reading a name may run code, which may drop what the caller
  // holds.
  Ref held = Ref::borrow(noted);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(noted); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(noted, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return 0;
    const int unchanged =
        names_unchanged(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    if (unchanged != 1) return unchanged;
  }
  return 1;
}

}  // namespace vellorand::py
