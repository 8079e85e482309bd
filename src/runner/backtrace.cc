#include "runner/backtrace.h"

#include <string>
#include <string_view>
#include <vector>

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

// The harness's own frames, and those of the import machinery that it
// calls to run a test or conftest file, say nothing about the user's code:
// the backtrace folds each run of them into one line. A part of the
// traceback with no other frame keeps its innermost frame as it is.
constexpr std::string_view kFrameStart = "  File \"";
constexpr std::string_view kHarnessFrame = "  File \"vellorand_helper.py\"";
constexpr std::string_view kImportFrame = "  File \"<frozen importlib._bootstrap";
constexpr std::string_view kRepeatStart = "  [Previous line repeated ";

class FrameFolder {
 public:
  explicit FrameFolder(std::string& out) : out_(out) {}

  void add(const std::string& element) {
    const std::string_view text = element;
    if (text.starts_with(kHarnessFrame) ||
        (folding_ && text.starts_with(kImportFrame))) {
      if (!innermost_.empty()) ++folded_;
      innermost_ = element;
      folding_ = true;
    } else if (folding_ && text.starts_with(kRepeatStart)) {
      folded_ += repeats(text);
    } else if (text.starts_with(kFrameStart) ||
               text.starts_with(kRepeatStart)) {
      fold(false);
      out_ += element;
      user_frames_ = true;
    } else {
      // A line between parts of the traceback, or the exception's own.
      finish_part();
      out_ += element;
    }
  }

  void finish_part() {
    fold(!user_frames_);
    user_frames_ = false;
  }

 private:
  static int repeats(std::string_view text) {
    int count = 0;
    for (char c : text.substr(kRepeatStart.size())) {
      if (c < '0' || c > '9') break;
      count = count * 10 + (c - '0');
    }
    return count;
  }

  void fold(bool keep_innermost) {
    if (!folding_) return;
    const int count = folded_ + (keep_innermost ? 0 : 1);
    if (count > 0) {
      out_ += "  (" + std::to_string(count) + " frame" +
              (count == 1 ? "" : "s") + " of vellorand)\n";
    }
    if (keep_innermost) out_ += innermost_;
    folding_ = false;
    folded_ = 0;
    innermost_.clear();
  }

  std::string& out_;
  bool folding_ = false;
  bool user_frames_ = false;
  int folded_ = 0;          // the runner's frames before innermost_
  std::string innermost_;   // the last of the runner's frames met
};

std::string folded(const std::vector<std::string>& elements) {
  std::string text;
  FrameFolder folder(text);
  for (const std::string& element : elements) folder.add(element);
  folder.finish_part();
  return text;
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
  std::string text = folded(elements);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void bind_backtrace_formatter() {
  format_exception_function();
  PyErr_Clear();
}

}  // namespace vellorand::py
