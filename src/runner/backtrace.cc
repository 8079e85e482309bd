#include "runner/backtrace.h"

#include <string>
#include <string_view>
#include <vector>

#include "runner/backtrace_folding.h"
#include "runner/python.h"

namespace vellorand::py {
namespace {

// traceback.format_exception, bound before the first test or conftest file
// runs (bind_backtrace_formatter) and kept for the life of the process, so
// that what test code later does to the module changes nothing. An error
// that comes before then binds it itself: no code but the runner's has run.
// Only touched with the interpreter lock held.
PyObject* g_format_exception = nullptr;
bool g_format_exception_missing = false;

PyObject* format_exception_function() {
  if (g_format_exception || g_format_exception_missing) {
    return g_format_exception;
  }
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref function = module ? Ref::steal(PyObject_GetAttrString(
                              module.get(), "format_exception"))
                        : Ref();
  if (!function || !PyCallable_Check(function.get())) {
    PyErr_Clear();
    g_format_exception_missing = true;
    return nullptr;
  }
  // The import may let another thread run and bind it first.
  if (!g_format_exception) g_format_exception = function.release();
  return g_format_exception;
}

// The lines that the traceback module makes of `exc`, one element per
// frame; empty when it fails or answers with anything but a list of texts.
std::vector<std::string> formatted(PyObject* exc) {
  PyObject* format = format_exception_function();
  if (!format) return {};
  Ref lines = Ref::steal(PyObject_CallOneArg(format, exc));
  if (!lines || !PyList_Check(lines.get())) return {};
  std::vector<std::string> elements;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    PyObject* line = PyList_GET_ITEM(lines.get(), i);
    if (!PyUnicode_Check(line)) return {};
    elements.push_back(lossy_text(line));
  }
  return elements;
}

// A text attribute of `obj`, or `fallback`.
std::string text_attribute(PyObject* obj, const char* name,
                           std::string_view fallback) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!value || !PyUnicode_Check(value.get())) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return lossy_text(value.get());
}

// One frame's line, read from the traceback object itself: its attributes
// belong to the interpreter, which test code cannot patch.
std::string frame_line(PyObject* tb) {
  std::string file = "<unknown>";
  std::string function = "<unknown>";
  Ref frame = Ref::steal(PyObject_GetAttrString(tb, "tb_frame"));
  Ref code = frame ? Ref::steal(PyObject_GetAttrString(frame.get(), "f_code"))
                   : Ref();
  if (code) {
    file = text_attribute(code.get(), "co_filename", file);
    function = text_attribute(code.get(), "co_name", function);
  }
  PyErr_Clear();
  std::string line = "  File \"" + file + "\"";
  Ref number = Ref::steal(PyObject_GetAttrString(tb, "tb_lineno"));
  if (number && PyLong_Check(number.get())) {
    line += ", line " + std::to_string(PyLong_AsLong(number.get()));
  }
  PyErr_Clear();
  return line + ", in " + function + "\n";
}

// Python's own form leaves out a frame line that repeats the one before
// more than this many times in a row.
constexpr int kShownRepeats = 3;

std::string repeats_line(int hidden) {
  return "  [Previous line repeated " + std::to_string(hidden) +
         " more time" + (hidden == 1 ? "" : "s") + "]\n";
}

// The plain form: the traceback's frames, `last_line`, then the notes.
std::vector<std::string> plain(PyObject* exc, PyObject* tb,
                               std::string_view last_line) {
  std::vector<std::string> elements = {"Traceback (most recent call last):\n"};
  std::string previous;
  int repeats = 0;
  Ref at = Ref::borrow(tb);
  while (at && at.get() != Py_None) {
    std::string line = frame_line(at.get());
    if (line == previous) {
      ++repeats;
    } else {
      if (repeats > kShownRepeats) {
        elements.push_back(repeats_line(repeats - kShownRepeats));
      }
      repeats = 1;
      previous = line;
    }
    if (repeats <= kShownRepeats) elements.push_back(line);
    at = Ref::steal(PyObject_GetAttrString(at.get(), "tb_next"));
  }
  if (repeats > kShownRepeats) {
    elements.push_back(repeats_line(repeats - kShownRepeats));
  }
  PyErr_Clear();
  elements.push_back(std::string(last_line) + "\n");
  Ref notes = Ref::steal(PyObject_GetAttrString(exc, "__notes__"));
  if (notes && PyList_Check(notes.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); ++i) {
      PyObject* note = PyList_GET_ITEM(notes.get(), i);
      if (PyUnicode_Check(note)) elements.push_back(lossy_text(note) + "\n");
    }
  }
  PyErr_Clear();
  return elements;
}

}  // namespace

std::string format_backtrace(PyObject* exc, std::string_view last_line) {
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  if (!tb || tb.get() == Py_None) return {};
  std::vector<std::string> elements = formatted(exc);
  PyErr_Clear();
  if (elements.empty()) elements = plain(exc, tb.get(), last_line);
  std::string text = fold_runner_frames(elements);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void bind_backtrace_formatter() {
  format_exception_function();
  PyErr_Clear();
}

}  // namespace vellorand::py
