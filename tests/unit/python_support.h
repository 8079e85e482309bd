// Helpers for unit tests that work inside a harness entry: Python evaluated
// in a fresh namespace, and an entry's outcome as text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runner/python.h"

namespace vellorand::support {

// Runs Python statements in a fresh namespace inside the current entry; the
// error they raise, fetched.
inline Status exec(const std::string& source) {
  py::Ref globals = py::Ref::steal(PyDict_New());
  if (!globals) return py::fetch_error();
  if (PyDict_SetItemString(globals.get(), "__builtins__",
                           PyEval_GetBuiltins()) != 0) {
    return py::fetch_error();
  }
  py::Ref done = py::Ref::steal(
      PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!done) return py::fetch_error();
  return ok_status();
}

// Evaluates a Python expression (with `code` run first, both in one fresh
// namespace) inside the current entry.
inline py::Ref eval(const std::string& expr, const std::string& code = "") {
  py::Ref globals = py::Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  if (!code.empty()) {
    py::Ref done = py::Ref::steal(
        PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
    if (!done) {
      PyErr_Print();
      return py::Ref();
    }
  }
  py::Ref value = py::Ref::steal(
      PyRun_String(expr.c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!value) PyErr_Print();
  return value;
}

// A harness attribute by name, for tests that reach functions and values
// beyond the driver's declared entries. The harness module stands in
// sys.modules under its own name once an entry has begun.
inline Result<py::Ref> harness_attribute(const char* name) {
  py::Ref module = py::Ref::steal(PyImport_ImportModule("vellorand_helper"));
  if (!module) return py::fetch_error();
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(module.get(), name));
  if (!value) return py::fetch_error();
  return value;
}

// Calls a harness function by name with these arguments.
inline Result<py::Ref> call_harness(const char* name,
                                    std::vector<py::Ref> args = {}) {
  Result<py::Ref> function = harness_attribute(name);
  if (!function) return std::move(function).error();
  return py::Entry::call_object(function->get(), std::move(args));
}

// A result's error, or success, as a Status.
template <class T>
Status as_status(Result<T> r) {
  if (!r) return std::move(r).error();
  return ok_status();
}

// Runs `body` in an entry and returns the error text, or "ok".
template <class F>
std::string entry_error(F&& body) {
  Status s = py::run_entry([&](py::Entry& e) -> Status { return body(e); });
  return s ? "ok" : s.error().message;
}

}  // namespace vellorand::support
