// Where an interpreter exception came from, as the "Stack backtrace:" block
// of an error shows it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace vellorand::py {

// The exception `exc` as the interpreter prints it: its traceback, the
// exceptions chained to it and its notes, without a final line end, with
// each run of the runner's own frames folded into one line
// ("  (N frames of vellorand)"). Empty when it carries no traceback.
// `last_line` ("Type: text") ends the plain form that stands in when the
// traceback module cannot format it: test code may have broken what it
// relies on. Raises nothing and leaves no exception pending. Needs the
// interpreter lock.
std::string format_backtrace(PyObject* exc, std::string_view last_line);

// Binds the traceback module's format_exception for format_backtrace, once
// per process, if it is not bound yet: called before the first test or
// conftest file runs, so that test code that patches the module later
// changes nothing. Raises nothing. Needs the interpreter lock.
void bind_backtrace_formatter();

}  // namespace vellorand::py
