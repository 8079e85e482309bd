// Where an interpreter exception came from, as the "Stack backtrace:" block
// of an error shows it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace vellorand::py {

// The exception `exc` as the interpreter prints it: its traceback, the
// exceptions chained to it and its notes, without a final line end. Empty
// when it carries no traceback. `last_line` ("Type: text") ends the plain
// form that stands in when the traceback module cannot format it: test
// code may have patched or broken it. Raises nothing and leaves no
// exception pending. Needs the interpreter lock.
std::string format_backtrace(PyObject* exc, std::string_view last_line);

}  // namespace vellorand::py
